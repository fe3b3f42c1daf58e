#include "fs/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/fd.h"
#include "fs/md5.h"

namespace fs {

namespace {

constexpr size_t bufferSize = size_t{1} << 20;

UniqueFd openForCompare(const std::string& path, struct stat& st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) DigestFailed(path, console::SystemError("open", path, errno));
  if (::fstat(fd.Get(), &st) != 0) DigestFailed(path, console::SystemError("stat", path, errno));
  (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// Fills the buffer unless the file ends first; returns how much was read.
size_t readFull(int fd, char* buffer, size_t size, const std::string& path) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(fd, buffer + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      DigestFailed(path, console::SystemError("read", path, errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

}  // namespace

bool IsSameContent(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  UniqueFd fa = openForCompare(first, a);
  UniqueFd fb = openForCompare(second, b);
  // Only regular files have a size that speaks for their content.
  if (S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size != b.st_size) return false;

  // One merge compares thousands of files on the main thread: keep the two
  // buffers rather than paging in fresh ones for every file.
  static std::vector<char> bufferA(bufferSize);
  static std::vector<char> bufferB(bufferSize);
  for (;;) {
    size_t na = readFull(fa.Get(), bufferA.data(), bufferSize, first);
    size_t nb = readFull(fb.Get(), bufferB.data(), bufferSize, second);
    if (na != nb || std::memcmp(bufferA.data(), bufferB.data(), na) != 0) return false;
    if (na < bufferSize) return true;
  }
}

}  // namespace fs
