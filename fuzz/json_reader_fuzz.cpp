// Decodes arbitrary bytes as one piece. Whatever decodes must encode to one
// line that decodes again, and from then on writing and reading must agree
// exactly.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/messages.hpp"

namespace {

[[noreturn]] void mismatch(const char* what, const std::string& json) {
  std::fprintf(stderr, "%s\n%s\n", what, json.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rescheck::ClientMsg;
  const std::string_view piece(reinterpret_cast<const char*>(data), size);
  ClientMsg first;
  if (rescheck::decode(piece, first)) return 0;

  const std::string json = rescheck::encode(first);
  if (json.find('\n') != std::string::npos) mismatch("encoding holds a line feed", json);
  ClientMsg second;
  if (auto error = rescheck::decode(json, second))
    mismatch(("re-encoding does not decode: " + *error).c_str(), json);

  // The first decode may hold empty lists that the writer leaves out, so the
  // comparison starts from the second one, which came from an encoding.
  const std::string again = rescheck::encode(second);
  if (again != json) mismatch("re-encoding is not stable", json + "\n" + again);
  ClientMsg third;
  if (rescheck::decode(again, third) || !(third == second))
    mismatch("decode(encode(x)) differs from x", again);
  return 0;
}
