// Copying files and folder trees. Both return the first error met and leave
// what was copied until then; the caller decides what a failure means.
#pragma once

#include <string>

#include "console/error.h"
#include "fs/atomic_file.h"

namespace fs {

// Creates or truncates the destination, copies the bytes, then gives it the
// source's permission bits (set-id and sticky bits included, mask ignored).
console::MaybeError CopyFile(const std::string& source, const std::string& destination);

// Copies a folder tree into a destination that must not exist yet. Folders
// keep their permission bits less the mask; symbolic links are skipped, and
// so are FIFOs, sockets and devices (never opened; the verbose log names
// them).
console::MaybeError CopyDirectory(const std::string& source, const std::string& destination);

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
