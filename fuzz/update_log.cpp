// An update log in <product>/updates/tev, which anyone with the product may write.
#include "updates/update_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  updates::UpdateLog log;
  log.Channel = "unchanged";
  const updates::UpdateLog before = log;
  // A failed decode leaves the record as it was.
  if (updates::DecodeUpdateLog(content, log) && !(log == before)) std::abort();
  (void)updates::LevelOfLogName(content);
  return 0;
}
