// The Content-Disposition header of the PDF summary's answer.
#include "service/content_disposition.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parameters = service::ParseContentDisposition(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, value] : parameters) {
    // Aborts on an empty name or one holding an ASCII capital, so a parameter sent as FileName
    // must not keep its capitals; values go unchecked.
    if (name.empty()) std::abort();
    for (const char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
