/*
 * Gives tests predictable bytes and sorted listings to compare, and sets up awkward file
 * conditions: a socket file, an overlong path, a small file size limit. The umask and the size
 * limit belong to the whole process, so a change to either reaches every thread until it is put
 * back.
 */
#include "support/fs_helpers.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace support {

std::string BinaryContent(size_t size) {
  std::string text(size, '\0');
  // The i / 7 term shifts the pattern every seven bytes, so it does not simply repeat after 256.
  // Byte 1 is 131, byte 2 is 262 & 0xff = 6, byte 7 is 918 & 0xff = 150.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return text;
}

std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    names.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// umask returns the previous mask, so one call both sets the new one and saves the old.
UmaskScope::UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(saved_); }

std::string TextOf(const console::MaybeError& err) { return err ? err->Text : ""; }

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void MakeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the copy below includes the ending
  // NUL.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // close may overwrite errno, so bind's reason is kept first.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("bind " + path + ": " + std::strerror(saved));
}

std::string TooLongPath(const std::string& base) {
  std::string path = base;
  while (path.size() <= PATH_MAX) path += "/deep";
  return path;
}

void WithFileSizeLimit(uint64_t bytes, const std::function<void()>& body) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit drops. The hard limit stays, since an unprivileged process could not raise
  // it again.
  const rlimit small{bytes, saved.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  body();
  ::setrlimit(RLIMIT_FSIZE, &saved);
}

}  // namespace support
