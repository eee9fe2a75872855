// DNS messages on arbitrary bytes, twice over. As a received datagram: a
// parse that succeeds must report the ID the datagram carries, and its text
// form must hold whole lines. As a name: making it fully qualified appends at
// most one dot, the wire form (when there is one) is well made, and a query
// built from it reads back, as a message, with its ID, one question and no
// answer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/lookups/dnswire.hpp"

namespace {

namespace dnswire = rescheck::dnswire;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

uint16_t idOf(std::span<const uint8_t> wire) {
  return static_cast<uint16_t>(wire[0] << 8 | wire[1]);
}

void asDatagram(std::span<const uint8_t> datagram) {
  auto reply = dnswire::parseReply(datagram);
  if (!reply.ok()) return;
  if (datagram.size() < dnswire::kHeaderSize) broken("a datagram shorter than a header parsed");
  if (reply.value.id() != idOf(datagram)) broken("the parsed ID is not the datagram's");
  (void)reply.value.firstAnswerType();
  const std::string text = reply.value.text();
  if (text.empty() || text.back() != '\n') broken("the text form does not end a line");
}

void asName(std::string_view name) {
  const std::string fq = dnswire::fullyQualified(name);
  if (fq != name && fq != std::string(name) + ".") broken("qualifying did more than append a dot");
  if (fq.empty() || fq.back() != '.') broken("a qualified name that does not end in a dot");

  const auto wire = dnswire::nameToWire(fq);
  if (!wire.ok()) {
    if (wire.error.empty()) broken("a refused name without a reason");
    return;
  }
  // Labels of 1 to 63 octets, then the zero octet, and nothing after it.
  const std::vector<uint8_t>& w = wire.value;
  size_t pos = 0;
  while (pos < w.size() && w[pos] != 0) {
    if (w[pos] > 63) broken("a label longer than 63 octets");
    pos += w[pos] + 1u;
  }
  if (pos + 1 != w.size()) broken("the wire form does not end with its root label");

  const dnswire::Query query{0xbeef, dnswire::kTypeAaaa, fq};
  (void)dnswire::queryText(query);
  const auto packet = dnswire::encodeQuery(query);
  if (!packet.ok()) broken("a name with a wire form makes no query");
  if (packet.value.size() != dnswire::kHeaderSize + w.size() + 4) broken("the query has a stray octet");
  // Names over 255 octets go out, but the message library refuses to read them.
  if (w.size() > 255) return;
  auto back = dnswire::parseReply(packet.value);
  if (!back.ok()) broken("our own query does not parse");
  if (back.value.id() != 0xbeef) broken("our own query lost its ID");
  if (back.value.firstAnswerType()) broken("our own query grew an answer");
  if (back.value.text().find("QUESTION SECTION") == std::string::npos)
    broken("our own query lost its question");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asDatagram(std::span<const uint8_t>(data, size));
  asName(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
