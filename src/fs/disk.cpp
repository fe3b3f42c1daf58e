#include "fs/disk.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "console/exits.h"
#include "fs/files.h"
#include "fs/path.h"

namespace fs {

namespace {

console::MaybeError addSizes(const std::string& path, int64_t& total, bool countLinks) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return console::SystemError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (countLinks || !S_ISLNK(st.st_mode)) total += st.st_size;
    return std::nullopt;
  }
  Listing listing = ListDir(path);
  if (listing.Error) return listing.Error;
  for (const auto& name : listing.Names) {
    if (auto err = addSizes(Join(path, name), total, countLinks)) return err;
  }
  return std::nullopt;
}

}  // namespace

int64_t GetAvailableSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

console::MaybeError TreeSize(const std::string& path, int64_t& size, bool countLinks) {
  size = 0;
  return addSizes(path, size, countLinks);
}

int64_t DirSize(const std::string& path) {
  int64_t total = 0;
  if (auto err = TreeSize(path, total)) {
    console::HandleErrorAndExit(fmt::format("unable to get size of directory {}", path), err);
  }
  return total;
}

}  // namespace fs
