#pragma once

// The envelopes exchanged with the check server. Their JSON form is written by
// json_writer.hpp and read by json_reader.hpp.
//
// Texts, integers and flags have no absent state: a member the JSON lacks is
// "", 0 or false. Records and lists do: an absent record differs from a present
// empty one (each catalogue request is exactly such an empty record), and an
// absent list from an empty one, so they are held in std::optional.
//
// Every member has an initializer, so that a record can be built with
// designated initializers that name only what is set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rescheck {

using TextList = std::optional<std::vector<std::string>>;

struct ListRegionMsg {
  TextList Regions{};
  TextList Online{};
  bool operator==(const ListRegionMsg&) const = default;
};

struct Suite {
  std::string Id{};
  std::string Name{};
  std::string Description{};
  TextList Checks{};
  bool NoRegion = false;
  bool operator==(const Suite&) const = default;
};

struct ListSuiteMsg {
  std::optional<std::vector<Suite>> Suites{};
  bool operator==(const ListSuiteMsg&) const = default;
};

struct CheckInfoMsg {
  std::string Name{};
  std::string Display{};
  std::string Description{};
  std::string Category{};
  int64_t Score = 0;
  bool Meta = false;
  bool Async = false;
  bool Default = false;
  bool operator==(const CheckInfoMsg&) const = default;
};

struct ListMsg {
  TextList Checks{};
  bool GetInfos = false;
  std::optional<std::vector<CheckInfoMsg>> CheckInfos{};
  bool operator==(const ListMsg&) const = default;
};

struct CheckMsg {
  bool All = false;
  bool operator==(const CheckMsg&) const = default;
};

struct PrepareMsg {
  bool Done = false;
  int64_t Total = 0;
  std::string Err{};
  std::string Id{};
  std::string Name{};
  std::string Description{};
  std::string Category{};
  int64_t Score = 0;
  bool Meta = false;
  TextList Checks{};
  std::string Region{};
  std::string Suite{};
  bool operator==(const PrepareMsg&) const = default;
};

struct ProgressMsg {
  std::string For{};
  int64_t At = 0;
  int64_t Failure = 0;
  int64_t Success = 0;
  bool operator==(const ProgressMsg&) const = default;
};

struct CompleteMsg {
  std::string Id{};
  bool Success = false;
  std::string Message{};
  bool operator==(const CompleteMsg&) const = default;
};

struct RatingMsg {
  std::string Text{};
  std::string Class{};
  bool operator==(const RatingMsg&) const = default;
};

struct NetworkMsg {
  int64_t Port = 0;
  int64_t IpVersion = 0;
  std::string Protocol{};
  int64_t DnsId = 0;
  bool operator==(const NetworkMsg&) const = default;
};

struct WhoisMsg {
  std::string Rir{};
  std::string Netname{};
  std::string Ip{};
  bool operator==(const WhoisMsg&) const = default;
};

struct LookupMsg {
  std::string Id{};
  std::string Dn{};
  bool Success = false;
  std::string Error{};
  bool operator==(const LookupMsg&) const = default;
};

struct RrMsg {
  std::string Name{};
  std::string Rrtype{};
  std::string Class{};
  int64_t Ttl = 0;
  std::string Rdata{};
  bool operator==(const RrMsg&) const = default;
};

// A section of a reported DNS message; the server may send null in place of a record.
using RrList = std::optional<std::vector<std::optional<RrMsg>>>;

struct DnsMsg {
  std::string CheckId{};
  int64_t UnixNano = 0;
  std::string Source{};
  std::string Destination{};
  int64_t Port = 0;
  std::string Protocol{};
  int64_t IpVersion = 0;
  int64_t DnsId = 0;
  bool Qr = false;
  std::string Opcode{};
  bool Aa = false;
  bool Tc = false;
  bool Rd = false;
  bool Ra = false;
  bool Z = false;
  bool Ad = false;
  bool Cd = false;
  bool Do = false;
  std::string Rcode{};
  RrList Questions{};
  RrList Answers{};
  RrList Authorities{};
  RrList Additionals{};
  bool operator==(const DnsMsg&) const = default;
};

struct UserAgentMsg {
  std::string Text{};
  bool operator==(const UserAgentMsg&) const = default;
};

// The envelope: one JSON object, each member carrying one kind of message.
struct ClientMsg {
  std::optional<ListRegionMsg> ListRegion{};
  std::optional<ListSuiteMsg> ListSuite{};
  std::optional<ListMsg> List{};
  std::optional<CheckMsg> Check{};
  std::optional<PrepareMsg> Prepare{};
  std::optional<ProgressMsg> Progress{};
  std::optional<CompleteMsg> Complete{};
  std::optional<RatingMsg> Rating{};
  std::optional<NetworkMsg> Network{};
  std::optional<WhoisMsg> Whois{};
  std::optional<LookupMsg> Lookup{};
  std::optional<DnsMsg> Dns{};
  std::optional<UserAgentMsg> UserAgent{};
  bool operator==(const ClientMsg&) const = default;
};

// Cuts a received message at every line feed. Every piece counts, empty ones
// too: n line feeds give n+1 pieces, and "" gives one empty piece. The views
// point into `message`.
std::vector<std::string_view> splitPieces(std::string_view message);

}  // namespace rescheck
