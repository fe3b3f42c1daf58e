#include "console/bytes.h"

#include <cstdio>

namespace console {

namespace {

// printf's %.1f rounds the exact binary value, ties to even, which is the
// rounding the progress display has always shown.
std::string oneDecimal(double value, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%s", value, unit);
  return buf;
}

}  // namespace

std::string ConvertBytesToReadableFormat(int64_t bytes) {
  constexpr int64_t KiB = int64_t{1} << 10;
  constexpr int64_t MiB = int64_t{1} << 20;
  constexpr int64_t GiB = int64_t{1} << 30;
  // The value is computed in single precision on purpose: 1048575 bytes
  // shows as 1024.0KB, not 1023.999KB rounded some other way.
  const float count = static_cast<float>(bytes);
  if (bytes >= GiB) return oneDecimal(count * (1.0f / static_cast<float>(GiB)), "GB");
  if (bytes >= MiB) return oneDecimal(count * (1.0f / static_cast<float>(MiB)), "MB");
  if (bytes >= KiB) return oneDecimal(count * (1.0f / static_cast<float>(KiB)), "KB");
  if (bytes >= 1) return oneDecimal(count, "B");
  if (bytes == 0) return "0";
  return oneDecimal(count, "");
}

}  // namespace console
