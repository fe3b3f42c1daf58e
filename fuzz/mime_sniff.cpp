// The first bytes of a file an update carries, sniffed for its type.
#include "updates/mime_sniff.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view resource(reinterpret_cast<const char*>(data), size);
  // Bytes past the sniffed length never change the answer.
  const std::string type = updates::SniffContentType(resource);
  if (type.empty() || type != updates::SniffContentType(resource.substr(0, updates::sniffLength))) std::abort();
  return 0;
}
