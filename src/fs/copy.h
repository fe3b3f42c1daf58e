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
#include "fs/attributes.h"

namespace fs {

// Creates or truncates the destination, copies the bytes, then gives it the
// source's permission bits (set-id and sticky bits included, mask ignored).
console::MaybeError CopyFile(const std::string& source, const std::string& destination);

// Copies a folder tree into a destination that must not exist yet, as
// `cp -a` does: every folder, file and symbolic link (a link as a link,
// never followed) with its permission bits, owner and group (where the
// process may set them), times and extended attributes, and the names of a
// file hard-linked inside the tree as one file; a folder gets its times
// once its content is complete. FIFOs, sockets and devices are left out
// (never opened; the verbose log names them). `progress` hears the bytes of
// the files copied so far, of all.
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
    // Which file it is and when it last changed: a write, a chmod or a new
    // file in its place changes one of them.
    dev_t Device = 0;
    ino_t Inode = 0;
    int64_t ModifiedNs = 0;
    int64_t ChangedNs = 0;
    int64_t AccessedNs = 0;
    uid_t Owner = 0;
    gid_t Group = 0;
    // Names of the file in the whole file system.
    nlink_t Links = 1;
    // What a symbolic link holds, as it is.
    std::string Target{};
    ExtendedAttributes Attributes = {};
  };
  // The folder itself, with an empty Relative.
  Entry Root;
  // Parents before their content, in byte order of the names.
  std::vector<Entry> Entries;
  // Of everything that is not a folder, as fs::DirSize counts it.
  int64_t Size = 0;
  // Of what a tree copy copies: files and symbolic links, not FIFOs,
  // sockets or devices.
  int64_t CopiedSize = 0;
  // Whether the path itself is a folder (not a link to one): only then do
  // the entries stand for what lies below it.
  bool RootIsFolder = false;
};

// Lists the tree below the path, by one walk that does not follow symbolic
// links, with each entry's link target and extended attributes. Its
// failures are those of fs::DirSize.
console::MaybeError ListTree(const std::string& path, TreeListing& tree);

// What a tree copy does besides copying, file by file, indexed like the
// listing's entries.
struct TreeCopyPlan {
  // Takes the SHA-256 of every file it copies.
  bool Digest = false;
  // With Digest, takes it of every file it links too, by reading it.
  bool DigestLinked = false;
  // A file that holds the entry's content already, hard-linked in place of a
  // copy (empty, or beyond the end: copied). It is copied after all when
  // the link cannot be made (another file system, too many links) or the
  // linked file is not a regular file of the entry's size, mode, owner,
  // group and modification time.
  std::vector<std::string> LinkFrom;
  // Every file hard-linked from the source's own, in place of LinkFrom: a
  // clone of the tree, under the same checks.
  bool LinkSource = false;
  // Filled by the copy: the digest of each file copied (empty for one linked
  // without DigestLinked, or skipped; a further name of a file hard-linked in the tree has the
  // digest of its first), and whether it was linked.
  std::vector<std::string> Digests;
  std::vector<char> Linked;
  // The FIFOs, sockets and devices left out, in listing order.
  std::vector<std::string> Skipped;
  // What the process could not set on the copy.
  AttributeGaps Gaps;
};

// As CopyDirectory, copying the entries of a listing of the source made
// before; `copied` is the number of bytes of the copy's files, linked ones
// included.
console::MaybeError CopyListedTree(const std::string& source, const TreeListing& tree, const std::string& destination,
                                   int64_t& copied, TreeCopyPlan* plan = nullptr,
                                   const console::ProgressHook& progress = nullptr);

// Copies the source into a temporary file beside the target, with the
// source's permission bits; the target is untouched until `staged` commits.
console::MaybeError StageCopy(const std::string& source, const std::string& target, AtomicFile& staged);

// Replaces or creates the target with a copy of the source, so that the
// target is at every moment either the whole old file or the whole new one.
console::MaybeError CopyFileAtomically(const std::string& source, const std::string& target);

// Gives the target the source's content as a further name of the same file
// where the file system allows (the target is then whole or absent at every
// moment), and as CopyFileAtomically where it does not (another file system,
// too many links, no hard links). Only for a source nobody writes in place:
// the two names share every byte from then on. A target that already names
// the source's file is left as it is.
console::MaybeError LinkOrCopyFile(const std::string& source, const std::string& target);

// Moves every byte from one open descriptor to another, in the kernel where
// it can (copy_file_range), through a buffer where it cannot.
console::MaybeError CopyBytes(int from, int to, const std::string& sourceName);

}  // namespace fs
