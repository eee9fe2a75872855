// The HTTPS probe against nginx (and tinyproxy) on loopback, started through
// tests/integration/httpsfixture.py. The test CA is trusted through
// SSL_CERT_FILE, as a user would trust a private CA.

#include "client/lookups/probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"

namespace rescheck {
namespace {

using namespace std::chrono_literals;

const std::string kUrlFault = "URL using bad/illegal format or missing URL: ";
const std::string kTooMany = "stopped after 10 redirects";

// The fixture process: nginx, tinyproxy, and the files they write.
class Servers {
 public:
  static Servers& get() {
    static Servers* s = new Servers();  // stopped by atexit, see below
    return *s;
  }

  int port(const std::string& key) const { return std::stoi(info_.at(key)); }
  bool has(const std::string& key) const { return info_.count(key) != 0; }
  const std::string& operator[](const std::string& key) const { return info_.at(key); }

  // The lines a log file holds now.
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

 private:
  Servers() {
    const auto script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "integration" / "httpsfixture.py";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string cmd = "exec /usr/bin/python3 '" + script.string() + "' --proxy --host-name '" + host +
                            "' --max-seconds 900";
    pipe_ = popen(cmd.c_str(), "r");
    if (pipe_ == nullptr) throw std::runtime_error("cannot start " + script.string());
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe_) != nullptr) {
      std::string line(buf);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      if (line == "ready") break;
      auto eq = line.find('=');
      if (eq != std::string::npos) info_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!has("pid") || !has("port")) throw std::runtime_error("the HTTPS fixture did not start");
    std::atexit([] { get().stop(); });
  }

  void stop() {
    if (pipe_ == nullptr) return;
    kill(std::stoi(info_.at("pid")), SIGTERM);
    pclose(pipe_);  // the fixture ends within moments of SIGTERM
    pipe_ = nullptr;
  }

  FILE* pipe_ = nullptr;
  std::map<std::string, std::string> info_;
};

// Sets an environment variable for one scope; nullptr unsets it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One loop for the whole process, as in the client: the HTTPS client binds
// to it on first use. Probes left waiting by a test stay on it, untouched.
asio::io_context& loop() {
  static auto* ctx = new asio::io_context();
  return *ctx;
}

// Runs `body` on the loop until it ends, for at most `limit`.
template <class T>
std::optional<T> run(asio::awaitable<T> body, std::chrono::seconds limit = 60s) {
  auto result = std::make_shared<std::optional<T>>();
  auto& ctx = loop();
  asio::co_spawn(ctx, std::move(body), [result, &ctx](std::exception_ptr e, T value) {
    if (!e) *result = std::move(value);
    ctx.stop();
  });
  ctx.restart();
  ctx.run_for(limit);
  return *result;
}

std::optional<LookupOutcome> probeNow(const std::string& name, std::chrono::seconds limit = 60s) {
  return run(probe(name), limit);
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

// Asks a server of the fixture for a path of its own: over TLS ("main") by a
// probe, over plain HTTP ("http") by a request written here. Any answer does.
void askForSentinel(const std::string& server, const std::string& path) {
  if (server == "main") {
    auto out = probeNow("localhost:" + Servers::get()["port"] + path);
    ASSERT_TRUE(out.has_value() && out->ok) << "the sentinel request failed";
    return;
  }
  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  socket.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Servers::get().port("http_port"))});
  const std::string request = "GET " + path + "/ok.json HTTP/1.0\r\nHost: localhost\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  boost::system::error_code ec;
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);  // to the end: HTTP/1.0 closes
}

// The log lines of one server ("main" or "http") past `from`, for the
// requests of the probes made since, which must have ended: a sentinel
// request marks the end. nginx logs a request once its response has been
// written, before the client can have it, and a probe ends only with its
// last response; so every request of those probes is in the log before the
// sentinel's, and a request too many shows. Requests that nobody finishes
// (/hang, and /slowbody, whose body the probe gives up) are logged whenever
// that happens, also in the middle of a later test, and are left out.
std::vector<std::string> loggedSince(const std::string& server, size_t from) {
  static int sentinels = 0;
  const std::string sentinel = "/sentinel/" + std::to_string(++sentinels);
  askForSentinel(server, sentinel);
  const std::string path = Servers::get()["log." + server];
  std::vector<std::string> out;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(20ms)) {
    const auto all = Servers::lines(path);
    out.clear();
    for (size_t i = from; i < all.size(); ++i) {
      const std::string uri = fields(all[i]).at(1);
      if (uri == sentinel + "/ok.json") return out;
      if (uri != "/hang/ok.json" && uri != "/slowbody/ok.json") out.push_back(all[i]);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the sentinel request " << sentinel << " is not in the log";
      return out;
    }
  }
}

struct Ended {
  LookupOutcome outcome;
  std::chrono::steady_clock::duration after{};  // from the start of all probes
  int times = 0;                                // how often the probe ended
};

// Starts one probe per name, all at once, and waits until every one ended.
asio::awaitable<std::vector<Ended>> probeAll(std::vector<std::string> names) {
  auto ex = co_await asio::this_coro::executor;
  auto ended = std::make_shared<std::vector<Ended>>(names.size());
  auto left = std::make_shared<size_t>(names.size());
  auto allDone = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < names.size(); ++i)
    asio::co_spawn(ex, probe(names[i]), [=](std::exception_ptr, LookupOutcome o) {
      Ended& e = (*ended)[i];
      e.outcome = std::move(o);
      e.after = std::chrono::steady_clock::now() - start;
      if (e.times++ == 0 && --*left == 0) allDone->cancel();
    });
  boost::system::error_code ec;
  co_await allDone->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return *ended;
}

class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Servers& s = Servers::get();
    setenv("SSL_CERT_FILE", s["ca_file"].c_str(), 1);
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "REQUEST_METHOD", "SSL_CERT_DIR"})
      unsetenv(name);
  }

  Servers& s = Servers::get();
  std::string local = "localhost:" + s["port"];
};

struct Case {
  std::string name;     // appended to "localhost:<port>" unless `absolute`
  bool ok;              // expected outcome
  std::string error;    // failure: the exact text, or its start when `prefix`
  bool prefix = false;  // compare only the start of the error
  int requests = -1;    // requests the main server must have seen; -1: not checked
  bool absolute = false;
};

TEST_F(ProbeTest, OutcomesFollowTheResponseAndTheRedirectRules) {
  const std::string selfSigned = "localhost:" + s["self_signed_port"];
  const std::vector<Case> cases = {
      {"", true, "", false, 1},
      {"/s404", true, "", false, 1},
      {"/s500", true, "", false, 1},
      {"/s503", true, "", false, 1},
      // Nine redirects, then 200; ten in a row end the GET after ten requests.
      {"/r/9", true, "", false, 10},
      {"/r/10", false, kTooMany, false, 10},
      {"/loop", false, kTooMany, false, 10},
      // Every followed status goes into the loop; 300 is a final response.
      {"/c301", false, kTooMany, false, 10},
      {"/c302", false, kTooMany, false, 10},
      {"/c303", false, kTooMany, false, 10},
      {"/c307", false, kTooMany, false, 10},
      {"/c308", false, kTooMany, false, 10},
      {"/c300", true, "", false, 1},
      {"/noloc", true, "", false, 1},
      {"/emptyloc", true, "", false, 1},
      // The answer is in with the headers; the probe does not wait for the body.
      {"/slowbody", true, "", false, -1},
      {"/badloc", false, kUrlFault, true, 1},
      {"/badpct", false, kUrlFault, true, 1},
      // The name's own query and fragment take effect as URL syntax.
      {"/s404/ok.json?q=", true, "", false, 1},
      {"/r/10/ok.json#", false, kTooMany, false, 10},
      {"127.0.0.1:" + s["port"], true, "", false, 1, true},
      {selfSigned, false, "SSL peer certificate or SSH remote key was not OK: ", true, 0, true},
      // Names that give no usable URL fail before any request.
      {"", false, kUrlFault + "URL \"https:///ok.json\": missing host", false, 0, true},
      {"/r/9", false, kUrlFault + "URL \"https:///r/9/ok.json\": missing host", false, 0, true},
      {":" + s["port"], false, kUrlFault + "URL \"https://:" + s["port"] + "/ok.json\": missing host", false,
       0, true},
      {"local host:" + s["port"], false, kUrlFault, true, 0, true},
      {"/a%zz", false, kUrlFault, true, 0},
      {"/a%4", false, kUrlFault, true, 0},
      {std::string("local\x01host:") + s["port"], false, kUrlFault, true, 0, true},
      {std::string("/a\x7f"), false, kUrlFault, true, 0},
      {"localhost:1", false, "Couldn't connect to server", true, 0, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.absolute ? c.name : local + c.name;
    SCOPED_TRACE("name: " + name);
    const std::string log = s["log.main"];
    const size_t before = Servers::lines(log).size();
    auto out = probeNow(name);
    ASSERT_TRUE(out.has_value()) << "the probe did not end";
    EXPECT_EQ(out->ok, c.ok) << out->error;
    if (c.ok) {
      EXPECT_EQ(out->error, "");
    } else if (c.prefix) {
      EXPECT_EQ(out->error.substr(0, c.error.size()), c.error) << out->error;
      EXPECT_GT(out->error.size(), c.error.size()) << "no detail after the prefix";
    } else {
      EXPECT_EQ(out->error, c.error);
    }
    if (c.requests >= 0) {
      EXPECT_EQ(loggedSince("main", before).size(), size_t(c.requests));
    }
  }
}

// A name, and each Location, is read by the same rules as the server URL: the
// host refuses what the server URL's host refuses, a control character fails
// the whole name, and elsewhere blanks are sent escaped. The name's path is
// asked for as written; a Location is resolved against its request's URL,
// which removes dot segments.
TEST_F(ProbeTest, NamesAndLocationsAreReadByTheUrlRules) {
  const std::string p = s["port"];
  struct NameCase {
    std::string name;
    std::vector<std::string> seen;  // request URIs, in order
    bool ok;
    std::string error = kUrlFault;  // the start of the error, on failure
  };
  const auto times = [](int n, const std::string& uri) { return std::vector<std::string>(n, uri); };
  std::vector<std::string> queryOnly = times(10, "/qloc/ok.json?n=1");
  queryOnly.front() = "/qloc/ok.json";
  const std::vector<NameCase> cases = {
      // Escapes of ASCII bytes in the host, in the name and in a Location.
      {"loc%61lhost:" + p, {}, false},
      {"127.0.0.%31:" + p, {}, false},
      {"localhost:" + p + "/pctloc", {"/pctloc/ok.json"}, false},
      {"localhost:" + p + "/pcthostloc", {"/pcthostloc/ok.json"}, false},
      // The server URL's bracket rule: only an IPv6 address goes in brackets.
      {"[127.0.0.1]:" + p, {}, false},
      // A control character anywhere; a NUL does not end the name early.
      {"localhost:" + p + std::string("\0junk", 5), {}, false},
      {"localhost:" + p + "/a\tb", {}, false},
      {"localhost:" + p + "?a\x1b", {}, false},
      {"localhost:" + p + "#a\x7f", {}, false},
      // Blanks outside the host, and bytes from 0x80 up, go escaped.
      {"localhost:" + p + "/a b", {"/a%20b/ok.json"}, true},
      {"localhost:" + p + "?a b", {"/?a%20b/ok.json"}, true},
      {"localhost:" + p + "#a b", {"/"}, true},
      {"localhost:" + p + "/\xc3\xa9", {"/%C3%A9/ok.json"}, true},
      {"localhost:" + p + "/blankloc", {"/blankloc/ok.json", "/a%20b/ok.json?c%20d"}, true},
      // Dot segments stay in the name's path, not in a resolved Location.
      {"localhost:" + p + "/a/../b", {"/a/../b/ok.json"}, true},
      {"localhost:" + p + "/./s404", {"/./s404/ok.json"}, true},
      {"localhost:" + p + "/x/../r/1", {"/x/../r/1/ok.json", "/r/0/ok.json"}, true},
      {"localhost:" + p + "/dotloc", {"/dotloc/ok.json", "/r/0/ok.json"}, true},
      // A Location of a fragment alone, "#f" or "#", asks for the same path
      // and query again, so a server that always answers so ends the chain.
      {"localhost:" + p + "/fragloc", times(10, "/fragloc/ok.json"), false, kTooMany},
      {"localhost:" + p + "/fragq?k=v", times(10, "/fragq?k=v/ok.json"), false, kTooMany},
      {"localhost:" + p + "/a/../fragloc", times(10, "/a/../fragloc/ok.json"), false, kTooMany},
      // A query alone keeps the path; a network-path reference the scheme.
      {"localhost:" + p + "/qloc", queryOnly, false, kTooMany},
      {"localhost:" + p + "/netloc", {"/netloc/ok.json", "/r/0/ok.json"}, true},
  };
  for (const NameCase& c : cases) {
    std::string shown;
    for (unsigned char ch : c.name)
      shown += ch < 0x20 || ch == 0x7f ? "\\x" + std::to_string(ch) : std::string(1, static_cast<char>(ch));
    SCOPED_TRACE("name: " + shown);
    const std::string log = s["log.main"];
    const size_t before = Servers::lines(log).size();
    auto out = probeNow(c.name);
    ASSERT_TRUE(out.has_value()) << "the probe did not end";
    EXPECT_EQ(out->ok, c.ok) << out->error;
    if (!c.ok) {
      EXPECT_EQ(out->error.substr(0, c.error.size()), c.error) << out->error;
    }
    std::vector<std::string> seen;
    for (const auto& line : loggedSince("main", before)) seen.push_back(fields(line).at(1));
    EXPECT_EQ(seen, c.seen);
  }
}

TEST_F(ProbeTest, RedirectToPlainHttpIsFollowed) {
  const size_t before = Servers::lines(s["log.http"]).size();
  auto out = probeNow(local + "/tohttp");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->ok) << out->error;
  auto seen = loggedSince("http", before);
  ASSERT_EQ(seen.size(), 1u);
  auto f = fields(seen[0]);
  EXPECT_EQ(f.at(1), "/ok.json");
  EXPECT_EQ(f.at(3), "HTTP/1.1");
}

TEST_F(ProbeTest, SpeaksHttp2WithItsUserAgentAndReusesTheConnection) {
  const size_t before = Servers::lines(s["log.main"]).size();
  for (int i = 0; i < 2; ++i) {
    auto out = probeNow(local);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->ok) << out->error;
  }
  auto seen = loggedSince("main", before);
  ASSERT_EQ(seen.size(), 2u);
  auto first = fields(seen[0]), second = fields(seen[1]);
  EXPECT_EQ(first.at(3), "HTTP/2.0");
  EXPECT_EQ(first.at(6), std::string("rescheck/") + build::version);
  EXPECT_EQ(first.at(4), second.at(4)) << "the second probe opened a new connection";
}

TEST_F(ProbeTest, ANeverAnsweredProbeHoldsUpNoOther) {
  auto hung = std::make_shared<std::optional<LookupOutcome>>();
  asio::co_spawn(loop(), probe(local + "/hang"), [hung](std::exception_ptr, LookupOutcome o) { *hung = o; });
  auto others = run([](std::string local) -> asio::awaitable<std::vector<LookupOutcome>> {
    // Give the stuck request time to be on its way first.
    asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
    co_await pause.async_wait(asio::use_awaitable);
    std::vector<LookupOutcome> out;
    for (const char* path : {"", "/s404", "/r/3"}) out.push_back(co_await probe(local + path));
    co_return out;
  }(local));
  ASSERT_TRUE(others.has_value()) << "probes waited for the one that gets no answer";
  for (const auto& o : *others) EXPECT_TRUE(o.ok) << o.error;
  EXPECT_FALSE(hung->has_value()) << "a request nobody answers ended: " << (*hung)->error;
}

TEST_F(ProbeTest, TwoHundredProbesAtOnceEachEndOnce) {
  constexpr size_t kProbes = 200;
  const std::vector<std::pair<std::string, bool>> kinds = {{local, true},
                                                           {local + "/s404", true},
                                                           {local + "/r/2", true},
                                                           {"localhost:" + s["self_signed_port"], false}};
  std::vector<std::string> names;
  for (size_t i = 0; i < kProbes; ++i) names.push_back(kinds[i % kinds.size()].first);
  auto ended = run(probeAll(names), 120s);
  ASSERT_TRUE(ended.has_value()) << "not every probe ended";
  for (size_t i = 0; i < kProbes; ++i) {
    EXPECT_EQ((*ended)[i].times, 1) << "probe " << i;
    EXPECT_EQ((*ended)[i].outcome.ok, kinds[i % kinds.size()].second)
        << i << ": " << (*ended)[i].outcome.error;
  }
}

// A TCP connection that never stands fails after 30 seconds; a TLS handshake
// that never ends fails 10 seconds after it began. Both run at once.
TEST_F(ProbeTest, ConnectionAndHandshakeHaveTheirOwnLimits) {
  struct Limit {
    std::string name;
    std::string error;
    std::chrono::seconds atLeast;
  };
  const std::vector<Limit> limits = {
      {"127.0.0.1:" + s["full_port"], "Timeout was reached: no connection within 30 seconds", 30s},
      {"127.0.0.1:" + s["silent_port"], "Timeout was reached: TLS handshake not finished within 10 seconds",
       10s},
  };
  std::vector<std::string> names;
  for (const auto& l : limits) names.push_back(l.name);
  auto ended = run(probeAll(names), 90s);
  ASSERT_TRUE(ended.has_value()) << "a probe outlived its connection limits";
  for (size_t i = 0; i < limits.size(); ++i) {
    SCOPED_TRACE(limits[i].name);
    EXPECT_FALSE((*ended)[i].outcome.ok);
    EXPECT_EQ((*ended)[i].outcome.error, limits[i].error);
    EXPECT_GE((*ended)[i].after, limits[i].atLeast);
  }
}

// Trust follows SSL_CERT_FILE, not a bundle built into the HTTPS library.
TEST_F(ProbeTest, TrustsWhatSslCertFileNames) {
  const std::string name = "localhost:" + s["self_signed_port"];
  {
    ScopedEnv trustSelfSigned("SSL_CERT_FILE", s["self_signed_cert"].c_str());
    auto out = probeNow(name);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->ok) << out->error;
  }
  // A new connection, as the trusted one above went back to the pool.
  auto out = probeNow("127.0.0.1:" + s["self_signed_port"]);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->ok);
}

// A TLS server on loopback with the test CA's certificate, over HTTP/1.1. It
// answers with a 200 whose body depends on the path, or not at all for
// "/hang/": "/stall/" sends ten of
// its thousand bytes and then nothing; "/stream/" sends a kilobyte every 10 ms
// for 30 seconds; "/big/" a megabyte at once; "/small/" two kilobytes; any
// other path nothing. It notes, for each connection, how many requests it
// carried and when the client closed it.
class NotingServer : public std::enable_shared_from_this<NotingServer> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int requests = 0;
    std::optional<Clock::time_point> closed;
  };

  NotingServer(asio::io_context& ctx, const std::string& cert, const std::string& key)
      : acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0}), closed_(ctx, Clock::time_point::max()) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, asio::ssl::context::pem);
  }

  void start() { asio::co_spawn(acceptor_.get_executor(), acceptAll(shared_from_this()), asio::detached); }
  void stop() { acceptor_.close(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  const std::vector<std::shared_ptr<Conn>>& conns() const { return conns_; }

  // When the client first closed a connection.
  asio::awaitable<Clock::time_point> firstClose() {
    auto self = shared_from_this();
    while (!closedAt()) {
      boost::system::error_code ec;
      co_await closed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return *closedAt();
  }

  // Once the client has closed `count` connections.
  asio::awaitable<bool> closedCount(size_t count) {
    auto self = shared_from_this();
    const auto closed = [&] {
      size_t n = 0;
      for (const auto& c : conns_) n += c->closed ? 1 : 0;
      return n;
    };
    while (closed() < count) {
      boost::system::error_code ec;
      co_await closed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return true;
  }

 private:
  std::optional<Clock::time_point> closedAt() const {
    for (const auto& c : conns_)
      if (c->closed) return c->closed;
    return std::nullopt;
  }

  static asio::awaitable<void> acceptAll(std::shared_ptr<NotingServer> s) {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await s->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      s->conns_.push_back(std::make_shared<Conn>());
      asio::co_spawn(s->acceptor_.get_executor(), serve(s, s->conns_.back(), std::move(socket)),
                     asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<NotingServer> s, std::shared_ptr<Conn> conn,
                                     asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), s->tls_);
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
    std::string in;
    const auto answer = [](size_t length, size_t sent) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
             std::string(sent, '{');
    };
    while (!ec) {
      const size_t n = co_await asio::async_read_until(tls, asio::dynamic_buffer(in), "\r\n\r\n",
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const std::string head = in.substr(0, n);
      in.erase(0, n);
      ++conn->requests;
      const auto has = [&](const char* path) { return head.starts_with(std::string("GET ") + path); };
      if (has("/hang/")) {  // no answer: the client either closes or waits for ever
        co_await asio::async_read_until(tls, asio::dynamic_buffer(in), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (has("/stall/")) {
        co_await asio::async_write(tls, asio::buffer(answer(1000, 10)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        // Nothing more: the client either closes or waits for ever.
        co_await asio::async_read_until(tls, asio::dynamic_buffer(in), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (has("/stream/")) {
        std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        co_await asio::async_write(tls, asio::buffer(chunked), asio::redirect_error(asio::use_awaitable, ec));
        const std::string chunk = "400\r\n" + std::string(1024, '{') + "\r\n";
        asio::steady_timer tick(tls.get_executor());
        for (int i = 0; i < 3000 && !ec; ++i) {
          co_await asio::async_write(tls, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          tick.expires_after(10ms);
          co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      const std::string whole = has("/big/")     ? answer(1 << 20, 1 << 20)
                                : has("/small/") ? answer(2048, 2048)
                                                 : answer(0, 0);
      co_await asio::async_write(tls, asio::buffer(whole), asio::redirect_error(asio::use_awaitable, ec));
    }
    conn->closed = Clock::now();
    s->closed_.cancel();
  }

  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer closed_;  // cancelled whenever a connection closes
  std::vector<std::shared_ptr<Conn>> conns_;
};

asio::awaitable<bool> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return true;
}

// Idle pooled connections are closed at the idle limit, though no probe comes
// after them. curl closes them only when it looks through its pool, which it
// does as a transfer starts, at most once a second, and finds a connection
// too old only once it has been idle for the whole limit; the client starts a
// transfer of its own for that. Each scenario is a client of its own, with a
// short limit, and a server that notes when each connection was closed; each
// connection is idle from the end of the last probe that used it.
TEST_F(ProbeTest, IdleConnectionsAreClosedAtTheIdleLimitWithNoFurtherProbe) {
  using Clock = NotingServer::Clock;
  constexpr auto kLimit = 2s;
  struct Step {
    int conn;  // 0: "localhost", 1: "127.0.0.1", a connection each
    std::chrono::milliseconds pauseAfter;
    bool hang = false;  // a probe that gets no answer, started and left
  };
  struct Expected {
    int requests;
    std::optional<std::chrono::milliseconds> lateBy;  // at most, after the limit; none: stays open
  };
  struct Scenario {
    std::string what;
    std::vector<Step> steps;
    std::vector<Expected> conns;  // in the order the server took them
  };
  const std::vector<Scenario> scenarios = {
      {"idle once", {{0, 0ms}}, {{1, 800ms}}},
      // Its idle time starts anew: the look at the pool due for its first idle
      // time must not be taken, as it would keep curl from looking again for a
      // second, just when the connection is due.
      {"reused after half a second", {{0, 500ms}, {0, 0ms}}, {{2, 800ms}}},
      // The look that closes the first connection keeps curl from looking again
      // for a second: the second one is looked at a second after that look, as
      // a look when it is due would do nothing and wait a second to try again.
      {"a second connection idle 0.8 s after the first", {{0, 800ms}, {1, 0ms}}, {{1, 800ms}, {1, 800ms}}},
      // A probe that starts makes curl look through its pool, unknown to the
      // client; the look that is due half a second later does nothing, and the
      // client tries again a second later. The probe that gets no answer holds
      // its connection, which makes no look of its own.
      {"a probe starting in the second before",
       {{0, 1500ms}, {1, 0ms, true}},
       {{1, 1500ms}, {1, std::nullopt}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    // Never freed, as in the client, and kept where the leak check sees them.
    static auto* clients = new std::vector<std::unique_ptr<HttpsProbe>>();
    auto* client = clients->emplace_back(new HttpsProbe(loop().get_executor(), ProbeSettings{kLimit})).get();
    auto server = std::make_shared<NotingServer>(loop(), s["cert_file"], s["key_file"]);
    server->start();
    const std::string port = std::to_string(server->port());
    const std::vector<std::string> names = {"localhost:" + port, "127.0.0.1:" + port};
    std::map<int, Clock::time_point> idleFrom;
    for (const Step& step : sc.steps) {
      if (step.hang) {
        asio::co_spawn(loop(), client->get(names.at(step.conn) + "/hang"), asio::detached);
        continue;
      }
      auto out = run(client->get(names.at(step.conn)));
      ASSERT_TRUE(out.has_value());
      ASSERT_TRUE(out->ok) << out->error;
      idleFrom[step.conn] = Clock::now();
      if (step.pauseAfter > 0ms) {
        ASSERT_TRUE(run(pause(step.pauseAfter)));
      }
    }
    size_t closing = 0;
    for (const Expected& e : sc.conns) closing += e.lateBy ? 1 : 0;
    const bool closed = run(server->closedCount(closing), 10s).has_value();
    server->stop();
    ASSERT_TRUE(closed) << "an idle connection is still open";
    ASSERT_EQ(server->conns().size(), sc.conns.size());
    for (size_t i = 0; i < sc.conns.size(); ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      const auto& conn = *server->conns()[i];
      EXPECT_EQ(conn.requests, sc.conns[i].requests);
      if (!sc.conns[i].lateBy) {
        EXPECT_FALSE(conn.closed) << "a connection waiting for its answer was closed";
        continue;
      }
      ASSERT_TRUE(conn.closed);
      const auto idle = *conn.closed - idleFrom.at(static_cast<int>(i));
      EXPECT_GE(idle, kLimit) << "closed before it had been idle for the limit";
      EXPECT_LE(idle, kLimit + *sc.conns[i].lateBy)
          << "closed " << std::chrono::duration_cast<std::chrono::milliseconds>(idle - kLimit).count()
          << " ms after the limit";
    }
  }
}

// The rest of a response is read only within a bound: a body that stalls,
// streams on or is large costs its connection, which the server sees closed
// soon after the answer; a small one is read to its end, and the connection
// serves the next probe.
TEST_F(ProbeTest, AnUnreadBodyIsReleasedAndASmallOneKeepsItsConnection) {
  struct BodyCase {
    std::string path;
    bool kept;  // the connection serves a second probe
  };
  const std::vector<BodyCase> cases = {
      {"/stall", false}, {"/stream", false}, {"/big", false}, {"/small", true}, {"", true}};
  static auto* client = new HttpsProbe(loop().get_executor());
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto server = std::make_shared<NotingServer>(loop(), s["cert_file"], s["key_file"]);
    server->start();
    const std::string name = "localhost:" + std::to_string(server->port()) + c.path;
    auto first = run(client->get(name), 10s);
    ASSERT_TRUE(first.has_value()) << "the probe waited for the body";
    EXPECT_TRUE(first->ok) << first->error;
    if (!c.kept) {
      // Well within the server's 30 seconds of streaming, and the stalled
      // body's for ever.
      EXPECT_TRUE(run(server->firstClose(), 10s).has_value()) << "the connection is still held";
    }
    auto second = run(client->get(name), 10s);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->ok) << second->error;
    EXPECT_EQ(server->conns().size(), c.kept ? 1u : 2u);
    server->stop();
  }
}

class ProbeProxyTest : public ProbeTest {
 protected:
  void SetUp() override {
    // scripts/install-deps.sh maps the host name to 127.0.0.1 when it
    // resolves to nothing; a test that cannot set up its conditions fails.
    if (!s.has("named_port"))
      FAIL() << "this machine's host name does not resolve to a loopback address; the proxy tests need one";
    named = s["host_name"] + ":" + s["named_port"];
    proxy = "http://127.0.0.1:" + s["proxy_port"];
  }
  std::string named, proxy;
};

TEST_F(ProbeProxyTest, GoesThroughTheHttpsProxyForAnOrdinaryName) {
  // The scheme of the proxy URL counts in any letter case: a scheme taken for
  // an unknown one fails the probe before anything is sent. The second probe
  // may go through the tunnel that the first one opened.
  for (const std::string& url : {proxy, "HTTP" + proxy.substr(4)}) {
    SCOPED_TRACE(url);
    ScopedEnv env("HTTPS_PROXY", url.c_str());
    auto out = probeNow(named);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->ok) << out->error;
  }
  std::string log;
  for (const auto& line : Servers::lines(s["proxy_log"])) log += line + "\n";
  EXPECT_NE(log.find("CONNECT " + named), std::string::npos) << log;
}

TEST_F(ProbeProxyTest, LocalhostAndNoProxyHostsGoDirect) {
  // A proxy nobody listens on would fail every request sent to it.
  ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:1");
  ScopedEnv noProxy("NO_PROXY", s["host_name"].c_str());
  for (const std::string& name : {local, "127.0.0.1:" + s["port"], named}) {
    auto out = probeNow(name);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->ok) << name << ": " << out->error;
  }
}

TEST_F(ProbeProxyTest, ProxyFaultsFailTheProbe) {
  struct ProxyCase {
    const char* value;
    std::string error;
    bool prefix;
  };
  const std::vector<ProxyCase> cases = {
      {"foo://user:secret@127.0.0.1:1", "proxy: unknown scheme: foo", false},
      {"Foo://user:secret@127.0.0.1:1", "proxy: unknown scheme: Foo", false},
      {"http://[bad", "proxy: cannot read the URL in HTTPS_PROXY", false},
      {"http://127.0.0.1:1", "Couldn't connect to server", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("HTTPS_PROXY", c.value);
    auto out = probeNow(named);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(c.prefix ? out->error.substr(0, c.error.size()) : out->error, c.error);
    EXPECT_EQ(out->error.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace rescheck
