#pragma once

// DNS messages for the direct resolver query: names in presentation form, the
// query in wire form, replies parsed (by ldns) and the readable text form.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ldns_struct_pkt;

namespace rescheck::dnswire {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeOpt = 41;
inline constexpr uint16_t kTypeTsig = 250;
inline constexpr size_t kHeaderSize = 12;

// A value or the text of why there is none.
template <class T>
struct Parsed {
  T value{};
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
  static Parsed failure(std::string text) { return {T{}, std::move(text)}; }
};

// Appends a "." unless the name already ends in a dot that no backslash
// escapes; the empty name becomes the root.
std::string fullyQualified(std::string_view name);

// The wire form (length-prefixed labels, then the zero octet) of a fully
// qualified name in RFC 1035 presentation form.
Parsed<std::vector<uint8_t>> nameToWire(std::string_view name);

struct Query {
  uint16_t id = 0;
  uint16_t qtype = kTypeA;
  std::string name;  // fully qualified, presentation form
};

// The query as it goes out: RD set, one question of class IN, nothing else.
Parsed<std::vector<uint8_t>> encodeQuery(const Query& query);

// The text form of a query, as the log shows it.
std::string queryText(const Query& query);

struct PacketDeleter {
  void operator()(ldns_struct_pkt* pkt) const;
};

// A parsed reply; owns the ldns packet.
class Reply {
 public:
  Reply() = default;
  explicit Reply(ldns_struct_pkt* pkt) : pkt_(pkt) {}

  uint16_t id() const;
  // The type of the first record of the answer section, if there is one.
  std::optional<uint16_t> firstAnswerType() const;
  std::string text() const;

 private:
  std::unique_ptr<ldns_struct_pkt, PacketDeleter> pkt_;
};

// Parses one received datagram (already cut to the receive buffer).
Parsed<Reply> parseReply(std::span<const uint8_t> datagram);

}  // namespace rescheck::dnswire
