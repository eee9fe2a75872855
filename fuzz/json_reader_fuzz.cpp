// Decodes arbitrary bytes as one piece. Decoding at steering depth must agree
// with a full decode on whether the piece decodes and on what the reader task
// acts on. Whatever decodes must encode to one line that decodes again, and
// from then on writing and reading must agree exactly.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/messages/json_reader.hpp"
#include "client/messages/json_writer.hpp"
#include "client/messages/messages.hpp"
#include "tests/unit/messages_steering.hpp"

namespace {

[[noreturn]] void mismatch(const char* what, const std::string& json) {
  std::fprintf(stderr, "%s\n%s\n", what, json.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rescheck::ClientMsg;
  using rescheck::DecodeDepth;
  const std::string_view piece(reinterpret_cast<const char*>(data), size);
  ClientMsg first;
  const bool failed = rescheck::decode(piece, first).has_value();
  ClientMsg steered;
  const bool steeringFailed = rescheck::decode(piece, steered, DecodeDepth::steering).has_value();
  if (steeringFailed != failed)
    mismatch(failed ? "decodes only at steering depth" : "fails only at steering depth", std::string(piece));
  if (failed) return 0;
  if (!(steered == rescheck::steeringPart(first)))
    mismatch("steering depth differs from a full decode",
             rescheck::encode(first) + "\n" + rescheck::encode(steered));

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
