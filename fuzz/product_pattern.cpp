// The product pattern from updates/product.txt and the version in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "product/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const product::ProductPatternInfo info = product::ExtractProductInfo(text);
  // A version split off is one the version reader takes back.
  if (!info.Version.empty() && product::GetProductVersionParts(info.Version).Error) std::abort();
  (void)product::GetProductVersionParts(text);
  return 0;
}
