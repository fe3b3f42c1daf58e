#include "fs/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/digest.h"
#include "fs/fd.h"

namespace fs {

namespace {

// Below this the read-ahead the kernel does anyway covers the file; the
// advice would only cost a call.
constexpr off_t adviseFrom = off_t{1} << 20;

void adviseSequential(int fd, const struct stat& st) {
  if (st.st_size >= adviseFrom) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

UniqueFd openForCompare(const std::string& path, struct stat& st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) DigestFailedAndExit(path, console::SystemError("open", path, errno));
  if (::fstat(fd.Get(), &st) != 0) DigestFailedAndExit(path, console::SystemError("stat", path, errno));
  adviseSequential(fd.Get(), st);
  return fd;
}

// Fills the buffer unless the file ends first; returns how much was read,
// or -1 with errno set.
ssize_t readFull(int fd, char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(fd, buffer + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(filled);
}

enum class Outcome { Same, Different, FirstFailed, SecondFailed };

// Reads both open files side by side. Two regular files of the same size
// are read up to that size and no further, which saves each file the read
// that only finds its end.
Outcome compareOpen(int fa, const struct stat& a, int fb, const struct stat& b, ContentBuffers& buffers) {
  const bool sized = S_ISREG(a.st_mode) && S_ISREG(b.st_mode);
  if (sized && a.st_size != b.st_size) return Outcome::Different;
  // One file under two names (the pristine copies share the files an update
  // left alone) holds what it holds.
  if (sized && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return Outcome::Same;
  off_t remaining = a.st_size;
  for (;;) {
    const size_t want =
        sized ? static_cast<size_t>(std::min<off_t>(remaining, ContentBuffers::Size)) : ContentBuffers::Size;
    if (want == 0) return Outcome::Same;
    const ssize_t na = readFull(fa, buffers.First.data(), want);
    if (na < 0) return Outcome::FirstFailed;
    const ssize_t nb = readFull(fb, buffers.Second.data(), want);
    if (nb < 0) return Outcome::SecondFailed;
    if (na != nb || std::memcmp(buffers.First.data(), buffers.Second.data(), static_cast<size_t>(na)) != 0) {
      return Outcome::Different;
    }
    if (static_cast<size_t>(na) < want) return Outcome::Same;
    remaining -= na;
  }
}

UniqueFd openRegularAt(int folder, const std::string& name, struct stat& st) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return fd;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  adviseSequential(fd.Get(), st);
  return fd;
}

}  // namespace

ContentBuffers::ContentBuffers() : First(Size), Second(Size) {}

bool IsSameContentOrExit(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  UniqueFd fa = openForCompare(first, a);
  UniqueFd fb = openForCompare(second, b);
  // One merge compares thousands of files on the main thread: keep the two
  // buffers rather than paging in fresh ones for every file.
  static ContentBuffers buffers;
  switch (compareOpen(fa.Get(), a, fb.Get(), b, buffers)) {
    case Outcome::Same:
      return true;
    case Outcome::Different:
      return false;
    case Outcome::FirstFailed:
      DigestFailedAndExit(first, console::SystemError("read", first, errno));
    case Outcome::SecondFailed:
      DigestFailedAndExit(second, console::SystemError("read", second, errno));
  }
  return false;
}

Sameness CompareRegularFilesAt(int firstFolder, const std::string& first, int secondFolder, const std::string& second,
                               ContentBuffers& buffers) {
  struct stat a {};
  struct stat b {};
  UniqueFd fa = openRegularAt(firstFolder, first, a);
  if (!fa.Valid()) return Sameness::Unsure;
  UniqueFd fb = openRegularAt(secondFolder, second, b);
  if (!fb.Valid()) return Sameness::Unsure;
  switch (compareOpen(fa.Get(), a, fb.Get(), b, buffers)) {
    case Outcome::Same:
      return Sameness::Same;
    case Outcome::Different:
      return Sameness::Different;
    default:
      return Sameness::Unsure;
  }
}

}  // namespace fs
