#include "console/raw.h"

#include <unistd.h>

#include <cerrno>

namespace console {

void WriteErrRaw(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write to standard error is ignored
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace console
