// config.yaml as the administrator may have edited it: parsed, then checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  config::InPlaceConfig record;
  if (config::ParseInPlaceConfig(std::string(reinterpret_cast<const char*>(data), size), record)) return 0;
  (void)record.Problem();
  return 0;
}
