#pragma once

// The member table of each envelope record: its JSON key and whether it is
// left out of the output when empty, for the JSON writer (json_writer.cpp) and
// reader (json_reader.cpp).
//
// The JSON reader and writer are our own: the envelope needs case-folded keys,
// merging of repeated keys, U+FFFD for bad UTF-8 and lone surrogates, HTML-safe
// escapes and exact int64 rules all at once, and no general library we could
// use does all of that. Each record gets one table of its members; the writer
// walks it in declaration order and the reader looks keys up in it.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "client/messages/messages.hpp"

namespace rescheck {

template <class Rec, class T>
struct Field {
  std::string_view key;
  T Rec::*member;
  bool omitEmpty;  // left out of the output when false, 0, "", absent or empty
};

template <class Rec, class T>
constexpr Field<Rec, T> keep(std::string_view key, T Rec::*member) {
  return {key, member, false};
}

template <class Rec, class T>
constexpr Field<Rec, T> omit(std::string_view key, T Rec::*member) {
  return {key, member, true};
}

template <class Rec>
struct Schema;

template <class Rec>
concept Record = requires {
  Schema<Rec>::fields;
};

template <>
struct Schema<ListRegionMsg> {
  static constexpr auto fields =
      std::tuple{omit("regions", &ListRegionMsg::Regions), omit("online", &ListRegionMsg::Online)};
};

template <>
struct Schema<Suite> {
  static constexpr auto fields = std::tuple{
      keep("id", &Suite::Id),
      keep("name", &Suite::Name),
      keep("description", &Suite::Description),
      keep("checks", &Suite::Checks),
      keep("no_region", &Suite::NoRegion),
  };
};

template <>
struct Schema<ListSuiteMsg> {
  static constexpr auto fields = std::tuple{omit("suites", &ListSuiteMsg::Suites)};
};

template <>
struct Schema<CheckInfoMsg> {
  static constexpr auto fields = std::tuple{
      omit("name", &CheckInfoMsg::Name),        omit("display", &CheckInfoMsg::Display),
      omit("desc", &CheckInfoMsg::Description), omit("cat", &CheckInfoMsg::Category),
      omit("score", &CheckInfoMsg::Score),      omit("meta", &CheckInfoMsg::Meta),
      omit("async", &CheckInfoMsg::Async),      omit("default", &CheckInfoMsg::Default),
  };
};

template <>
struct Schema<ListMsg> {
  static constexpr auto fields =
      std::tuple{omit("checks", &ListMsg::Checks), omit("info", &ListMsg::GetInfos),
                 omit("infos", &ListMsg::CheckInfos)};
};

template <>
struct Schema<CheckMsg> {
  static constexpr auto fields = std::tuple{keep("all", &CheckMsg::All)};
};

template <>
struct Schema<PrepareMsg> {
  static constexpr auto fields = std::tuple{
      keep("done", &PrepareMsg::Done),     keep("total", &PrepareMsg::Total),
      omit("err", &PrepareMsg::Err),       omit("id", &PrepareMsg::Id),
      omit("name", &PrepareMsg::Name),     omit("desc", &PrepareMsg::Description),
      omit("cat", &PrepareMsg::Category),  omit("score", &PrepareMsg::Score),
      omit("meta", &PrepareMsg::Meta),     omit("checks", &PrepareMsg::Checks),
      omit("region", &PrepareMsg::Region), omit("suite", &PrepareMsg::Suite),
  };
};

template <>
struct Schema<ProgressMsg> {
  static constexpr auto fields =
      std::tuple{keep("for", &ProgressMsg::For), keep("at", &ProgressMsg::At),
                 keep("fail", &ProgressMsg::Failure), keep("succ", &ProgressMsg::Success)};
};

template <>
struct Schema<CompleteMsg> {
  static constexpr auto fields = std::tuple{keep("id", &CompleteMsg::Id), keep("succ", &CompleteMsg::Success),
                                            omit("msg", &CompleteMsg::Message)};
};

template <>
struct Schema<RatingMsg> {
  static constexpr auto fields = std::tuple{keep("text", &RatingMsg::Text), keep("class", &RatingMsg::Class)};
};

template <>
struct Schema<NetworkMsg> {
  static constexpr auto fields =
      std::tuple{keep("port", &NetworkMsg::Port), keep("ipv", &NetworkMsg::IpVersion),
                 keep("proto", &NetworkMsg::Protocol), keep("id", &NetworkMsg::DnsId)};
};

template <>
struct Schema<WhoisMsg> {
  static constexpr auto fields =
      std::tuple{keep("rir", &WhoisMsg::Rir), keep("nn", &WhoisMsg::Netname), keep("ip", &WhoisMsg::Ip)};
};

template <>
struct Schema<LookupMsg> {
  static constexpr auto fields = std::tuple{keep("id", &LookupMsg::Id), keep("dn", &LookupMsg::Dn),
                                            keep("ok", &LookupMsg::Success), omit("err", &LookupMsg::Error)};
};

template <>
struct Schema<RrMsg> {
  static constexpr auto fields =
      std::tuple{keep("n", &RrMsg::Name), keep("t", &RrMsg::Rrtype), keep("c", &RrMsg::Class),
                 omit("l", &RrMsg::Ttl), omit("rdata", &RrMsg::Rdata)};
};

template <>
struct Schema<DnsMsg> {
  static constexpr auto fields = std::tuple{
      keep("cid", &DnsMsg::CheckId),     keep("unts", &DnsMsg::UnixNano),   keep("src", &DnsMsg::Source),
      keep("dst", &DnsMsg::Destination), keep("port", &DnsMsg::Port),       keep("proto", &DnsMsg::Protocol),
      keep("ipv", &DnsMsg::IpVersion),   keep("id", &DnsMsg::DnsId),        omit("qr", &DnsMsg::Qr),
      omit("op", &DnsMsg::Opcode),       omit("aa", &DnsMsg::Aa),           omit("tc", &DnsMsg::Tc),
      omit("rd", &DnsMsg::Rd),           omit("ra", &DnsMsg::Ra),           omit("z", &DnsMsg::Z),
      omit("ad", &DnsMsg::Ad),           omit("cd", &DnsMsg::Cd),           omit("do", &DnsMsg::Do),
      omit("rc", &DnsMsg::Rcode),        omit("q", &DnsMsg::Questions),     omit("ans", &DnsMsg::Answers),
      omit("ns", &DnsMsg::Authorities),  omit("add", &DnsMsg::Additionals),
  };
};

template <>
struct Schema<UserAgentMsg> {
  static constexpr auto fields = std::tuple{keep("text", &UserAgentMsg::Text)};
};

template <>
struct Schema<ClientMsg> {
  static constexpr auto fields = std::tuple{
      omit("list-region", &ClientMsg::ListRegion),
      omit("list-suite", &ClientMsg::ListSuite),
      omit("list", &ClientMsg::List),
      omit("check", &ClientMsg::Check),
      omit("prepare", &ClientMsg::Prepare),
      omit("progress", &ClientMsg::Progress),
      omit("complete", &ClientMsg::Complete),
      omit("rating", &ClientMsg::Rating),
      omit("network", &ClientMsg::Network),
      omit("whois", &ClientMsg::Whois),
      omit("lookup", &ClientMsg::Lookup),
      omit("dns", &ClientMsg::Dns),
      omit("ua", &ClientMsg::UserAgent),
  };
};

template <Record Rec>
constexpr auto keysOf() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Schema<Rec>::fields);
}

// The longest key the reader can recognise by its pattern in two words.
constexpr size_t kMaxPatternKey = 15;

// Keys are written without escapes, and a case-folded key is compared with the
// declared key as it stands; both need keys of lower-case ASCII letters, "-"
// and "_" only, since those are their own simple case folding. The reader
// also looks for them in the piece as they stand (see KeyPattern in
// json_reader.cpp), which needs them short.
constexpr bool isPlainLowerKey(std::string_view key) {
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
  }
  return !key.empty() && key.size() <= kMaxPatternKey;
}

template <Record... Recs>
constexpr bool allKeysPlain() {
  return ([] {
    for (auto key : keysOf<Recs>()) {
      if (!isPlainLowerKey(key)) return false;
    }
    return true;
  }() && ...);
}

static_assert(allKeysPlain<ClientMsg, ListRegionMsg, Suite, ListSuiteMsg, CheckInfoMsg, ListMsg, CheckMsg,
                           PrepareMsg, ProgressMsg, CompleteMsg, RatingMsg, NetworkMsg, WhoisMsg, LookupMsg,
                           RrMsg, DnsMsg, UserAgentMsg>());

}  // namespace rescheck
