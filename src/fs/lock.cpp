#include "fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace fs {

LockResult LockForProcess(const std::string& path) {
  LockResult result;
  // A child process (diff3) must not inherit the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    result.Error = console::SystemError("open", path, errno);
    return result;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      char buf[32] = {};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      long pid = 0;
      if (n > 0) std::from_chars(buf, buf + n, pid);
      result.Holder = static_cast<pid_t>(pid);
    } else {
      result.Error = console::SystemError("lock", path, err);
    }
    ::close(fd);
    return result;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  result.Taken = true;  // fd deliberately left open: it holds the lock
  return result;
}

console::MaybeError ShareForProcess(const std::string& path, const std::function<void()>& ifAlone) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return console::SystemError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ifAlone();
  // From exclusive to shared, or waiting while another process clears up:
  // a sharer's clearing is short. Between the two locks another process may
  // clear up too, and finds nothing of this one's.
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return console::SystemError("lock", path, err);
  }
  return std::nullopt;  // fd deliberately left open: it holds the lock
}

}  // namespace fs
