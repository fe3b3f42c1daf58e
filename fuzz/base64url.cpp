// Unpadded base64url: any bytes survive a round trip, and what decodes
// re-encodes to a text of the same length (the decoder does not insist that
// the unused low bits of the last character are zero, so not to the same text).
#include "service/base64url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void requireRoundTrip(std::string_view bytes) {
  std::string back;
  if (service::DecodeBase64URL(service::EncodeBase64URL(bytes), back) || back != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  requireRoundTrip(input);
  std::string decoded;
  if (service::DecodeBase64URL(input, decoded)) return 0;
  if (service::EncodeBase64URL(decoded).size() != input.size()) std::abort();
  requireRoundTrip(decoded);
  return 0;
}
