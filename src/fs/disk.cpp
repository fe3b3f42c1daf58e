/*
 * Measures free space and the size of folder trees. Tree sizes come from a recursive walk that
 * adds into one running total passed by reference and stops at the first error. Free space comes
 * from statvfs, limited to what int64_t holds and then lowered by the cap in the environment
 * variable, if that is valid.
 */
#include "fs/disk.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "console/exits.h"
#include "fs/files.h"
#include "fs/path.h"

namespace fs {

namespace {

bool counted(const struct stat& st, bool countLinks) { return countLinks || !S_ISLNK(st.st_mode); }

// Entries are reached relative to their open folder, in the order the
// listing gives them: only the sum matters.
console::MaybeError addFolder(int parent, const std::string& name, const std::string& path, int64_t& total,
                              bool countLinks) {
  // Below the starting folder links are not followed, so a folder swapped for a link after it was
  // listed fails to open instead of leading the walk elsewhere.
  FolderListing listing = ListDirAt(parent, name, path, false, parent != AT_FDCWD);
  if (listing.Error) return listing.Error;
  for (const auto& entry : listing.Entries) {
    if (entry.Type == DT_LNK && !countLinks) continue;
    if (entry.Type == DT_DIR) {
      // The listing stays open during the recursion because the child is opened relative to it;
      // each level of depth therefore holds one descriptor.
      if (auto err = addFolder(listing.Fd(), entry.Name, Join(path, entry.Name), total, countLinks)) return err;
      continue;
    }
    struct stat st {};
    if (::fstatat(listing.Fd(), entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return console::SystemError("lstat", Join(path, entry.Name), errno);
    }
    if (counted(st, countLinks)) total += st.st_size;
  }
  return std::nullopt;
}

console::MaybeError addSizes(const std::string& path, int64_t& total, bool countLinks) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return console::SystemError("lstat", path, errno);
  // AT_FDCWD makes the first open use the path as given and marks the top level for addFolder.
  if (S_ISDIR(st.st_mode)) return addFolder(AT_FDCWD, path, path, total, countLinks);
  if (counted(st, countLinks)) total += st.st_size;
  return std::nullopt;
}

}  // namespace

int64_t CappedFreeSpace(int64_t available, const char* capText) {
  // Requiring a leading digit rejects null, empty and signed text before parsing.
  if (capText == nullptr || *capText < '0' || *capText > '9') return available;
  int64_t cap = 0;
  const char* end = capText + std::strlen(capText);
  auto [last, ec] = std::from_chars(capText, end, cap);
  // The whole text must be a number in range: with 2000 available, "500" gives 500, while "500k",
  // "0" or an overflowing figure leaves 2000.
  if (ec != std::errc() || last != end || cap <= 0) return available;
  return std::min(available, cap);
}

int64_t GetAvailableSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  const auto blocks = static_cast<unsigned long long>(st.f_bavail);
  const auto blockSize = static_cast<unsigned long long>(st.f_frsize);
  const auto largest = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  // Dividing first avoids overflow in the product: with 4096-byte blocks, more than
  // 2251799813685247 of them yields the largest int64_t. The test for zero guards the division.
  const int64_t available = blockSize != 0 && blocks > largest / blockSize ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(blocks * blockSize);
  return CappedFreeSpace(available, std::getenv(FreeSpaceCapVariable));
}

std::optional<uint64_t> FileSystemOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

console::MaybeError DirSize(const std::string& path, int64_t& size, bool countLinks) {
  // Reset here because the walk only adds; after an error `size` holds the partial sum.
  size = 0;
  return addSizes(path, size, countLinks);
}

int64_t DirSizeOrExit(const std::string& path) {
  int64_t total = 0;
  if (auto err = DirSize(path, total)) {
    console::HandleErrorAndExit(fmt::format("unable to get size of directory {}", path), err);
  }
  return total;
}

}  // namespace fs
