#include "fs/fd.h"

#include <unistd.h>

namespace fs {

int UniqueFd::Reset(int fd) {
  int result = 0;
  if (fd_ >= 0) result = ::close(fd_);
  fd_ = fd;
  return result;
}

}  // namespace fs
