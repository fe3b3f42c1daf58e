// The manifest of a backup: every folder and file the backup holds, with its
// permission bits, size and SHA-256, and the product's symbolic links (which
// a backup leaves out) with their targets. It is written into the backup
// before the backup gets its name, so that a revert can check the backup
// before anything of the product changes, and so that the next backup can
// link the files that did not change since.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"
#include "fs/copy.h"

namespace product {

// Below the backup's root. The tool's own folder of the product holds it, so
// no file of the product can take its name; a revert leaves it out.
inline constexpr std::string_view ManifestRelative = "/updates/backup-manifest";

std::string ManifestPath(const std::string& backup);

// Which product file a backed-up file was, and when it last changed. A write
// or a chmod sets the change time to the clock, which no user can set it
// back from, and a new file in the path gets another inode: while all of
// these are the same, the file holds what the backup took.
struct FileSource {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;

  bool operator==(const FileSource&) const = default;
};

struct ManifestEntry {
  std::string Relative{};  // "/conf/server.conf"
  char Type = 'f';         // 'd' a folder, 'f' a regular file, 'l' a link of the product the backup left out
  mode_t Mode = 0;         // permission bits
  int64_t Size = 0;
  std::string Digest{};  // SHA-256 of a file, lower-case hexadecimal
  std::string Target{};  // of a link
  // The product file's identity when it was backed up; only for a file that
  // had not changed for a while before, since a file system's clock may be
  // coarser than the writes that follow.
  std::optional<FileSource> Source = std::nullopt;

  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  // In the order of a tree listing.
  std::vector<ManifestEntry> Entries;
};

// Whether `a` comes before `b` in a tree listing: a folder before what it
// holds, the names of one folder in byte order.
bool TreeOrderLess(std::string_view a, std::string_view b);

std::string ManifestText(const Manifest& manifest);
// The manifest in the text, or why it is none (naming the line).
console::MaybeError ParseManifest(std::string_view text, Manifest& manifest);

// Writes the manifest into the backup folder and syncs it.
console::MaybeError WriteManifest(const std::string& backup, const Manifest& manifest);

// The backup's manifest; `found` is false, with no error, when it has none.
console::MaybeError ReadManifest(const std::string& backup, Manifest& manifest, bool& found);

// The first way in which the listed backup differs from its manifest, in
// tree order (a folder or file added, missing, of another kind, permission
// bits or size); nothing when it matches. The listing leaves the manifest
// itself out.
std::optional<std::string> FirstDifference(const Manifest& manifest, const fs::TreeListing& backup);

// The first file whose digest, as a copy of the backup took it, is not the
// manifest's; nothing when all match. `digests` is indexed like the
// listing's entries.
std::optional<std::string> FirstChangedContent(const Manifest& manifest, const fs::TreeListing& backup,
                                               const std::vector<std::string>& digests);

// Removes the manifest's own entry (and nothing else) from a listing of a
// backup, with its size.
void LeaveOutManifest(fs::TreeListing& tree);

}  // namespace product
