/*
 * Closes or replaces an owned descriptor, and writes a whole buffer in as many calls as that
 * takes.
 */
#include "fs/fd.h"

#include <unistd.h>

#include <cerrno>

namespace fs {

int UniqueFd::Reset(int fd) {
  int result = 0;
  if (fd_ >= 0) result = ::close(fd_);
  fd_ = fd;
  return result;
}

console::MaybeError WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return console::SystemError("write", name, errno);
    }
    // Of 10 bytes with 4 written, 6 remain for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace fs
