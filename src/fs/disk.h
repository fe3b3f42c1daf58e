// Measuring: free space on a file system and the size of a folder tree.
#pragma once

#include <cstdint>
#include <string>

#include "console/error.h"

namespace fs {

// Bytes available to unprivileged users on the file system holding the
// path; 0 when it cannot be asked (callers then report too little space).
int64_t GetAvailableSpace(const std::string& path);

// The sum of the sizes of everything below the path that is not a folder
// (symbolic links count with their own size). Any failure of the walk ends
// the process.
int64_t DirSize(const std::string& path);

// As DirSize, handing a failure back instead of ending the process; without
// `countLinks` symbolic links are left out, as a tree copy leaves them.
console::MaybeError TryDirSize(const std::string& path, int64_t& size, bool countLinks = true);

}  // namespace fs
