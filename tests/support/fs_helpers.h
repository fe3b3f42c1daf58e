// Small helpers for tests that work on files and folders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console/error.h"

namespace support {

// Sets the process's file-creation mask and restores it, which every other
// test relies on.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

// The error's text, or "" when there is none.
std::string TextOf(const console::MaybeError& err);

// Bytes of every value in a repeating but uneven pattern, so short,
// misplaced or altered chunks show up when the text is longer than a buffer.
std::string BinaryContent(size_t size);

// Everything below the folder as sorted relative paths; links not followed.
std::vector<std::string> TreeOf(const std::string& root);

// The names in a folder, sorted; a temporary left behind shows up here.
std::vector<std::string> NamesIn(const std::string& folder);

// A socket file cannot be opened, not even by root.
void MakeSocket(const std::string& path);

// Longer than PATH_MAX, so every call on it fails with ENAMETOOLONG.
std::string TooLongPath(const std::string& base);

// Runs the body with a file size limit standing in for a full disk. SIGXFSZ
// is ignored so the write fails with EFBIG instead of ending the process;
// the limit is lifted again afterwards. Meant for a forked child.
void WithFileSizeLimit(uint64_t bytes, const std::function<void()>& body);

// Adds to the product folder at `root` an entry of every kind that a backup
// and a revert must give back as it was, as `cp -a` and `rsync -aHAX` do:
// files and folders owned by nobody (one file by root), set-user-id,
// set-group-id and sticky bits, symbolic links of every kind (relative,
// absolute, dangling, to a folder, to `outside` the product, one owned by
// nobody), a file with two names in one folder and one with names in two,
// distinct times to the nanosecond, and an extended attribute and a POSIX
// ACL where the file system holds them. Everything it already held gets
// the owner and times too. Returns whether the extended attribute could be
// set (false: the file system has none).
bool AddEveryKindOfEntry(const std::string& root, const std::string& outside);

// The tree as an administrator compares it: the sorted lines of
// `find . -printf '%y %M %U %G %T@ %s %l %p\n'` and the blocks of
// `getfattr -R -P -h -d -m - .`, sorted, run in the folder; the lines
// of the paths given (as find prints them, "./updates") left out, and
// everything below a folder given as "./updates/history/*".
std::string AdministratorsListing(const std::string& root, const std::vector<std::string>& leaveOut = {});

}  // namespace support
