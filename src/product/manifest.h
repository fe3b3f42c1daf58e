// The manifest of a backup: the backup's folder itself and every folder,
// file and symbolic link it holds, with its permission bits, owner, group,
// modification time, size, SHA-256 (of a file), target (of a link), a
// digest of its extended attributes, and which files are one file under
// several names; and the run that took it. It is written into the backup
// before the backup gets its name, so that a revert can check the backup
// before anything of the product changes, and so that the next backup can
// link the files that did not change since. Manifests of the first version
// (earlier tools) hold permission bits, sizes and digests only, and name the
// links the backup left out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"
#include "fs/atomic_file.h"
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
  std::string Relative{};  // "/conf/server.conf"; "/" the backup's folder itself
  char Type = 'f';         // 'd' a folder, 'f' a regular file, 'l' a symbolic link
  mode_t Mode = 0;         // permission bits
  int64_t Size = 0;
  uid_t Owner = 0;
  gid_t Group = 0;
  int64_t ModifiedNs = 0;
  // ExtendedAttributesDigest of the entry's attributes.
  std::string Attributes = "-";
  // Of a further name of a file: the first name, in tree order, of the file
  // it is.
  std::string SameAs{};
  std::string Digest{};  // SHA-256 of a file, lower-case hexadecimal
  std::string Target{};  // of a link
  // The product file's identity when it was backed up; only for a file that
  // had not changed for a while before, since a file system's clock may be
  // coarser than the writes that follow.
  std::optional<FileSource> Source = std::nullopt;

  bool operator==(const ManifestEntry&) const = default;
};

// The update run that took a backup.
struct BackupRun {
  int64_t Started = 0;  // milliseconds since the epoch
  int64_t From = -1;    // the level the product stood at
  int64_t To = 0;       // the level the run was bringing it to

  bool operator==(const BackupRun&) const = default;
};

struct Manifest {
  // 1 for a manifest of an earlier tool: bits, sizes and digests only, and
  // links left out of the backup.
  int Version = 2;
  std::optional<BackupRun> Run = std::nullopt;
  // In the order of a tree listing.
  std::vector<ManifestEntry> Entries = {};
};

// Whether `a` comes before `b` in a tree listing: a folder before what it
// holds, the names of one folder in byte order.
bool TreeOrderLess(std::string_view a, std::string_view b);

std::string ManifestText(const Manifest& manifest);
// The manifest in the text, or why it is none (naming the line).
console::MaybeError ParseManifest(std::string_view text, Manifest& manifest);

// Writes the manifest into the backup folder and syncs it.
console::MaybeError WriteManifest(const std::string& backup, const Manifest& manifest);
// Writes ManifestText(manifest) into the open file, in bounded pieces.
console::MaybeError WriteManifestText(fs::AtomicFile& file, const Manifest& manifest);

// The backup's manifest; `found` is false, with no error, when it has none.
console::MaybeError ReadManifest(const std::string& backup, Manifest& manifest, bool& found);

// The run a backup's manifest names, read from its first lines only: none
// for a backup without one, or of an earlier tool.
std::optional<BackupRun> ReadBackupRun(const std::string& backup);

// What the manifest records of the tree's root and entries as listed:
// everything but the digests, which the copy takes.
std::vector<ManifestEntry> DescribeTree(const fs::TreeListing& tree);

// The first way in which the listed backup differs from its manifest, in
// tree order (an entry added, missing, of another kind, other permission
// bits, size, owner, time, target, extended attributes, or names of one
// file); nothing when it matches. The listing leaves the manifest itself
// out. A manifest of the first version is checked for what it holds.
std::optional<std::string> FirstDifference(const Manifest& manifest, const fs::TreeListing& backup);

// The first file whose digest, as a copy of the backup took it, is not the
// manifest's; nothing when all match. `digests` is indexed like the
// listing's entries.
std::optional<std::string> FirstChangedContent(const Manifest& manifest, const fs::TreeListing& backup,
                                               const std::vector<std::string>& digests);

// Removes the manifest's own entry (and nothing else) from a listing of a
// backup, with its size.
void LeaveOutManifest(fs::TreeListing& tree);

// Removes from a listing of the product or of a backup what never goes from
// one into the other: the run journal and the temporaries killed runs left
// in the tool's folder. A journal carried back by a revert would make the
// next run finish a run the revert undid.
void LeaveOutRunScratch(fs::TreeListing& tree);

}  // namespace product
