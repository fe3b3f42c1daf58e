// Update numbers from the service's listing and archive names found in the
// local store. The input is the platform version, a newline, then the name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updates/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)updates::IsUpdateNoValid(input);
  const size_t newline = input.find('\n');
  if (newline == std::string::npos) return 0;
  const std::string plVersion = input.substr(0, newline);
  const std::string name = input.substr(newline + 1);
  std::string updateNo;
  if (updates::GetUpdateNoFromFile(name, plVersion, updateNo)) return 0;
  // The number read back is a valid one, the last element of the name.
  if (!updates::IsUpdateNoValid(updateNo) || !name.ends_with("-" + updateNo + ".zip")) std::abort();
  return 0;
}
