// Reading speed of the envelope reader against Boost.JSON's parser, measured
// on the same pieces in the same run. The pieces imitate what a check server
// sends during a run: mostly DNS reports with their records and lookup
// requests, then progress and completion reports, a few preparation reports,
// network, registry and user-agent facts, and ratings.
//
// Usage: json_bench [megabytes=100] [rounds=5]

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/messages/json_reader.hpp"
#include "client/messages/json_writer.hpp"
#include "client/messages/messages.hpp"

namespace {

using namespace rescheck;

// Produces a random stream of client envelopes from a fixed seed, so one seed always yields the
// same sequence; each call to next fills exactly one member of the envelope.
class ServerTraffic {
 public:
  explicit ServerTraffic(uint64_t seed) : rng_(seed) {}

  ClientMsg next() {
    // The roll runs from 0 to 99 and sets the mix: 0–39 DNS (40%), 40–64 lookup (25%), 65–79
    // progress (15%), 80–89 completion (10%), 90–94 preparation (5%), 95–96 network, 97 registry,
    // 98 user agent, 99 rating; a roll of 96, for example, gives a network fact.
    const int roll = below(100);
    ClientMsg m;
    if (roll < 40) {
      m.Dns = dns();
    } else if (roll < 65) {
      // The counter is pre-incremented and lives across calls, so lookup IDs run "1", "2", "3" and
      // so on, with no repeats within one generator.
      m.Lookup = LookupMsg{.Id = std::to_string(++lookups_), .Dn = name()};
    } else if (roll < 80) {
      m.Progress = ProgressMsg{.For = check(), .At = below(200), .Failure = below(5), .Success = below(200)};
    } else if (roll < 90) {
      // Success is false for one roll in four; the message text is empty except when below(3)
      // yields 0, one time in three.
      m.Complete =
          CompleteMsg{.Id = check(), .Success = below(4) != 0, .Message = below(3) ? "" : sentence()};
    } else if (roll < 95) {
      m.Prepare = PrepareMsg{.Done = true,
                             .Total = 40,
                             .Id = check(),
                             .Name = "Check " + check(),
                             .Description = sentence(),
                             .Category = pick({"transport", "features", "security", "privacy"}),
                             .Score = below(10),
                             .Meta = below(5) == 0};
    } else if (roll < 97) {
      m.Network =
          NetworkMsg{.Port = 53, .IpVersion = below(2) ? 4 : 6, .Protocol = "udp", .DnsId = below(65536)};
    } else if (roll < 98) {
      m.Whois =
          WhoisMsg{.Rir = pick({"RIPE", "ARIN", "APNIC"}), .Netname = "EXAMPLE-NET-" + hex(4), .Ip = ipv4()};
    } else if (roll < 99) {
      m.UserAgent =
          UserAgentMsg{.Text = "Mozilla/5.0 (X11; Linux x86_64) resolver-probe/" + std::to_string(below(9))};
    } else {
      m.Rating = RatingMsg{.Text = sentence(), .Class = pick({"A", "B", "C", "F"})};
    }
    return m;
  }

 private:
  // Draws uniformly from 0 to n-1 inclusive, so n must be at least 1; below(16), for example,
  // gives 0 to 15.
  int64_t below(int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng_); }

  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + below(static_cast<int64_t>(options.size())));
  }

  std::string hex(int digits) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    // below(16) indexes only the sixteen digits, never the array's terminating null.
    for (int i = 0; i < digits; ++i) s += kHex[below(16)];
    return s;
  }

  std::string check() { return pick({"trans_tcp", "feat_qnmini", "sec_dnssec", "priv_ecs", "trans_edns"}); }
  std::string name() { return hex(12) + "." + check() + ".probe.example.net."; }
  std::string ipv4() { return "192.0." + std::to_string(below(256)) + "." + std::to_string(below(256)); }
  std::string sentence() {
    static const char* kWords[] = {"the",        "resolver", "answered",  "query", "over",
                                   "TCP",        "with",     "minimised", "names", "validated",
                                   "signatures", "<fine>",   "&",         "ok"};
    std::string s;
    // The count starts at 4 plus 0 to 9, so a sentence has 4 to 13 words, separated by single
    // spaces.
    for (int64_t n = 4 + below(10); n > 0; --n) {
      if (!s.empty()) s += ' ';
      // The bound of 14 matches the word table's 14 entries.
      s += kWords[below(14)];
    }
    return s;
  }

  // Cases 3 and 4 both fall to the default, so A records make up two draws in five and the other
  // types one each; every path returns an engaged optional.
  std::optional<RrMsg> record(const std::string& owner) {
    switch (below(5)) {
      case 0:
        return RrMsg{.Name = owner,
                     .Rrtype = "AAAA",
                     .Class = "IN",
                     .Ttl = below(86400),
                     .Rdata = "2001:db8::" + hex(4)};
      case 1:
        return RrMsg{.Name = owner, .Rrtype = "CNAME", .Class = "IN", .Ttl = below(86400), .Rdata = name()};
      case 2:
        return RrMsg{.Name = "probe.example.net.",
                     .Rrtype = "RRSIG",
                     .Class = "IN",
                     .Ttl = 3600,
                     .Rdata = "A 13 3 3600 20300101000000 20240101000000 12345 example.net. " + hex(86)};
      default:
        return RrMsg{.Name = owner, .Rrtype = "A", .Class = "IN", .Ttl = below(86400), .Rdata = ipv4()};
    }
  }

  RrList section(const std::string& owner, int64_t most) {
    // The count runs from 0 to most inclusive, e.g. 0 to 6 answers; a zero count leaves the
    // section absent rather than present and empty.
    const int64_t n = below(most + 1);
    if (n == 0) return std::nullopt;
    // Constructs the optional already holding an empty vector, so push_back through it is valid.
    RrList list{std::in_place};
    for (int64_t i = 0; i < n; ++i) list->push_back(record(owner));
    return list;
  }

  DnsMsg dns() {
    const std::string owner = name();
    // About half the messages are responses; the AA, RA and AD flags can only be set on a
    // response, with AD set on one response in three.
    const bool response = below(2) != 0;
    DnsMsg d{
        .CheckId = check(),
        .UnixNano = 1700000000000000000 + below(1000000000000000),
        .Source = ipv4(),
        .Destination = ipv4(),
        .Port = 53,
        .Protocol = below(4) ? "udp" : "tcp",
        .IpVersion = 4,
        .DnsId = below(65536),
        .Qr = response,
        .Opcode = "QUERY",
        .Aa = response && below(2),
        .Rd = true,
        .Ra = response,
        .Ad = response && below(3) == 0,
        .Do = below(2) != 0,
        .Rcode = "NOERROR",
        .Questions = std::vector<std::optional<RrMsg>>{RrMsg{.Name = owner, .Rrtype = "A", .Class = "IN"}}};
    // Queries carry only their question; only responses get answer, authority and additional
    // sections.
    if (response) {
      d.Answers = section(owner, 6);
      d.Authorities = section(owner, 3);
      d.Additionals = section(owner, 4);
    }
    return d;
  }

  // Seeded in the constructor; main passes 42, so every run times the same pieces.
  std::mt19937_64 rng_;
  int64_t lookups_ = 0;
};

using Clock = std::chrono::steady_clock;

// Runs parse over every piece, rounds times, and returns the fastest round in seconds; with rounds
// of zero or less it returns 1e30. Each parse result is added to check, which main prints.
template <class Parse>
double bestSeconds(const std::vector<std::string>& pieces, int rounds, Parse parse, size_t& check) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (const auto& piece : pieces) check += parse(piece);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  ServerTraffic traffic(42);
  std::vector<std::string> pieces;
  size_t bytes = 0;
  // Pieces are added until the total reaches the requested size, so the last one may carry it
  // slightly past.
  while (bytes < megabytes * 1e6) {
    pieces.push_back(encode(traffic.next()));
    bytes += pieces.back().size();
  }
  std::printf("%zu pieces, %.1f MB, %.0f bytes per piece on average\n", pieces.size(), bytes / 1e6,
              static_cast<double>(bytes) / static_cast<double>(pieces.size()));

  size_t check = 0;
  const double ours = bestSeconds(
      pieces, rounds,
      [](const std::string& piece) -> size_t {
        ClientMsg msg;
        // A truthy result from decode means failure; the run stops, so no timing includes a piece
        // the reader refused.
        if (decode(piece, msg)) {
          std::fprintf(stderr, "a generated piece failed to decode: %s\n", piece.c_str());
          std::exit(1);
        }
        // Counting DNS pieces makes the checksum end at 2 × rounds × the number of DNS pieces when
        // both readers agree, e.g. 2 × 5 × 40 = 400.
        return msg.Dns ? 1 : 0;
      },
      check);
  const double boost = bestSeconds(
      pieces, rounds,
      [](const std::string& piece) -> size_t {
        boost::json::error_code ec;
        const boost::json::value value = boost::json::parse(piece, ec);
        if (ec) {
          std::fprintf(stderr, "Boost.JSON refused a generated piece: %s\n", piece.c_str());
          std::exit(1);
        }
        // Every generated piece is a JSON object, so as_object applies; the check mirrors the
        // other reader's DNS count.
        return value.as_object().contains("dns") ? 1 : 0;
      },
      check);

  // Rates use the best round: 100 MB read in 0.5 s gives 200 MB/s.
  const double oursRate = bytes / 1e6 / ours;
  const double boostRate = bytes / 1e6 / boost;
  std::printf("envelope reader:       %8.1f MB/s\n", oursRate);
  std::printf("boost::json::parse:    %8.1f MB/s\n", boostRate);
  // For example, 140 MB/s against 200 MB/s prints 0.70, which just meets the printed target.
  std::printf("ratio (ours / Boost):  %8.2f   (target >= 0.70)\n", oursRate / boostRate);
  std::printf("(best of %d rounds; checksum %zu)\n", rounds, check);
  return 0;
}
