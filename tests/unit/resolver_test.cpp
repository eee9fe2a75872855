/*
 * Checks the DNS helpers in dnswire and the queryResolver coroutine. The dnswire checks cover name
 * qualification and encoding, query encoding and text, and reply parsing and its text form. The
 * resolver runs first against an in-process scripted UDP responder, then against a spawned
 * unbound. Msg builds replies byte by byte, Responder records each datagram and answers it from a
 * Script, and runQuery drives one call on the test's io_context until the responder is stopped and
 * the loop runs dry. Each case builds a fresh Responder on that io_context, so runQuery restarts
 * the context after every run. Error strings are compared exactly, so they must track the texts
 * the resolver produces.
 */
#include "client/lookups/resolver.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/lookups/dnswire.hpp"
#include "tests/unit/fd_capture.hpp"

// Passed to posix_spawn so that the spawned unbound inherits this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using rescheck::LookupOutcome;
using namespace std::chrono_literals;
namespace dnswire = rescheck::dnswire;

// DNS record type codes as they appear in a record's type field; kOpt marks the EDNS pseudo-record
// and kTsig a transaction signature.
constexpr uint16_t kA = 1, kCname = 5, kMx = 15, kTxt = 16, kAaaa = 28, kDname = 39, kOpt = 41, kTsig = 250;
// A call ends with this text once its deadline passes, whether or not anything was sent, as the
// negative time-outs below show.
const std::string kTimeout = "timed out waiting for the resolver";
// The two endings of a call whose AAAA reply parsed but gave nothing usable: kNoAnswer when it has
// no answer records, kNoAddress when its first answer is of another type.
const std::string kNoAnswer = "no answer records";
const std::string kNoAddress = "no A/AAAA/CNAME record found in answer";

// ---- wire helpers -------------------------------------------------------------------------------

void put16(Bytes& b, uint16_t v) {
  // High byte first, the network order every 16-bit DNS field uses: put16(b, 300) appends 0x01
  // 0x2c.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

uint16_t get16(const Bytes& b, size_t pos) {
  // Reads a big-endian pair back; the caller keeps pos + 1 inside the buffer, since operator[]
  // checks nothing.
  return static_cast<uint16_t>(b[pos] << 8 | b[pos + 1]);
}

// Plain dotted names only (no escapes): the expected side of the tests.
Bytes wireName(std::string_view dotted) {
  // Writes each dot-separated label as a length byte and its text, then the zero root byte:
  // "example.com" becomes 7 example 3 com 0, the empty string the single byte 0, and a trailing
  // dot adds nothing because the loop stops once start reaches the end.
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<ptrdiff_t>(start),
               dotted.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Four bytes of A rdata; the expected text forms below show them as 192.0.2.1.
Bytes v4() {
  return {192, 0, 2, 1};
}
// Sixteen bytes of AAAA rdata.
Bytes v6() {
  return {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}
Bytes txt(size_t rdlen) {
  // TXT rdata of exactly rdlen bytes: one character-string whose length byte is rdlen - 1, then
  // that many 'x'. txt(5) is 4 x x x x, shown as "xxxx"; rdlen must lie between 1 and 256 for the
  // length byte to be right.
  Bytes out{static_cast<uint8_t>(rdlen - 1)};
  out.resize(rdlen, 'x');
  return out;
}

// A datagram as the responder received it, with its sender so that replies return to the client's
// own socket; the accessors assume one question whose name has no compression pointers.
struct ReceivedQuery {
  Bytes bytes;
  udp::endpoint from;

  uint16_t id() const { return get16(bytes, 0); }
  Bytes qname() const {
    // Steps label by label from the end of the 12-byte header to the zero root byte and returns
    // the name with that byte; at() throws rather than read past a malformed datagram. For
    // host.example that is 14 bytes: 4 host 7 example 0.
    size_t pos = dnswire::kHeaderSize;
    while (bytes.at(pos) != 0) pos += bytes[pos] + 1u;
    return Bytes(bytes.begin() + dnswire::kHeaderSize, bytes.begin() + static_cast<ptrdiff_t>(pos + 1));
  }
  // The type follows the name directly, then the two class bytes.
  uint16_t qtype() const { return get16(bytes, dnswire::kHeaderSize + qname().size()); }
  // Name, type and class together, 18 bytes for host.example; Msg copies them so that a reply
  // echoes the question it answers.
  Bytes question() const {
    return Bytes(bytes.begin() + dnswire::kHeaderSize,
                 bytes.begin() + static_cast<ptrdiff_t>(dnswire::kHeaderSize + qname().size() + 4));
  }
};

// A reply written record by record; record owners point back at the question.
class Msg {
 public:
  // Takes ID and question from the query, so the resolver sees a reply that matches its own.
  explicit Msg(const ReceivedQuery& q) : id_(q.id()), question_(q.question()) {}
  Msg(uint16_t id, Bytes question) : id_(id), question_(std::move(question)) {}

  // Each setter changes one field and returns *this through the comma operator, so replies are
  // written as one chain of calls.
  Msg& id(uint16_t v) { return id_ = v, *this; }
  // Replaces only the low four bits: from the default 0x8180, rcode(3) gives 0x8183, and rcode(0)
  // brings 0x8180 back.
  Msg& rcode(uint16_t v) { return flags_ = static_cast<uint16_t>((flags_ & ~0xf) | v), *this; }
  // Sets the TC bit only; the message itself stays whole.
  Msg& truncated() { return flags_ |= 0x0200, *this; }
  // The owner 0xc0 0x0c is a DNS compression pointer to offset 12, where the question name begins
  // right after the header, so the record belongs to the queried name; class 1 is IN.
  Msg& answer(uint16_t type, Bytes rdata) { return add(0, record({0xc0, 0x0c}, type, 1, rdata)); }
  // Overloads taking whole records let callers add records with their own owner and class, such as
  // TSIG or OPT.
  Msg& answer(Bytes rr) { return add(0, std::move(rr)); }
  Msg& authority(uint16_t type, Bytes rdata) { return add(1, record({0xc0, 0x0c}, type, 1, rdata)); }
  Msg& authority(Bytes rr) { return add(1, std::move(rr)); }
  Msg& additional(Bytes rr) { return add(2, std::move(rr)); }
  // Sets all four header counts, question count first, so a reply can claim more records than it
  // holds; without it bytes() counts what was added.
  Msg& counts(std::array<uint16_t, 4> c) { return counts_ = c, *this; }

  // Lays out owner, type, class, a 32-bit TTL written as two halves, rdata length and rdata; class
  // is a parameter because TSIG uses 255 and OPT puts its UDP size there.
  static Bytes record(Bytes owner, uint16_t type, uint16_t klass, const Bytes& rdata) {
    Bytes rr = std::move(owner);
    put16(rr, type);
    put16(rr, klass);
    put16(rr, 0);  // TTL 300
    put16(rr, 300);
    put16(rr, static_cast<uint16_t>(rdata.size()));
    rr.insert(rr.end(), rdata.begin(), rdata.end());
    return rr;
  }

  Bytes bytes() const {
    Bytes out;
    put16(out, id_);
    put16(out, flags_);
    // The counts that match the body: one question when a question is present, then the records
    // added to each section.
    const std::array<uint16_t, 4> real{
        static_cast<uint16_t>(question_.empty() ? 0 : 1), static_cast<uint16_t>(sections_[0].size()),
        static_cast<uint16_t>(sections_[1].size()), static_cast<uint16_t>(sections_[2].size())};
    // When counts() was called its four values replace these wholesale, while the body is still
    // written unchanged.
    for (uint16_t c : counts_.value_or(real)) put16(out, c);
    out.insert(out.end(), question_.begin(), question_.end());
    for (const auto& section : sections_)
      for (const auto& rr : section) out.insert(out.end(), rr.begin(), rr.end());
    return out;
  }

 private:
  // Section 0 is the answer, 1 the authority and 2 the additional section, the order bytes()
  // writes them in.
  Msg& add(int section, Bytes rr) { return sections_[section].push_back(std::move(rr)), *this; }

  uint16_t id_;
  uint16_t flags_ = 0x8180;  // a response, recursion desired and available, NOERROR
  Bytes question_;
  std::array<std::vector<Bytes>, 3> sections_;
  // Empty unless counts() was called.
  std::optional<std::array<uint16_t, 4>> counts_;
};

Bytes tsigRecord() {
  // A TSIG record whose text form the tests compare exactly: the algorithm name, a six-byte time,
  // fudge 300, a 32-byte MAC of 0xab bytes, original ID 0x1234 (printed as 4660), then zero error
  // and no other data. Its owner is key. and its class 255 prints as ANY.
  Bytes rdata = wireName("hmac-sha256");
  rdata.insert(rdata.end(), {0, 0, 0x65, 0, 0, 0});  // time signed
  put16(rdata, 300);                                 // fudge
  put16(rdata, 32);                                  // MAC size
  rdata.resize(rdata.size() + 32, 0xab);
  put16(rdata, 0x1234);  // original ID
  put16(rdata, 0);       // error
  put16(rdata, 0);       // other data
  return Msg::record(wireName("key"), kTsig, 255, rdata);
}

// A record of the question's name, for the sections that take whole records.
Bytes ownRecord(uint16_t type, const Bytes& rdata) {
  // The record answer() builds, returned whole for additional(), which takes only whole records.
  return Msg::record({0xc0, 0x0c}, type, 1, rdata);
}

// An EDNS record: no extended rcode, version 0, no flags, no options.
Bytes optRecord() {
  // The owner is the root, one zero byte, and the class field carries 1232 as the UDP payload
  // size, printed as udp: 1232.
  Bytes opt = Msg::record({0}, kOpt, 1232, {});
  // Bytes 5 to 8 are the TTL after the one-byte owner, type and class; record() wrote 300 there (0
  // 0 1 44), and zeroing them gives extended rcode 0, version 0 and no flags.
  std::fill(opt.begin() + 5, opt.begin() + 9, 0);
  return opt;
}

// A reply of more than 600 bytes: an A record, then TXT records, one of
// which ends exactly at byte `boundary`, then one more.
Bytes longReply(const ReceivedQuery& q, size_t boundary) {
  Msg m(q);
  m.answer(kA, v4());
  // size follows the reply as it grows: header, question, then 16 bytes for the A record (2-byte
  // owner pointer, 10 fixed bytes, 4 of rdata).
  size_t size = dnswire::kHeaderSize + q.question().size() + 16;
  while (size < boundary) {
    const size_t left = boundary - size;
    // Each TXT record costs 12 bytes plus rdata. A full 200 is taken while 225 or more bytes
    // remain; at 212 or fewer, one record fills the gap exactly; in between, a shorter record
    // leaves exactly 13, room for a final record with one byte of rdata, so rdlen never falls
    // below 1. For host.example size starts at 46, and boundary 512 gives records of 200, 200 and
    // 30, ending at 512; with 513 the last is 31.
    size_t rdlen = left >= 212 + 13 ? 200 : left <= 212 ? left - 12 : left - 12 - 13;
    m.answer(kTxt, txt(rdlen));
    size += 12 + rdlen;
  }
  // One more record takes the reply past the boundary, 724 bytes for host.example and 512; the
  // decision table expects a cut at 512 to parse and one at 513 to fail with answer section
  // incomplete.
  m.answer(kTxt, txt(200));
  return m.bytes();
}

// ---- an in-process scripted resolver ------------------------------------------------------------

using Script = std::function<std::vector<Bytes>(const ReceivedQuery&)>;

// Answers each query with whatever the script makes of it, from the port the
// query was sent from. Asked to hold n, it keeps its answers back until the
// first n queries have come in, so that n clients are certain to be waiting at
// once; later queries are answered as they come.
class Responder {
 public:
  // Binds at once, port 0 meaning any free port, so addr() and port() work straight away; serve()
  // starts receiving only when the io_context next runs. A busy port makes the bind throw
  // system_error, which the service search in ResolverPorts relies on.
  Responder(asio::io_context& io, Script script, const char* host = "127.0.0.1", size_t hold = 1,
            uint16_t port = 0)
      : socket_(io, udp::endpoint(asio::ip::make_address(host), port)),
        script_(std::move(script)),
        hold_(hold) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  std::string addr() const {
    const auto ep = socket_.local_endpoint();
    // IPv6 addresses are bracketed so that the result reads unambiguously as host:port, as
    // [::1]:port rather than ::1:port.
    const std::string host =
        ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    return host + ":" + std::to_string(ep.port());
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  const std::vector<ReceivedQuery>& queries() const { return queries_; }
  // Query types in arrival order, compared by the decision table with the queries a call should
  // make.
  std::vector<uint16_t> qtypes() const {
    std::vector<uint16_t> out;
    for (const auto& q : queries_) out.push_back(q.qtype());
    return out;
  }
  void stop() {
    boost::system::error_code ec;
    // Closing cancels the pending receive, which ends serve(), so the loop runs out of work and
    // run() returns; the error_code overload keeps a second close from throwing.
    socket_.close(ec);
  }

 private:
  asio::awaitable<void> serve() {
    // 64 KiB holds any UDP datagram, so a query is never cut on receipt.
    std::vector<uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] =
          co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      // Any receive error ends the loop, the cancellation from stop() included.
      if (ec) co_return;
      // Every datagram is kept, held or not, so queries() shows all that arrived.
      queries_.push_back({Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)), from});
      if (queries_.size() < hold_) continue;
      // On reaching hold_ exactly, all held queries are answered from the first; after that only
      // the newest. With hold_ 2 the first query waits, the second answers indices 0 and 1, and a
      // third answers index 2 alone; with the default 1 each query is answered on arrival.
      for (size_t i = queries_.size() == hold_ ? 0 : queries_.size() - 1; i < queries_.size(); ++i) {
        // A script may return several datagrams or none; each goes to the query's sender with a
        // blocking send, and a send error does not stop the loop.
        for (const auto& datagram : script_(queries_[i]))
          socket_.send_to(asio::buffer(datagram), queries_[i].from, 0, ec);
      }
    }
  }

  udp::socket socket_;
  Script script_;
  // How many queries must arrive before any answer goes out.
  size_t hold_;
  std::vector<ReceivedQuery> queries_;
};

// Never answers, so the client waits out its deadline.
Script silence() {
  return [](const ReceivedQuery&) { return std::vector<Bytes>{}; };
}
// Turns a maker of one datagram into a script.
Script reply(std::function<Bytes(const ReceivedQuery&)> make) {
  return [make](const ReceivedQuery& q) { return std::vector<Bytes>{make(q)}; };
}
// A queries go to onA, every other type to onAaaa.
Script byType(Script onA, Script onAaaa) {
  return [onA, onAaaa](const ReceivedQuery& q) { return q.qtype() == kA ? onA(q) : onAaaa(q); };
}

// How a call ended and how long it took from spawn to completion.
struct CallResult {
  LookupOutcome outcome;
  Clock::duration elapsed{};
};

// Runs one call to its end on `io`, then stops the responder so that the loop
// runs dry.
CallResult runQuery(asio::io_context& io, Responder* responder, std::string name, std::string addr,
                    int64_t timeout, bool dump = false) {
  CallResult run;
  bool finished = false;
  // Timing starts before the spawn, so elapsed covers name and address handling too.
  const auto start = Clock::now();
  asio::co_spawn(io, rescheck::queryResolver(std::move(name), std::move(addr), timeout, dump),
                 [&](std::exception_ptr e, LookupOutcome outcome) {
                   // An exception leaving the call becomes a failure outcome, so the tests still
                   // see an error string.
                   run.outcome = e ? LookupOutcome::failure("exception escaped") : std::move(outcome);
                   run.elapsed = Clock::now() - start;
                   finished = true;
                   // Stopping the responder removes the last pending work; with a null responder
                   // the call's own operations were the only work.
                   if (responder) responder->stop();
                 });
  // run() returns only once nothing is left to do, that is after the call completed and the
  // responder stopped.
  io.run();
  // Needed before the same io_context can run again for the next case.
  io.restart();
  // Fails when the loop ran dry before the call completed.
  EXPECT_TRUE(finished);
  return run;
}

// Log entries of text forms, each starting with the header line.
std::vector<std::string> splitEntries(const std::string& log) {
  std::vector<std::string> out;
  const std::string mark = ";; ->>HEADER<<-";
  // The log must begin with a header line; each entry then reaches to the next header or to the
  // end. An empty log fails this expectation and yields no entries.
  size_t pos = log.find(mark);
  EXPECT_EQ(pos, 0u) << log;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the marker just found.
    const size_t next = log.find(mark, pos + 1);
    out.push_back(log.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  return out;
}

size_t openFds() {
  size_t n = 0;
  // Counts entries of /proc/self/fd, which include . and .. and the descriptor opendir itself
  // holds; these add the same amount each time, so only differences between counts mean anything.
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n;
}

// ---- names ----------------------------------------------------------------------------------------

TEST(DnsName, FullyQualified) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"example.com", "example.com."},
      {"example.com.", "example.com."},
      {"a\\.", "a\\.."},          // the last dot is escaped: not yet qualified
      {"a\\\\.", "a\\\\."},       // an escaped backslash, then a real dot
      {"a\\\\\\.", "a\\\\\\.."},  // three backslashes: the dot is escaped again
      {"a\\", "a\\."},            // the appended dot is itself escaped
      {"a.b\\.c", "a.b\\.c."},
  };
  // A dot is appended unless the name already ends in a dot preceded by an even number of
  // backslashes; the empty name becomes the root.
  for (const auto& c : cases) EXPECT_EQ(dnswire::fullyQualified(c.in), c.out) << c.in;
}

TEST(DnsName, PresentationToWire) {
  // 63 octets is the longest label a DNS length byte allows; the next test shows 64 refused.
  const std::string label63(63, 'x');
  Bytes long63{63};
  long63.insert(long63.end(), 63, 'x');
  long63.push_back(0);
  const struct {
    std::string in;
    Bytes wire;
  } cases[] = {
      {".", {0}},
      {"Example.COM.", wireName("Example.COM")},  // case kept
      {"a\\.b.c.", {3, 'a', '.', 'b', 1, 'c', 0}},
      {"\\065\\066.", {2, 'A', 'B', 0}},
      {"\\000x.", {2, 0, 'x', 0}},
      {"\\12a.", {3, '1', '2', 'a', 0}},  // fewer than three digits: a plain escape
      {"a\\\\.", {2, 'a', '\\', 0}},
      {"sp ace.", {6, 's', 'p', ' ', 'a', 'c', 'e', 0}},
      {"\xc3\xa9t\xc3\xa9.", {5, 0xc3, 0xa9, 't', 0xc3, 0xa9, 0}},
      {label63 + ".", long63},
  };
  // Each input must encode cleanly to exactly these bytes: \DDD gives one byte in decimal, a
  // backslash before anything else takes that character literally, and bytes outside ASCII pass
  // through unchanged.
  for (const auto& c : cases) {
    const auto got = dnswire::nameToWire(c.in);
    EXPECT_TRUE(got.ok()) << c.in << ": " << got.error;
    EXPECT_EQ(got.value, c.wire) << c.in;
  }
}

TEST(DnsName, NamesThatCannotGoOut) {
  const struct {
    std::string in;
    const char* error;
  } cases[] = {
      {"a..b.", "Empty label"},
      {"..", "Empty label"},
      {".a.", "Empty label"},
      {std::string(64, 'x') + ".", "Label length overflow"},
      {"a." + std::string(64, 'y') + ".b.", "Label length overflow"},
      {"a\\256.", "Syntax error, bad escape sequence"},
      {"a\\.", "domain name is not fully qualified"},
      {"a", "domain name is not fully qualified"},
      {"", "domain name is not fully qualified"},
  };
  // Only the error is compared. nameToWire wants a fully qualified name and appends no dot itself,
  // so a, a\. and the empty name are refused here while the resolver call, which qualifies first,
  // sends them.
  for (const auto& c : cases) {
    const auto got = dnswire::nameToWire(c.in);
    EXPECT_EQ(got.error, c.error) << c.in;
  }
}

TEST(DnsName, LongerThan255OctetsStillEncodes) {
  std::string name;
  // Five labels of 60 letters make 5 × 61 + 1 = 306 octets on the wire, past the usual 255, yet
  // encoding succeeds; the limit only applies when a reply carrying such a name is parsed.
  for (int i = 0; i < 5; ++i) name += std::string(60, static_cast<char>('a' + i)) + ".";
  const auto got = dnswire::nameToWire(name);
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.value.size(), 5u * 61 + 1);
  EXPECT_EQ(got.value, wireName(name.substr(0, name.size() - 1)));
}

// ---- queries and replies --------------------------------------------------------------------------

TEST(DnsQuery, ExactWireForm) {
  // encodeQuery takes an ID, a type and an already qualified name, and keeps the name's case.
  const auto got = dnswire::encodeQuery({0xbeef, kAaaa, "Example.com."});
  ASSERT_TRUE(got.ok());
  // After the 12-byte header come the name, type 28 and class 1, and nothing else: no OPT record.
  const Bytes expected{
      0xbe, 0xef, 0x01, 0x00, 0,   1,   0,   0,   0, 0,   0,   0,  // header: RD, one question
      7,    'E',  'x',  'a',  'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 28, 0, 1};
  EXPECT_EQ(got.value, expected);
  // A name that cannot be encoded fails the whole query with the name's own error.
  EXPECT_EQ(dnswire::encodeQuery({1, kA, "a..b."}).error, "Empty label");
}

TEST(DnsQuery, TextForm) {
  // The query's text form has only the rd flag; 4660 is 0x1234, and escapes in the name are
  // printed as given.
  EXPECT_EQ(dnswire::queryText({4660, kA, "ex\\032ample.com."}),
            ";; ->>HEADER<<- opcode: QUERY, rcode: NOERROR, id: 4660\n"
            ";; flags: rd ; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0 \n"
            "\n"
            ";; QUESTION SECTION:\n"
            ";; ex\\032ample.com.\tIN\tA\n");
  EXPECT_NE(dnswire::queryText({1, kAaaa, "."}).find(";; .\tIN\tAAAA\n"), std::string::npos);
  // Beyond what ldns renders in one piece, and a name that cannot go out.
  std::string longName;
  for (int i = 0; i < 5; ++i) longName += std::string(60, static_cast<char>('a' + i)) + ".";
  // Names that cannot go on the wire, too long or with an empty label, are still printed as given,
  // so a dump can show any query.
  EXPECT_NE(dnswire::queryText({1, kA, longName}).find(";; " + longName + "\tIN\tA\n"), std::string::npos);
  EXPECT_NE(dnswire::queryText({1, kA, "a..b."}).find(";; a..b.\tIN\tA\n"), std::string::npos);
}

TEST(DnsReply, Parsing) {
  // The question for example.com, type A, class IN, shared by every case.
  const Bytes question = [] {
    Bytes q = wireName("example.com");
    put16(q, kA);
    put16(q, 1);
    return q;
  }();
  // A well-formed reply with one A answer, which the other cases cut or vary.
  const Bytes base = Msg(7, question).answer(kA, v4()).bytes();
  // Two bytes short, so the A record's rdata ends early.
  const Bytes cut(base.begin(), base.end() - 2);
  Bytes pointerLoop{0, 7, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1};

  // first is the type of the first answer record, empty when there is none; answers is the count
  // the text form reports.
  const struct {
    const char* what;
    Bytes datagram;
    bool ok;
    const char* error;
    std::optional<uint16_t> first;
    size_t answers;
  } cases[] = {
      {"plain", base, true, "", kA, 1},
      {"11 bytes", Bytes(base.begin(), base.begin() + 11), false, "header section incomplete", {}, 0},
      {"header only", Bytes(base.begin(), base.begin() + 12), true, "", {}, 0},  // every count ran out on a
                                                                                 // boundary
      {"more counted than present",
       Msg(7, question).answer(kCname, wireName("x")).counts({1, 4, 2, 3}).bytes(), true, "", kCname, 1},
      {"ends inside a record", cut, false, "answer section incomplete", {}, 0},
      {"pointer loop", pointerLoop, false, nullptr, {}, 0},
      {"TSIG last",
       Msg(7, question).answer(kA, v4()).additional(tsigRecord()).bytes(),
       false,
       "reply is signed with TSIG, but no TSIG key is configured",
       {},
       0},
      {"TSIG last with counts beyond it",
       Msg(7, question).answer(kA, v4()).additional(tsigRecord()).counts({1, 1, 0, 2}).bytes(),
       false,
       "reply is signed with TSIG, but no TSIG key is configured",
       {},
       0},
      {"TC set", Msg(7, question).truncated().answer(kAaaa, v6()).bytes(), true, "", kAaaa, 1},
      {"empty answer", Msg(7, question).rcode(3).bytes(), true, "", {}, 0},
  };
  for (const auto& c : cases) {
    const auto got = dnswire::parseReply(c.datagram);
    EXPECT_EQ(got.ok(), c.ok) << c.what << ": " << got.error;
    if (!c.ok) {
      EXPECT_FALSE(got.error.empty()) << c.what;
      // A null expected error accepts any non-empty text, as for the pointer loop.
      if (c.error) {
        EXPECT_EQ(got.error, c.error) << c.what;
      }
      continue;
    }
    // Keeps the value accessors below from running after a mismatch already reported.
    if (!got.ok()) continue;
    EXPECT_EQ(got.value.id(), 7) << c.what;
    EXPECT_EQ(got.value.firstAnswerType(), c.first) << c.what;
    // The text form counts records actually read, so the header claiming 4 answers over one
    // present record still shows ANSWER: 1.
    EXPECT_NE(got.value.text().find("ANSWER: " + std::to_string(c.answers) + ","), std::string::npos)
        << c.what;
  }
}

// TSIG records may stand anywhere; only one that ends the additional section
// refuses the reply. Every other reply is read whole, and its text form shows
// each record in its place under the counts that the reply carries.
TEST(DnsReply, TsigRecordsWhereverTheyStand) {
  Bytes question = wireName("example.com");
  put16(question, kA);
  put16(question, 1);
  // Expected text lines: owner, TTL, class, type and rdata, separated by tabs.
  const std::string a = "example.com.\t300\tIN\tA\t192.0.2.1";
  const std::string txt4 = "example.com.\t300\tIN\tTXT\t\"xxxx\"";
  // The line tsigRecord() prints as, with the two blanks after its time.
  const std::string tsig =
      "key.\t300\tANY\tTSIG\thmac-sha256. 1694498816  300 32 q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s= "
      "4660 0 "
      "0 ";
  const std::string signedText = "reply is signed with TSIG, but no TSIG key is configured";
  using Lines = std::vector<std::string>;
  // The whole text form of a reply to the question with these sections.
  const auto dump = [](std::array<size_t, 3> counts, const Lines& answer, const Lines& authority,
                       const Lines& additional, const std::string& edns = "") {
    // The header line gets the counts given, which the cases set to the records shown rather than
    // to the header's own counts; an EDNS line, when given, follows it directly.
    std::string out =
        ";; ->>HEADER<<- opcode: QUERY, rcode: NOERROR, id: 7\n;; flags: qr rd ra ; QUERY: 1, ANSWER: " +
        std::to_string(counts[0]) + ", AUTHORITY: " + std::to_string(counts[1]) +
        ", ADDITIONAL: " + std::to_string(counts[2]) + " \n" + edns +
        "\n;; QUESTION SECTION:\n;; example.com.\tIN\tA\n";
    const std::pair<const char*, const Lines*> sections[] = {
        {"ANSWER", &answer}, {"AUTHORITY", &authority}, {"ADDITIONAL", &additional}};
    // A section without lines gets no heading.
    for (const auto& [title, lines] : sections) {
      if (lines->empty()) continue;
      out += std::string("\n;; ") + title + " SECTION:\n";
      for (const auto& line : *lines) out += line + "\n";
    }
    return out;
  };
  // What optRecord() prints as: the OPT record leaves the additional section and shows here, so
  // ADDITIONAL counts one record fewer.
  const std::string noEdnsFlags = ";; EDNS: version 0; flags: ; udp: 1232\n";

  // A reply is refused only when the last record actually present in the additional section is
  // TSIG; one followed by an A, TXT or even OPT record is read whole, and one last among those
  // present is refused even when the header counts more.
  const struct {
    const char* what;
    Bytes datagram;
    std::string error;  // empty: the reply is taken
    std::optional<uint16_t> first;
    std::string text;
  } cases[] = {
      {"answer A, TSIG, TSIG",
       Msg(7, question).answer(kA, v4()).answer(tsigRecord()).answer(tsigRecord()).bytes(), "", kA,
       dump({3, 0, 0}, {a, tsig, tsig}, {}, {})},
      {"answer TSIG, then A", Msg(7, question).answer(tsigRecord()).answer(kA, v4()).bytes(), "", kTsig,
       dump({2, 0, 0}, {tsig, a}, {}, {})},
      {"additional TSIG, TXT, A",
       Msg(7, question)
           .additional(tsigRecord())
           .additional(ownRecord(kTxt, txt(5)))
           .additional(ownRecord(kA, v4()))
           .bytes(),
       "",
       {},
       dump({0, 0, 3}, {}, {}, {tsig, txt4, a})},
      {"additional TSIG, TSIG, A",
       Msg(7, question)
           .additional(tsigRecord())
           .additional(tsigRecord())
           .additional(ownRecord(kA, v4()))
           .bytes(),
       "",
       {},
       dump({0, 0, 3}, {}, {}, {tsig, tsig, a})},
      {"TSIG in every section, the additional one first",
       Msg(7, question)
           .answer(tsigRecord())
           .authority(tsigRecord())
           .additional(tsigRecord())
           .additional(ownRecord(kTxt, txt(5)))
           .bytes(),
       "", kTsig, dump({1, 1, 2}, {tsig}, {tsig}, {tsig, txt4})},
      {"additional EDNS, TSIG, A",
       Msg(7, question)
           .additional(optRecord())
           .additional(tsigRecord())
           .additional(ownRecord(kA, v4()))
           .bytes(),
       "",
       {},
       dump({0, 0, 2}, {}, {}, {tsig, a}, noEdnsFlags)},
      {"additional TSIG, then EDNS last",
       Msg(7, question).additional(tsigRecord()).additional(optRecord()).bytes(),
       "",
       {},
       dump({0, 0, 1}, {}, {}, {tsig}, noEdnsFlags)},
      {"additional TSIG, A, and two more counted than present",
       Msg(7, question).additional(tsigRecord()).additional(ownRecord(kA, v4())).counts({1, 0, 0, 4}).bytes(),
       "",
       {},
       dump({0, 0, 2}, {}, {}, {tsig, a})},
      {"additional A, TSIG",
       Msg(7, question).additional(ownRecord(kA, v4())).additional(tsigRecord()).bytes(),
       signedText,
       {},
       ""},
      {"additional TSIG, TSIG",
       Msg(7, question).additional(tsigRecord()).additional(tsigRecord()).bytes(),
       signedText,
       {},
       ""},
      {"answer A, TSIG and additional TSIG, TSIG",
       Msg(7, question)
           .answer(kA, v4())
           .answer(tsigRecord())
           .additional(tsigRecord())
           .additional(tsigRecord())
           .bytes(),
       signedText,
       {},
       ""},
      {"additional TSIG last among those present, more counted",
       Msg(7, question).additional(tsigRecord()).additional(tsigRecord()).counts({1, 0, 0, 3}).bytes(),
       signedText,
       {},
       ""},
  };
  for (const auto& c : cases) {
    const auto got = dnswire::parseReply(c.datagram);
    // An empty expected error means the reply must be taken.
    EXPECT_EQ(got.error, c.error) << c.what;
    // first and text are checked only for replies meant to parse that did.
    if (!got.ok() || !c.error.empty()) continue;
    EXPECT_EQ(got.value.id(), 7) << c.what;
    EXPECT_EQ(got.value.firstAnswerType(), c.first) << c.what;
    EXPECT_EQ(got.value.text(), c.text) << c.what;
  }
}

TEST(DnsReply, TextFormShowsOnlySectionsWithEntriesAndEdns) {
  Bytes question = wireName("example.com");
  put16(question, kA);
  put16(question, 1);
  // One option: code 3, length 4, then the bytes abcd.
  Bytes opt = Msg::record({0}, kOpt, 1232, {0, 3, 0, 4, 'a', 'b', 'c', 'd'});  // NSID "abcd"
  // The TTL field holds the extended rcode, the version and the DO flag.
  opt[5] = 0;
  opt[6] = 0;
  // 0x80 in the high flag byte is the DO bit, printed as flags: do.
  opt[7] = 0x80;
  opt[8] = 0;
  const auto got = dnswire::parseReply(Msg(9, question).answer(kA, v4()).additional(opt).bytes());
  ASSERT_TRUE(got.ok()) << got.error;
  // As with the plain OPT record, EDNS data shows under the header and ADDITIONAL stays 0; the
  // option's bytes appear in hex with their text.
  EXPECT_EQ(got.value.text(),
            ";; ->>HEADER<<- opcode: QUERY, rcode: NOERROR, id: 9\n"
            ";; flags: qr rd ra ; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0 \n"
            ";; EDNS: version 0; flags: do ; udp: 1232\n"
            "; NSID: 61 62 63 64 (abcd)\n"
            "\n"
            ";; QUESTION SECTION:\n"
            ";; example.com.\tIN\tA\n"
            "\n"
            ";; ANSWER SECTION:\n"
            "example.com.\t300\tIN\tA\t192.0.2.1\n");
}

// ---- the whole query against a scripted resolver ------------------------------------------------

class ResolverQuery : public ::testing::Test {
 protected:
  // One loop for every call in a test; runQuery restarts it after each run so that cases can
  // follow one another.
  asio::io_context io;
};

// One case per way a call can end, with the queries the resolver saw.
TEST_F(ResolverQuery, DecisionTable) {
  // Replies with one record of the question's name after setting the rcode.
  const auto answer = [](uint16_t type, Bytes rdata, uint16_t rcode = 0) {
    return reply([=](const ReceivedQuery& q) { return Msg(q).rcode(rcode).answer(type, rdata).bytes(); });
  };
  // Replies with no records and the given rcode.
  const auto empty = [](uint16_t rcode) {
    return reply([=](const ReceivedQuery& q) { return Msg(q).rcode(rcode).bytes(); });
  };
  const std::vector<uint16_t> aOnly{kA}, both{kA, kAaaa};
  // The A reply ends the call with success only when its first answer is A or CNAME, TC flag,
  // counts and later records regardless; otherwise the AAAA query follows, and its reply succeeds
  // with AAAA first, fails with kNoAnswer when empty and with kNoAddress otherwise. A reply that
  // does not parse ends the call with its parse error, and no AAAA query follows.
  const struct {
    const char* what;
    Script onA;
    Script onAaaa;
    bool ok;
    std::string error;
    std::vector<uint16_t> asked;
  } cases[] = {
      {"A first", answer(kA, v4()), silence(), true, "", aOnly},
      {"CNAME first, whatever follows", reply([](const ReceivedQuery& q) {
         return Msg(q).answer(kCname, wireName("elsewhere.example")).answer(kMx, {0, 10, 0}).bytes();
       }),
       silence(), true, "", aOnly},
      {"TC set with an A record",
       reply([](const ReceivedQuery& q) { return Msg(q).truncated().answer(kA, v4()).bytes(); }), silence(),
       true, "", aOnly},
      {"empty A answer, AAAA first", empty(0), answer(kAaaa, v6()), true, "", both},
      {"DNAME first, then A records", reply([](const ReceivedQuery& q) {
         return Msg(q).answer(kDname, wireName("other.example")).answer(kA, v4()).bytes();
       }),
       answer(kAaaa, v6()), true, "", both},
      {"AAAA record first in the A answer", answer(kAaaa, v6()), empty(0), false, kNoAnswer, both},
      {"NXDOMAIN twice", empty(3), empty(3), false, kNoAnswer, both},
      {"SERVFAIL, then a CNAME for AAAA", empty(2), answer(kCname, wireName("x.example")), false, kNoAddress,
       both},
      {"REFUSED, then an A record for AAAA", empty(5), answer(kA, v4()), false, kNoAddress, both},
      {"A answer of 11 bytes",
       reply([](const ReceivedQuery& q) { return Bytes(q.bytes.begin(), q.bytes.begin() + 11); }), silence(),
       false, "header section incomplete", aOnly},
      {"A answer that does not parse, foreign ID", reply([](const ReceivedQuery& q) {
         // Failing to parse ends the call although this ID is not the query's, unlike the parsed
         // foreign replies further down, which are passed over.
         return Bytes{static_cast<uint8_t>(q.bytes[0] ^ 0xff),
                      0,
                      0x81,
                      0x80,
                      0,
                      1,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0xc0,
                      12,
                      0,
                      1,
                      0,
                      1};
       }),
       silence(), false, "", aOnly},
      {"A answer ending in TSIG",
       reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).additional(tsigRecord()).bytes(); }),
       silence(), false, "reply is signed with TSIG, but no TSIG key is configured", aOnly},
      {"A answer of A, TSIG, TSIG", reply([](const ReceivedQuery& q) {
         return Msg(q).answer(kA, v4()).answer(tsigRecord()).answer(tsigRecord()).bytes();
       }),
       silence(), true, "", aOnly},
      {"A answer with TSIG records, then the additional section ending in one",
       reply([](const ReceivedQuery& q) {
         return Msg(q)
             .answer(kA, v4())
             .answer(tsigRecord())
             .additional(tsigRecord())
             .additional(tsigRecord())
             .bytes();
       }),
       silence(), false, "reply is signed with TSIG, but no TSIG key is configured", aOnly},
      {"AAAA answer of 11 bytes", empty(0),
       reply([](const ReceivedQuery& q) { return Bytes(q.bytes.begin(), q.bytes.begin() + 11); }), false,
       "header section incomplete", both},
      {"foreign IDs, then ours",
       [](const ReceivedQuery& q) {
         // Two replies with foreign IDs come first and are skipped; the third, with the query's
         // ID, decides. XOR with 0x8000 changes only the top bit of the ID.
         return std::vector<Bytes>{Msg(q).id(q.id() ^ 1).answer(kAaaa, v6()).bytes(),
                                   Msg(q).id(q.id() ^ 0x8000).answer(kMx, {0, 1, 0}).bytes(),
                                   Msg(q).answer(kA, v4()).bytes()};
       },
       silence(), true, "", aOnly},
      {"more records counted than present", reply([](const ReceivedQuery& q) {
         // The header claims five answers, one authority and one additional record, but only the A
         // record is there; the reply is still taken.
         return Msg(q).answer(kA, v4()).counts({1, 5, 1, 1}).bytes();
       }),
       silence(), true, "", aOnly},
      {"600 bytes, cut at 512 on a record boundary",
       reply([](const ReceivedQuery& q) { return longReply(q, 512); }), silence(), true, "", aOnly},
      {"600 bytes, cut at 512 inside a record",
       reply([](const ReceivedQuery& q) { return longReply(q, 513); }), silence(), false,
       "answer section incomplete", aOnly},
  };
  // The loop's own descriptors appear with its first use; after that the
  // count must not grow from one call to the next, whatever way it ended.
  std::optional<size_t> fdsAfterFirst;
  // Each case has its own responder on a new port and a one-second deadline.
  for (const auto& c : cases) {
    Responder responder(io, byType(c.onA, c.onAaaa));
    const CallResult run = runQuery(io, &responder, "host.example", responder.addr(), 1);
    EXPECT_EQ(run.outcome.ok, c.ok) << c.what << ": " << run.outcome.error;
    if (c.ok) {
      EXPECT_EQ(run.outcome.error, "") << c.what;
    } else {
      // A failure must come from a reply, never from waiting out the deadline.
      EXPECT_NE(run.outcome.error, kTimeout) << c.what;
      EXPECT_FALSE(run.outcome.error.empty()) << c.what;
      // An empty expected error accepts any text.
      if (!c.error.empty()) {
        EXPECT_EQ(run.outcome.error, c.error) << c.what;
      }
    }
    EXPECT_EQ(responder.qtypes(), c.asked) << c.what;
    // Every query carries the name as given, qualified.
    for (const auto& q : responder.queries()) EXPECT_EQ(q.qname(), wireName("host.example")) << c.what;
    // The first count includes descriptors the loop opens on first use; every later case must
    // leave the same count, so a socket left open by any ending is caught.
    if (!fdsAfterFirst) fdsAfterFirst = openFds();
    EXPECT_EQ(openFds(), *fdsAfterFirst) << c.what << ": a socket was left open";
  }
}

TEST_F(ResolverQuery, QueriesGoOutInTheirExactForm) {
  // Empty replies to both types make the call send its A and then its AAAA query, so both can be
  // inspected.
  Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).bytes(); }));
  runQuery(io, &responder, "Mixed.Case.example", responder.addr(), 1);
  ASSERT_EQ(responder.queries().size(), 2u);
  for (const auto& q : responder.queries()) {
    const Bytes& b = q.bytes;
    EXPECT_EQ(get16(b, 2), 0x0100);  // RD only
    EXPECT_EQ(get16(b, 4), 1);
    EXPECT_EQ(get16(b, 6), 0);
    EXPECT_EQ(get16(b, 8), 0);
    EXPECT_EQ(get16(b, 10), 0);  // no OPT record
    EXPECT_EQ(q.qname(), wireName("Mixed.Case.example"));
    // Past the name come two bytes of type and then the class.
    EXPECT_EQ(get16(b, dnswire::kHeaderSize + q.qname().size() + 2), 1);  // class IN
    EXPECT_EQ(b.size(), dnswire::kHeaderSize + q.qname().size() + 4);     // nothing after the question
  }
  EXPECT_EQ(responder.qtypes(), (std::vector<uint16_t>{kA, kAaaa}));
}

// Every query gets an ID of its own, the AAAA query too: over 48 queries a
// few IDs may meet by chance, but not more than that.
TEST_F(ResolverQuery, QueryIdsDiffer) {
  std::set<uint16_t> ids;
  size_t queries = 0;
  // 24 calls of two queries give 48 IDs; were they drawn uniformly from 65536 values, about 48 ×
  // 47 / 2 / 65536 ≈ 0.017 pairs would clash, so four is a wide margin.
  for (int call = 0; call < 24; ++call) {
    Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).bytes(); }));
    runQuery(io, &responder, "ids.example", responder.addr(), 1);
    ASSERT_EQ(responder.queries().size(), 2u);  // A and AAAA: no answer records
    for (const auto& q : responder.queries()) ids.insert(q.id());
    queries += responder.queries().size();
  }
  EXPECT_GE(ids.size(), queries - 4);
}

TEST_F(ResolverQuery, NamesAsTheyGoOut) {
  std::string over255;
  for (int i = 0; i < 5; ++i) over255 += std::string(60, static_cast<char>('a' + i)) + ".";
  const std::string label63(63, 'q');
  // Names are qualified before encoding, so example.com and example.com. give the same query, the
  // empty name becomes the root, and a\. gains a real dot after its escaped one.
  const struct {
    std::string name;
    Bytes qname;
    const char* error;
  } cases[] = {
      {"example.com", wireName("example.com"), ""},
      {"example.com.", wireName("example.com"), ""},
      {"", {0}, ""},
      {"a\\.", {2, 'a', '.', 0}, ""},
      {"a\\\\.", {2, 'a', '\\', 0}, ""},
      {"x." + label63, wireName("x." + label63), ""},
      // Goes out; the reply echoes the name in its question, and a message
      // with a name beyond the 255 octets of RFC 1035 does not parse.
      {over255, wireName(over255.substr(0, over255.size() - 1)), "Domainname length overflow"},
  };
  for (const auto& c : cases) {
    // An A answer ends each call after its first query, so one query is expected even where the
    // reply fails to parse.
    Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).bytes(); }));
    const CallResult run = runQuery(io, &responder, c.name, responder.addr(), 1);
    EXPECT_EQ(run.outcome.error, c.error) << c.name;
    ASSERT_EQ(responder.queries().size(), 1u) << c.name;
    EXPECT_EQ(responder.queries()[0].qname(), c.qname) << c.name;
  }
}

TEST_F(ResolverQuery, TheRootGetsNoAnswerTwice) {
  Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).bytes(); }));
  // The empty name goes out as the root; with empty replies to both queries the call fails with
  // kNoAnswer.
  const CallResult run = runQuery(io, &responder, "", responder.addr(), 1);
  EXPECT_FALSE(run.outcome.ok);
  EXPECT_EQ(run.outcome.error, kNoAnswer);
  ASSERT_EQ(responder.queries().size(), 2u);
  for (const auto& q : responder.queries()) EXPECT_EQ(q.qname(), Bytes{0});
}

TEST_F(ResolverQuery, NamesRefusedBeforeAnythingIsSent) {
  const struct {
    std::string name;
    const char* error;
  } cases[] = {
      {"a..b", "Empty label"},
      {".a", "Empty label"},
      {std::string(64, 'x') + ".example", "Label length overflow"},
      {"ends.in\\", "domain name is not fully qualified"},
  };
  for (const auto& c : cases) {
    Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).bytes(); }));
    const CallResult run = runQuery(io, &responder, c.name, responder.addr(), 1);
    EXPECT_FALSE(run.outcome.ok) << c.name;
    EXPECT_EQ(run.outcome.error, c.error) << c.name;
    EXPECT_TRUE(responder.queries().empty()) << c.name;
  }
}

TEST_F(ResolverQuery, ResolverAddresses) {
  // Reachable forms: a name, a bracketed IPv6 address.
  for (const auto& [host, bind] : {std::pair{"localhost", "127.0.0.1"}, std::pair{"[::1]", "::1"}}) {
    Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).bytes(); }),
                        bind);
    const CallResult run =
        runQuery(io, &responder, "a.example", std::string(host) + ":" + std::to_string(responder.port()), 1);
    EXPECT_TRUE(run.outcome.ok) << host << ": " << run.outcome.error;
    EXPECT_EQ(responder.queries().size(), 1u) << host;
  }
  // Forms that cannot be used: nothing goes out.
  const struct {
    const char* addr;
    const char* error;
  } bad[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"[::1:53", "address [::1:53: missing ']' in address"},
  };
  // No responder: the address is refused before any socket is used, and the message names the
  // address as written.
  for (const auto& c : bad) {
    const CallResult run = runQuery(io, nullptr, "a.example", c.addr, 1);
    EXPECT_FALSE(run.outcome.ok) << c.addr;
    EXPECT_EQ(run.outcome.error, c.error);
  }
}

// The port is digits alone, up to 65535, or a UDP service the system knows.
// Any other text fails before anything is sent, and never becomes a port of
// the system's reading: the responder listens where a wrapped number would
// land, and where a sign or a blank would be read past.
TEST_F(ResolverQuery, ResolverPorts) {
  // Each case answers with an A record, so any query that reaches the responder succeeds.
  const auto answering = reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).bytes(); });
  const std::string outOfRange = "port out of range";
  const std::string unknown = "unknown port";
  const struct {
    std::function<std::string(uint16_t)> port;  // the text, given the port the responder listens on
    std::string error;                          // empty: the query reaches the responder
  } cases[] = {
      {[](uint16_t p) { return std::to_string(p); }, ""},
      {[](uint16_t p) { return "000" + std::to_string(p); }, ""},
      {[](uint16_t p) { return std::to_string(p + 65536); }, outOfRange},
      {[](uint16_t p) { return std::to_string(p + 4294967296); }, outOfRange},
      {[](uint16_t p) { return std::to_string(p) + "000000000000000000000"; }, outOfRange},
      {[](uint16_t) { return "65536"; }, outOfRange},
      {[](uint16_t) { return "99999"; }, outOfRange},
      {[](uint16_t p) { return "+" + std::to_string(p); }, unknown},
      {[](uint16_t p) { return "-" + std::to_string(p); }, unknown},
      {[](uint16_t p) { return " " + std::to_string(p); }, unknown},
      {[](uint16_t p) { return "\t" + std::to_string(p); }, unknown},
      {[](uint16_t p) { return std::to_string(p) + " "; }, unknown},
      {[](uint16_t p) { return std::to_string(p) + ".0"; }, unknown},
      {[](uint16_t p) { return "0x" + std::to_string(p); }, unknown},
      {[](uint16_t) { return "no-such-service"; }, unknown},
  };
  // Bad texts are built from the responder's own port so that a lax reading would reach it: p +
  // 65536 is p modulo 2^16, p + 4294967296 is p modulo 2^32, and p followed by 21 zeros lies
  // beyond any 64-bit integer. Leading zeros are accepted.
  for (const auto& c : cases) {
    Responder responder(io, answering);
    const std::string addr = "127.0.0.1:" + c.port(responder.port());
    const CallResult run = runQuery(io, &responder, "a.example", addr, 1);
    // Errors carry the address as written, then the reason.
    EXPECT_EQ(run.outcome.error, c.error.empty() ? "" : "address " + addr + ": " + c.error) << addr;
    EXPECT_EQ(responder.queries().size(), c.error.empty() ? 1u : 0u) << addr;
  }

  // A service name: the first UDP service above the privileged ports whose
  // port is free here gets the responder.
  std::optional<Responder> responder;
  std::string service;
  ::setservent(1);
  // setservent(1) keeps the services database open across the getservent() calls, which return
  // entries in database order.
  while (const servent* entry = ::getservent()) {
    // s_port is stored in network byte order, hence ntohs.
    const uint16_t port = ntohs(static_cast<uint16_t>(entry->s_port));
    // Only UDP entries at 1024 or above are tried, so binding needs no privilege.
    if (std::string_view(entry->s_proto) != "udp" || port < 1024) continue;
    try {
      // Binds the responder to the service's port; a port in use throws and the next entry is
      // tried.
      responder.emplace(io, answering, "127.0.0.1", 1, port);
    } catch (const boost::system::system_error&) {
      continue;
    }
    service = entry->s_name;
    break;
  }
  ::endservent();
  ASSERT_TRUE(responder) << "no UDP service in the services database has a free port";
  // The call gets the service name in place of digits and must reach the responder on its port.
  const CallResult run = runQuery(io, &*responder, "a.example", "127.0.0.1:" + service, 1);
  EXPECT_TRUE(run.outcome.ok) << service << ": " << run.outcome.error;
  EXPECT_EQ(responder->queries().size(), 1u) << service;
}

TEST_F(ResolverQuery, SocketErrorEndsTheExchangeAtOnce) {
  // Nobody listens on this port: the kernel's ICMP answer surfaces on receive.
  udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Binding port 0 and closing at once leaves a loopback port with no listener.
  const uint16_t port = probe.local_endpoint().port();
  probe.close();
  // Five-second deadline; ending well under four seconds shows the error ended the exchange, not
  // the deadline.
  const CallResult run = runQuery(io, nullptr, "a.example", "127.0.0.1:" + std::to_string(port), 5);
  EXPECT_FALSE(run.outcome.ok);
  // The strerror text of ECONNREFUSED, passed on as the call's error.
  EXPECT_EQ(run.outcome.error, "Connection refused");
  EXPECT_LT(run.elapsed, 4s);
}

// No limit is put on a name's length, so a name can make a query too large for
// one UDP datagram: the send fails, and that ends the call.
TEST_F(ResolverQuery, QueryThatCannotBeSent) {
  std::string huge;
  // 1100 labels of 61 wire bytes make a 67101-octet name, so the query exceeds the 65507-byte UDP
  // payload limit over IPv4 and the send fails with EMSGSIZE, whose text is checked.
  for (int i = 0; i < 1100; ++i) huge += std::string(60, 'z') + ".";
  Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).bytes(); }));
  const CallResult run = runQuery(io, &responder, huge, responder.addr(), 1);
  EXPECT_FALSE(run.outcome.ok);
  EXPECT_EQ(run.outcome.error, "Message too long");
  EXPECT_TRUE(responder.queries().empty());
}

TEST_F(ResolverQuery, TimeOuts) {
  {  // 0 stands for 2 seconds; the AAAA query never follows a time-out.
    // With timeout 0 the call waits about two seconds; the window from 1.9 s to 4 s allows for
    // scheduling delay.
    Responder responder(io, silence());
    const CallResult run = runQuery(io, &responder, "a.example", responder.addr(), 0);
    EXPECT_EQ(run.outcome.error, kTimeout);
    EXPECT_GE(run.elapsed, 1900ms);
    EXPECT_LT(run.elapsed, 4s);
    EXPECT_EQ(responder.qtypes(), std::vector<uint16_t>{kA});
  }
  {  // Only foreign IDs: dropped until the deadline.
    // IDs one and two above the query's; both replies are parsed and dropped, so the one-second
    // deadline passes.
    Responder responder(io, [](const ReceivedQuery& q) {
      return std::vector<Bytes>{Msg(q).id(q.id() + 1).answer(kA, v4()).bytes(),
                                Msg(q).id(q.id() + 2).answer(kA, v4()).bytes()};
    });
    const CallResult run = runQuery(io, &responder, "a.example", responder.addr(), 1);
    EXPECT_EQ(run.outcome.error, kTimeout);
    EXPECT_GE(run.elapsed, 900ms);
    EXPECT_EQ(responder.queries().size(), 1u);
  }
  // A negative time-out has passed before anything is sent, however negative.
  for (int64_t seconds : {int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    // A responder ready to answer must still receive no query.
    Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).bytes(); }));
    const CallResult run = runQuery(io, &responder, "a.example", responder.addr(), seconds);
    EXPECT_EQ(run.outcome.error, kTimeout) << seconds;
    EXPECT_LT(run.elapsed, 1s);
    EXPECT_TRUE(responder.queries().empty()) << seconds;
  }
  // One too large for nanoseconds must not wrap round into the past.
  for (int64_t seconds : {int64_t{9'223'372'037}, std::numeric_limits<int64_t>::max()}) {
    // 9223372037 seconds is 9.223372037 × 10^18 ns, just above the int64 maximum of about 9.2234 ×
    // 10^18; the call must treat it as a deadline far ahead and take the reply.
    Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).bytes(); }));
    const CallResult run = runQuery(io, &responder, "a.example", responder.addr(), seconds);
    EXPECT_TRUE(run.outcome.ok) << seconds << ": " << run.outcome.error;
  }
}

// Foreign IDs sent without pause keep a datagram waiting on the client's
// socket, so every receive completes at once and the deadline never finds a
// wait to cancel: the exchange must still end when it passes. Should it not,
// the flood ends after five seconds with the right answer, which fails the
// test instead of hanging it.
TEST_F(ResolverQuery, ForeignFloodStillEndsAtTheDeadline) {
  // A plain socket answers the call here, so the test controls exactly when datagrams go out.
  udp::socket resolver(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  bool stop = false;
  size_t bursts = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<uint8_t, 512> buf;
        udp::endpoint from;
        // Only the first query is awaited; the flood answers it.
        auto [ec, n] = co_await resolver.async_receive_from(asio::buffer(buf), from,
                                                            asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const ReceivedQuery q{Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)), from};
        // Flipping the low bit gives an ID that differs from the query's, so every flood reply is
        // foreign.
        const Bytes foreign = Msg(q).id(q.id() ^ 1).answer(kA, v4()).bytes();
        const auto end = Clock::now() + 5s;
        // Each burst sends 16 foreign replies, then post() yields so the client and its deadline
        // timer can run between bursts; stop is set by the call's completion handler.
        for (; !stop && Clock::now() < end; ++bursts) {
          for (int i = 0; i < 16; ++i) resolver.send_to(asio::buffer(foreign), from, 0, ec);
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        // When the call has ended, the coroutine returns and leaves the loop without work.
        if (stop) co_return;
        // A pause first, so that the client's queue has room for it again.
        asio::steady_timer pause(resolver.get_executor(), 200ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        // Reached only if the call still runs after five seconds: it would then succeed, and the
        // expectation of kTimeout fails.
        resolver.send_to(asio::buffer(Msg(q).answer(kA, v4()).bytes()), from, 0, ec);
      },
      asio::detached);
  LookupOutcome outcome;
  Clock::duration elapsed{};
  const auto start = Clock::now();
  const std::string addr = "127.0.0.1:" + std::to_string(resolver.local_endpoint().port());
  asio::co_spawn(io, rescheck::queryResolver("a.example", addr, 1, false),
                 [&](std::exception_ptr, LookupOutcome o) {
                   outcome = std::move(o);
                   elapsed = Clock::now() - start;
                   stop = true;
                 });
  // No restart follows, since this test runs the loop only once.
  io.run();
  EXPECT_EQ(outcome.error, kTimeout);
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3s);
  // More than 100 bursts show replies kept arriving all through the wait.
  EXPECT_GT(bursts, 100u);  // the flood went on for the whole wait
}

TEST_F(ResolverQuery, DumpDnsLogsTheAQueryAndItsReply) {
  // A dumped query is its header and question, closed by an empty line.
  const auto expectedQuery = [](uint16_t id) {
    return ";; ->>HEADER<<- opcode: QUERY, rcode: NOERROR, id: " + std::to_string(id) +
           "\n;; flags: rd ; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0 \n\n"
           ";; QUESTION SECTION:\n;; www.example.\tIN\tA\n\n";
  };
  {  // An A record first: the query, then the reply, each closed by an empty line.
    Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).bytes(); }));
    StderrCapture capture;
    const CallResult run = runQuery(io, &responder, "www.example", responder.addr(), 1, true);
    const auto entries = splitEntries(capture.finish());
    EXPECT_TRUE(run.outcome.ok);
    ASSERT_EQ(entries.size(), 2u);
    // The ID is read from what the responder received, since the client picks it.
    const uint16_t id = responder.queries().at(0).id();
    EXPECT_EQ(entries[0], expectedQuery(id));
    EXPECT_EQ(entries[1], ";; ->>HEADER<<- opcode: QUERY, rcode: NOERROR, id: " + std::to_string(id) +
                              "\n;; flags: qr rd ra ; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0 \n\n"
                              ";; QUESTION SECTION:\n;; www.example.\tIN\tA\n\n"
                              ";; ANSWER SECTION:\nwww.example.\t300\tIN\tA\t192.0.2.1\n\n");
  }
  {  // No A record: the same two entries, nothing for the AAAA exchange.
    Responder responder(
        io, byType(reply([](const ReceivedQuery& q) { return Msg(q).bytes(); }),
                   reply([](const ReceivedQuery& q) { return Msg(q).answer(kAaaa, v6()).bytes(); })));
    StderrCapture capture;
    const CallResult run = runQuery(io, &responder, "www.example", responder.addr(), 1, true);
    const std::string log = capture.finish();
    EXPECT_TRUE(run.outcome.ok) << run.outcome.error;
    ASSERT_EQ(responder.queries().size(), 2u);
    const auto entries = splitEntries(log);
    ASSERT_EQ(entries.size(), 2u) << log;
    EXPECT_EQ(entries[0], expectedQuery(responder.queries()[0].id()));
    // No entry mentions AAAA: neither the AAAA query nor its reply is dumped.
    EXPECT_EQ(log.find("AAAA"), std::string::npos) << log;
  }
  {  // A failed A exchange: the query alone.
    StderrCapture capture;
    // A negative deadline sends nothing, as TimeOuts shows, so port 53 is never contacted; the
    // query entry still appears, so it is logged before the deadline is looked at.
    const CallResult run = runQuery(io, nullptr, "www.example", "127.0.0.1:53", -1, true);
    const auto entries = splitEntries(capture.finish());
    EXPECT_EQ(run.outcome.error, kTimeout);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find(";; www.example.\tIN\tA\n\n"), std::string::npos);
  }
  {  // A reply whose additional section ends with a TSIG record fails the
     // exchange: it is not shown either.
    Responder responder(
        io, reply([](const ReceivedQuery& q) {
          return Msg(q).answer(kA, v4()).additional(ownRecord(kTxt, txt(5))).additional(tsigRecord()).bytes();
        }));
    StderrCapture capture;
    const CallResult run = runQuery(io, &responder, "www.example", responder.addr(), 1, true);
    const auto entries = splitEntries(capture.finish());
    EXPECT_EQ(run.outcome.error, "reply is signed with TSIG, but no TSIG key is configured");
    ASSERT_EQ(entries.size(), 1u);
    // Only the query entry remains; the refused reply is not logged.
    EXPECT_EQ(entries[0], expectedQuery(responder.queries().at(0).id()));
  }
  {  // TSIG records elsewhere: the reply is taken and shown whole, each record
     // in its place under the reply's own counts.
    Responder responder(io, reply([](const ReceivedQuery& q) {
                          return Msg(q)
                              .answer(kA, v4())
                              .additional(tsigRecord())
                              .additional(ownRecord(kTxt, txt(5)))
                              .additional(ownRecord(kA, v4()))
                              .bytes();
                        }));
    StderrCapture capture;
    const CallResult run = runQuery(io, &responder, "www.example", responder.addr(), 1, true);
    const auto entries = splitEntries(capture.finish());
    EXPECT_TRUE(run.outcome.ok) << run.outcome.error;
    ASSERT_EQ(entries.size(), 2u);
    // ADDITIONAL: 3 and the TSIG line in first place show the text form follows the reply as
    // received.
    EXPECT_EQ(entries[1], ";; ->>HEADER<<- opcode: QUERY, rcode: NOERROR, id: " +
                              std::to_string(responder.queries().at(0).id()) +
                              "\n;; flags: qr rd ra ; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 3 \n\n"
                              ";; QUESTION SECTION:\n;; www.example.\tIN\tA\n\n"
                              ";; ANSWER SECTION:\nwww.example.\t300\tIN\tA\t192.0.2.1\n\n"
                              ";; ADDITIONAL SECTION:\n"
                              "key.\t300\tANY\tTSIG\thmac-sha256. 1694498816  300 32 "
                              "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s= 4660 0 0 \n"
                              "www.example.\t300\tIN\tTXT\t\"xxxx\"\n"
                              "www.example.\t300\tIN\tA\t192.0.2.1\n\n");
  }
  {  // Without dump-dns nothing is logged at all.
    Responder responder(io, reply([](const ReceivedQuery& q) { return Msg(q).answer(kA, v4()).bytes(); }));
    StderrCapture capture;
    runQuery(io, &responder, "www.example", responder.addr(), 1, false);
    EXPECT_EQ(capture.finish(), "");
  }
}

TEST_F(ResolverQuery, ConcurrentCallsKeepToThemselves) {
  // Answers are held until both queries are in, so both calls wait at once.
  Responder responder(
      io,
      [](const ReceivedQuery& q) {
        // Only one.example gets an A record; two.example gets an MX record for A and again for
        // AAAA, so it ends with kNoAddress.
        if (q.qname() == wireName("one.example")) return std::vector<Bytes>{Msg(q).answer(kA, v4()).bytes()};
        return std::vector<Bytes>{Msg(q).answer(kMx, {0, 10, 0}).bytes()};
      },
      "127.0.0.1", 2);
  LookupOutcome one, two;
  int finished = 0;
  StderrCapture capture;
  for (auto [name, out] : {std::pair{"one.example", &one}, std::pair{"two.example", &two}}) {
    // Both calls are spawned before the loop runs; each completion stores its outcome through out,
    // and the second to finish stops the responder.
    asio::co_spawn(io, rescheck::queryResolver(name, responder.addr(), 2, true),
                   [&, out](std::exception_ptr, LookupOutcome o) {
                     *out = std::move(o);
                     if (++finished == 2) responder.stop();
                   });
  }
  io.run();
  const auto entries = splitEntries(capture.finish());
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(one.ok) << one.error;
  EXPECT_EQ(two.error, kNoAddress);           // an MX record first, for A and for AAAA alike
  ASSERT_EQ(responder.queries().size(), 3u);  // two A queries, then the AAAA query of the second
  // Different source endpoints show that each call sends from its own socket.
  EXPECT_NE(responder.queries()[0].from, responder.queries()[1].from);
  // Four whole entries: two queries, two replies.
  ASSERT_EQ(entries.size(), 4u);
  // Every entry ends with the empty line that closes it, so the two calls' output never
  // interleaves within an entry.
  for (const auto& e : entries) EXPECT_EQ(e.substr(e.size() - 2), "\n\n");
}

// ---- a real resolver ----------------------------------------------------------------------------

// unbound on a loopback port with a few local records; every other name is
// refused, so nothing is ever asked of the outside world.
class Unbound {
 public:
  Unbound() {
    // A directory per process id keeps concurrent runs apart; it holds the config, pid file and
    // log.
    dir_ = std::filesystem::temp_directory_path() / ("rescheck-unbound-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    {
      // Binding port 0 finds a free port; the probe closes at the end of this block so that
      // unbound can bind it.
      udp::socket probe(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = probe.local_endpoint().port();
    }
    const std::string d = dir_.string();
    // The root zone is refused and test. is served statically from the local data, so names
    // outside test. get REFUSED and names in test. without data get NXDOMAIN.
    std::ofstream(dir_ / "unbound.conf")
        << "server:\n"
        << "  interface: 127.0.0.1@" << port_ << "\n"
        << "  do-ip6: no\n"
        << "  do-daemonize: no\n"
        << "  chroot: \"\"\n"
        << "  username: \"\"\n"
        << "  directory: \"" << d << "\"\n"
        << "  pidfile: \"" << d << "/unbound.pid\"\n"
        << "  logfile: \"" << d << "/unbound.log\"\n"
        << "  use-syslog: no\n"
        << "  num-threads: 1\n"
        << "  access-control: 127.0.0.0/8 allow\n"
        << "  local-zone: \".\" refuse\n"
        << "  local-zone: \"test.\" static\n"
        << "  local-data: \"test. 300 IN SOA ns.test. admin.test. 1 3600 600 86400 300\"\n"
        << "  local-data: \"v4.test. 300 IN A 192.0.2.10\"\n"
        << "  local-data: \"v6.test. 300 IN AAAA 2001:db8::10\"\n"
        << "  local-data: \"alias.test. 300 IN CNAME v4.test.\"\n"
        << "  local-data: \"mail.test. 300 IN MX 10 v4.test.\"\n"
        << "remote-control:\n"
        << "  control-enable: no\n";
    const std::string conf = (dir_ / "unbound.conf").string();
    // -d keeps unbound in the foreground, so pid_ is the server itself and the destructor can stop
    // and reap it.
    const char* argv[] = {"unbound", "-d", "-c", conf.c_str(), nullptr};
    // A failed spawn leaves pid_ at -1, and ready() then returns false.
    if (::posix_spawn(&pid_, "/usr/sbin/unbound", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~Unbound() {
    // SIGTERM, then waitpid so that no zombie remains, before the directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Printed when startup fails, so unbound's own reasons appear in the test output.
  std::string log() const {
    std::ifstream in(dir_ / "unbound.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Asks until an answer comes, for at most ten seconds.
  bool ready() {
    if (pid_ <= 0) return false;
    // A blocking socket with a 100 ms receive timeout; 100 tries give unbound about ten seconds to
    // start answering.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port_);
    // A name from the local data, so any reply shows the server is up.
    const auto query = dnswire::encodeQuery({1, kA, "v4.test."}).value;
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
      // A child that has exited will never answer; reaping it here and clearing pid_ keeps the
      // destructor from signalling or waiting for it again.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::sendto(fd, query.data(), query.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
      char buf[512];
      // Any datagram counts as an answer; a timeout or error returns -1 and the loop tries again.
      answered = ::recv(fd, buf, sizeof buf, 0) > 0;
    }
    ::close(fd);
    return answered;
  }

 private:
  asio::io_context io_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ResolverQuery, AgainstUnbound) {
  Unbound unbound;
  // Stops the test with unbound's log when it never answered.
  ASSERT_TRUE(unbound.ready()) << unbound.log();
  const struct {
    const char* name;
    bool ok;
    const char* error;
  } cases[] = {
      {"v4.test", true, ""},
      {"v6.test.", true, ""},  // AAAA only: found by the second query
      {"alias.test", true, ""},
      {"mail.test", false, "no answer records"},          // MX only
      {"nothing.test", false, "no answer records"},       // NXDOMAIN
      {"elsewhere.example", false, "no answer records"},  // REFUSED
  };
  for (const auto& c : cases) {
    // Two-second deadline per name; v6.test has only AAAA, so its A reply is empty and the AAAA
    // query finds it, while REFUSED and NXDOMAIN replies carry no answers.
    const CallResult run = runQuery(io, nullptr, c.name, unbound.addr(), 2);
    EXPECT_EQ(run.outcome.ok, c.ok) << c.name << ": " << run.outcome.error;
    EXPECT_EQ(run.outcome.error, c.error) << c.name;
  }
  StderrCapture capture;
  // A dumped run against the real server: the second entry is the A reply with the configured
  // record.
  EXPECT_TRUE(runQuery(io, nullptr, "v4.test", unbound.addr(), 2, true).outcome.ok);
  const auto entries = splitEntries(capture.finish());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[1].find("v4.test.\t300\tIN\tA\t192.0.2.10\n"), std::string::npos) << entries[1];
}

}  // namespace
