#include "run/space.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "console/exits.h"
#include "console/output.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "fs/unzip.h"
#include "run/listed.h"
#include "updates/store.h"

namespace run {

namespace {

constexpr const char* notEnoughSpaceMsg = "not enough free space in '{}' for this update: {} MB needed, {} MB free.";

constexpr int64_t largest = std::numeric_limits<int64_t>::max();

// Sizes come from archives and the service: their sums stay at the largest
// count rather than wrap.
int64_t plus(int64_t a, int64_t b) { return b > largest - a ? largest : a + b; }

int64_t sizeOfTree(const std::string& path) {
  int64_t size = 0;
  if (fs::DirSize(path, size)) return 0;
  return size;
}

// What removing the folder frees: the files whose every name lies in it (a
// link to the stored distribution frees nothing, nor does a file another
// copy shares).
int64_t freedByEmptying(const std::string& folder) {
  fs::TreeListing tree;
  if (fs::ListTree(folder, tree) || !tree.RootIsFolder) return 0;
  struct Names {
    nlink_t Seen = 0;
    nlink_t Links = 0;
    int64_t Size = 0;
  };
  std::map<std::pair<dev_t, ino_t>, Names> files;
  for (const fs::TreeListing::Entry& entry : tree.Entries) {
    if (entry.Type != DT_REG) continue;
    Names& names = files[{entry.Device, entry.Inode}];
    ++names.Seen;
    names.Links = entry.Links;
    names.Size = entry.Size;
  }
  int64_t freed = 0;
  for (const auto& [identity, names] : files) {
    if (names.Seen >= names.Links) freed = plus(freed, names.Size);
  }
  return freed;
}

// What a regular file's central directory says it unpacks to; none for a
// path that holds no such file.
std::optional<int64_t> unpackedIfStored(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int64_t size = 0;
  if (fs::UnpackedSize(path, size)) return 0;  // the unpacking says what is wrong with it
  return size;
}

// What the listed archives the store holds unpack to; one not stored yet
// counts as nothing.
int64_t unpackedListed(const config::RunPaths& paths, const ListedUpdates& listed) {
  const updates::UpdateResponse& required = listed.Required;
  int64_t unpacked = 0;
  for (const updates::UpdateInfo& update : required.UpdatesList) {
    const std::string stored =
        updates::StoredUpdatePath(paths.Store, required.PlatformName, required.PlatformVersion, update);
    unpacked = plus(unpacked, unpackedIfStored(stored).value_or(0));
  }
  return unpacked;
}

// Tenths of a MB, rounded up or down.
std::string tenthsOfMB(int64_t bytes, bool up) {
  constexpr int64_t mb = int64_t{1} << 20;
  const int64_t b = std::max<int64_t>(bytes, 0);
  const int64_t rest = (b % mb) * 10;
  const int64_t tenths = b / mb * 10 + rest / mb + (up && rest % mb != 0 ? 1 : 0);
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

}  // namespace

std::vector<SpaceFigure> SpaceFigures(const config::RunPaths& paths, const SpaceSizes& sizes, bool sameFileSystem) {
  // The archives unpacked, and what the new updates bring into the copy
  // cloned from the previous one (the earlier updates of a rebuild replace
  // the files of the one copy there is then); a rebuild also links or
  // copies the distribution and unpacks it once.
  int64_t home = plus(plus(sizes.Backup, sizes.UnpackedUpdates), sizes.UnpackedNew);
  if (!sizes.Kept) home = plus(plus(home, sizes.DistributionZip), sizes.Distribution);
  // The earlier versions of the text files the installer replaces, and the
  // files the merge stages beside their targets, are at most what the
  // updates bring.
  const int64_t product = plus(sizes.UnpackedUpdates, sizes.UnpackedNew);
  const auto reclaimed = [&](int64_t needed) {
    return std::min(std::max<int64_t>(sizes.WorkFolder, 0), needed - sizes.Backup);
  };
  if (sameFileSystem) {
    const int64_t needed = plus(home, product);
    return {{paths.Home, needed, plus(std::max<int64_t>(sizes.HomeFree, 0), reclaimed(needed))}};
  }
  return {{paths.Home, home, plus(std::max<int64_t>(sizes.HomeFree, 0), reclaimed(home))},
          {paths.Product, product, std::max<int64_t>(sizes.ProductFree, 0)}};
}

std::vector<SpaceFigure> NeededSpace(const config::RunPaths& paths, const RunUpdates& listed, bool backup, bool kept) {
  SpaceSizes sizes;
  sizes.Kept = kept;
  if (backup) sizes.Backup = sizeOfTree(paths.Product);
  if (const std::optional<int64_t> unpacked = kept ? std::nullopt : unpackedIfStored(paths.SharedZip)) {
    struct stat st {};
    if (::stat(paths.SharedZip.c_str(), &st) == 0) sizes.DistributionZip = st.st_size;
    sizes.Distribution = *unpacked;
  }
  sizes.UnpackedNew = unpackedListed(paths, listed.New);
  sizes.UnpackedUpdates = sizes.UnpackedNew;
  if (listed.UpToApplied && !kept)
    sizes.UnpackedUpdates = plus(sizes.UnpackedUpdates, unpackedListed(paths, *listed.UpToApplied));
  sizes.WorkFolder = freedByEmptying(paths.Work);
  sizes.HomeFree = fs::GetAvailableSpace(paths.Home);
  sizes.ProductFree = fs::GetAvailableSpace(paths.Product);
  const std::optional<uint64_t> home = fs::FileSystemOf(paths.Home);
  const std::optional<uint64_t> product = fs::FileSystemOf(paths.Product);
  return SpaceFigures(paths, sizes, !home || !product || *home == *product);
}

void RequireSpace(const std::vector<SpaceFigure>& figures) {
  for (const SpaceFigure& figure : figures) {
    if (figure.Fits()) continue;
    console::PrintErrorMessageAndExit(console::SafeText(
        fmt::format(notEnoughSpaceMsg, figure.Folder, NeededMB(figure.Needed), FreeMB(figure.Available))));
  }
}

std::string NeededMB(int64_t bytes) { return tenthsOfMB(bytes, true); }

std::string FreeMB(int64_t bytes) { return tenthsOfMB(bytes, false); }

}  // namespace run
