#pragma once

#include <cstdint>
#include <string>

namespace console {

// A short text for a byte count, as the download progress shows it:
// "1.5KB", "117.7MB", "0" for nothing, and a negative count without unit.
std::string ConvertBytesToReadableFormat(int64_t bytes);

}  // namespace console
