// conflicts.yaml, which the administrator edits between a run and --continue.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "product/conflicts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, product::patchFile> entries;
  if (product::ParseConflicts(std::string(reinterpret_cast<const char*>(data), size), entries)) return 0;
  // --continue copies each resolved file onto the path before ".final".
  for (const auto& [name, entry] : entries) {
    if (!entry.FinalFile.ends_with(product::finalSuffix) || product::ResolvedTarget(entry.FinalFile).empty()) {
      std::abort();
    }
  }
  return 0;
}
