#include "fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace fs {

namespace {

// The number at the start of the text, 0 when there is none.
long leadingNumber(std::string_view text, int base = 10) {
  long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, base);
  return value;
}

unsigned long long inodeOf(std::string_view text) {
  unsigned long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::optional<pid_t> LockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Lines such as "3: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a
  // waiter's line has "->" after the number.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, device;
    fields >> id >> kind;
    if (kind == "->" || kind != "FLOCK") continue;
    fields >> mode >> access >> pid >> device;
    if (access != "WRITE") continue;
    const size_t first = device.find(':');
    const size_t second = device.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view text(device);
    if (static_cast<unsigned>(leadingNumber(text.substr(0, first), 16)) != major(st.st_dev) ||
        static_cast<unsigned>(leadingNumber(text.substr(first + 1, second - first - 1), 16)) != minor(st.st_dev) ||
        inodeOf(text.substr(second + 1)) != st.st_ino) {
      continue;
    }
    std::ifstream file(path);
    std::string written;
    std::getline(file, written);
    const long holder = leadingNumber(written);
    return static_cast<pid_t>(holder > 0 ? holder : leadingNumber(pid));
  }
  return std::nullopt;
}

LockResult LockForProcess(const std::string& path) {
  LockResult result;
  // No program the tool starts may inherit the lock.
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
