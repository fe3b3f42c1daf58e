// Copying files and folder trees. Both return the first error met and leave
// what was copied until then; the caller decides what a failure means.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/error.h"
#include "console/progress.h"
#include "fs/atomic_file.h"

namespace fs {

// Creates or truncates the destination, copies the bytes, then gives it the
// source's permission bits (set-id and sticky bits included, mask ignored).
console::MaybeError CopyFile(const std::string& source, const std::string& destination);

// Copies a folder tree into a destination that must not exist yet. Folders
// keep their permission bits less the mask; symbolic links are skipped, and
// so are FIFOs, sockets and devices (never opened; the verbose log names
// them). `progress` hears the bytes of the files copied so far, of all.
console::MaybeError CopyDirectory(const std::string& source, const std::string& destination,
                                  const console::ProgressHook& progress = nullptr);

// A folder tree as one walk found it, for a copy whose size must be known
// before it starts.
struct TreeListing {
  struct Entry {
    // Below the root, starting with "/".
    std::string Relative;
    // DT_DIR, DT_REG, DT_LNK, ...
    unsigned char Type = DT_UNKNOWN;
    mode_t Mode = 0;
    int64_t Size = 0;
  };
  // Parents before their content, in byte order of the names.
  std::vector<Entry> Entries;
  // Of everything that is not a folder, as fs::TryDirSize counts with and
  // without symbolic links.
  int64_t Size = 0;
  int64_t SizeWithoutLinks = 0;
  // Whether the path itself is a folder (not a link to one): only then do
  // the entries stand for what lies below it.
  bool RootIsFolder = false;
};

// Lists the tree below the path, by one walk that does not follow symbolic
// links. Its failures are those of fs::TryDirSize.
console::MaybeError ListTree(const std::string& path, TreeListing& tree);

// As CopyDirectory, copying the entries of a listing of the source made
// before; `copied` is the number of bytes written into the copy's files.
console::MaybeError CopyListedTree(const std::string& source, const TreeListing& tree, const std::string& destination,
                                   int64_t& copied, const console::ProgressHook& progress = nullptr);

// Copies the source into a temporary file beside the target, with the
// source's permission bits; the target is untouched until `staged` commits.
console::MaybeError StageCopy(const std::string& source, const std::string& target, AtomicFile& staged);

// Replaces or creates the target with a copy of the source, so that the
// target is at every moment either the whole old file or the whole new one.
console::MaybeError CopyFileAtomically(const std::string& source, const std::string& target);

// Moves every byte from one open descriptor to another, in the kernel where
// it can (copy_file_range), through a buffer where it cannot.
console::MaybeError CopyBytes(int from, int to, const std::string& sourceName);

}  // namespace fs
