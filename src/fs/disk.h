// Measuring: free space on a file system and the size of a folder tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "console/error.h"

namespace fs {

// Bytes available to unprivileged users on the file system holding the
// path; 0 when it cannot be asked (callers then report too little space).
// Capped by the variable below.
int64_t GetAvailableSpace(const std::string& path);

// Tests make every file system look fuller by naming a number of bytes in
// this variable: what the tool takes for free is never more. It never
// raises a figure, and text that is not a positive integer is ignored.
inline constexpr const char* FreeSpaceCapVariable = "UPDATE_FREE_SPACE_BYTES";
// The free space, capped by the variable's text (null when it is not set).
int64_t CappedFreeSpace(int64_t available, const char* capText);

// The file system that holds the path (its device number), to tell whether
// two folders share one; none when the path cannot be examined.
std::optional<uint64_t> FileSystemOf(const std::string& path);

// The sum of the sizes of everything below the path that is not a folder
// (symbolic links count with their own size).
int64_t DirSizeOrExit(const std::string& path);

// The same figure into `size`; without `countLinks` symbolic links are left
// out, as a tree copy leaves them.
console::MaybeError DirSize(const std::string& path, int64_t& size, bool countLinks = true);

}  // namespace fs
