// Testing, creating, deleting and reading files.
//
// How an operation of fs/ fails is in its name. One ending in "OrExit" ends
// the process through console's exit operations when it fails, and one
// ending in "AndExit" always does; "OrWarn" prints the reason to standard
// error and goes on with an empty result. Every other operation never ends
// the process: it hands its failure back as a console::MaybeError (or a
// result holding one), which the compiler does not let a caller drop, or,
// where its comment says so, gives a figure that stands for it or ignores it.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"

namespace fs {

// Follows symbolic links. A missing path gives false; any other failure is
// one.
bool IsFileExistOrExit(const std::string& path);

// Creates the folder and its missing parents (0755) unless the path exists,
// whatever it is.
void CreateDirIfNotExistsOrExit(const std::string& path);

// A folder that cannot be opened is a failure; a path that opens but cannot
// be listed (a file) counts as not empty.
bool IsFolderEmptyOrExit(const std::string& path);

// IsFolderEmptyOrExit's message; callers that list a folder themselves end
// the same way.
inline constexpr const char* unableToReadFolderMsg = "unable to read folder";

// Removes a file or a whole tree; a missing path is no error.
void DeleteDirectoriesOrExit(const std::string& path);

// Removes a file or an empty folder when its status can be read.
void DeleteFileIfExistsOrExit(const std::string& path);

// The first line of the file, white space trimmed. A file without a line
// (empty, unreadable, or a first line over 64 KiB) is a failure.
std::string ReadFileOrExit(const std::string& path);

// The whole content of a small file (a configuration), as config.yaml's
// readers expect it: empty when it cannot be read.
std::string ReadWholeFileOrWarn(const std::string& path);

// The most a file that the tool reads whole and parses (config.yaml,
// conflicts.yaml) may hold: far above what it ever writes there, and small
// enough that a damaged file fails at once instead of after minutes and
// gigabytes of parsing.
inline constexpr int64_t MaxConfigFileSize = int64_t{4} * 1024 * 1024;
// A file larger than MaxConfigFileSize is a failure, naming it and its size;
// a file that cannot be looked at is left to the read.
void RequireConfigFileSizeOrExit(const std::string& path);

// Flushes everything written to the file system that holds the path to disk.
console::MaybeError SyncFileSystem(const std::string& path);

// The whole content of a small file, or the reason it cannot be read (the
// content then empty).
console::MaybeError ReadContent(const std::string& path, std::string& content);

// Hands a regular file's content to `piece` in pieces of a fixed buffer, in
// order, until the end or until `piece` returns false; a file of any size
// takes that buffer alone. The reason when it cannot be read.
console::MaybeError ReadInPieces(const std::string& path, const std::function<bool(std::string_view)>& piece);

// Helpers for the other fs modules and their callers, returning errors.

// Removes a file or a whole tree, as DeleteDirectoriesOrExit does, but
// hands its failure back, and reads and empties the folders on several
// threads (fs/workers.h): a tree of many small files goes in a fraction of
// the time. A missing path is no error.
console::MaybeError RemoveTree(const std::string& path);

// Creates the folder and all missing parents with the mode (less the mask).
console::MaybeError MakeDirAll(const std::string& path, mode_t mode);

// The names in a folder, sorted by byte order, without "." and "..".
struct [[nodiscard]] Listing {
  std::vector<std::string> Names;
  console::MaybeError Error;
};
Listing ListDir(const std::string& path);

// A folder's entry with its kind from the listing: DT_DIR, DT_REG, DT_LNK,
// ... or DT_UNKNOWN when even an lstat of it failed.
struct FolderEntry {
  std::string Name;
  unsigned char Type = DT_UNKNOWN;
};

// An open folder and its entries, for walks that reach the entries relative
// to the folder (openat, fstatat) instead of by their full paths.
struct [[nodiscard]] FolderListing {
  std::unique_ptr<DIR, int (*)(DIR*)> Dir{nullptr, ::closedir};
  std::vector<FolderEntry> Entries;
  console::MaybeError Error;
  int Fd() const { return ::dirfd(Dir.get()); }
};

// Lists the folder `name` inside the open folder `parent` (AT_FDCWD for a
// path), without "." and "..", sorted by byte order of the names when
// `sorted`. Errors name `shownPath` as ListDir's do. A final symbolic link
// is followed unless `noFollow`.
FolderListing ListDirAt(int parent, const std::string& name, const std::string& shownPath, bool sorted,
                        bool noFollow = false);

}  // namespace fs
