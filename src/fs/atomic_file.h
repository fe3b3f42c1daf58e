// A file written under a temporary name in the target's folder and renamed
// over the target on Commit, so the old content stays whole until the new
// content is complete and on disk. Without Commit the temporary goes away,
// also when the process ends through an exit operation or an interrupt.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/error.h"
#include "fs/fd.h"

namespace fs {

class AtomicFile {
 public:
  // Creates the temporary with exactly the given permission bits, owned as
  // the target is or, for a new one, as its folder (where the process may
  // change owners). A file the object still held uncommitted is discarded
  // first.
  static console::MaybeError Create(const std::string& target, mode_t mode, AtomicFile& file);

  AtomicFile() = default;
  // The moved-from object no longer owns the temporary; assigning over an
  // uncommitted file removes its temporary.
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile() { discard(); }

  int Fd() const { return fd_.Get(); }
  const std::string& TempPath() const { return tempPath_; }
  const std::string& Target() const { return target_; }
  console::MaybeError Write(std::string_view data);
  // Starts writing the content to disk without waiting for it and closes
  // the temporary, so that many files can be written before any is synced;
  // Sync still makes the content durable.
  console::MaybeError Finish();
  // Flushes the content to disk and closes the temporary; Commit does it
  // when it has not been done.
  console::MaybeError Sync();
  // Flushes to disk and renames over the target, leaving the folder
  // unsynced: for a caller that renames many files and syncs each folder
  // once.
  console::MaybeError Rename();
  // Closes the temporary and renames it over the target without waiting
  // for the disk: for a file that is verified again before any later use,
  // since a crash may leave it cut short under the target's name, and that
  // SyncFile and SyncFolder make durable later.
  console::MaybeError RenameUnflushed();
  // Flushes to disk, renames over the target and syncs its folder; a failure
  // of that last sync comes back with the file already in place.
  console::MaybeError Commit();

 private:
  // Removes the temporary unless it was committed; leaves the object empty.
  void discard();
  // Renames the closed or synced temporary over the target.
  console::MaybeError renameOverTarget();

  std::string target_;
  std::string tempPath_;
  UniqueFd fd_;
  bool committed_ = false;
  // Closed by Finish, with the content not yet known to be on disk.
  bool unsynced_ = false;
  // Bytes written through Write, and how many of them were handed to the
  // disk so far.
  int64_t written_ = 0;
  int64_t handedToDisk_ = 0;
};

// The longest name of a target AtomicFile can create: its temporary's name
// is "." + name + ".tmp-" and six more letters, and a file name holds at
// most NAME_MAX (255) bytes.
inline constexpr size_t MaxAtomicTargetName = NAME_MAX - 12;

// The base name of the target whose temporary Create names so ("." + base +
// ".tmp-" and six letters or digits), or nothing for another name.
std::optional<std::string_view> TemporaryTargetBase(std::string_view name);

// Syncs a folder, so that the renames into it are durable. A file system
// that cannot sync a folder at all (EINVAL, EROFS) is no failure; any other
// error is: the replacement is done, but may not survive a crash.
console::MaybeError SyncFolder(const std::string& folder);

// Flushes the file's content to disk.
console::MaybeError SyncFile(const std::string& file);

// Writes the whole content atomically with the given permission bits.
console::MaybeError WriteFileAtomically(const std::string& target, std::string_view content, mode_t mode);

}  // namespace fs
