/*
 * Replaces a file by filling a temporary beside it and renaming that over it. Create opens and
 * registers the temporary, Write appends to it, and Sync or Finish closes it before the rename.
 * The members carry the state from call to call: an open fd_ means writing may go on, unsynced_
 * that Finish closed it before a sync, committed_ that the temporary has become the target. Until
 * committed_ is set, discard removes the temporary, so a failed step needs no clean-up by the
 * caller.
 */
#include "fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "fs/attributes.h"
#include "fs/path.h"
#include "fs/temporaries.h"

namespace fs {

using console::MaybeError;
using console::SystemError;

namespace {

// Create builds names from these two and TemporaryTargetBase takes them apart; with the leading
// dot they add 1 + 5 + 6 = 12 bytes, the number MaxAtomicTargetName subtracts.
constexpr std::string_view tempInfix = ".tmp-";
constexpr std::string_view tempLetters = "XXXXXX";  // what mkostemp fills in
// A file written through Write is handed to the disk in pieces of this size
// as it grows, so that the sync at its end waits for one piece at most.
constexpr int64_t writeBehind = int64_t{8} << 20;

}  // namespace

// ".conf.tmp-a1B2c3" has 16 bytes: the last six are letters or digits, the five before them match
// the infix, and the 16 - 1 - 11 = 4 after the dot give "conf". The result points into the bytes
// of name and is valid only as long as they are.
std::optional<std::string_view> TemporaryTargetBase(std::string_view name) {
  const size_t ending = tempInfix.size() + tempLetters.size();
  if (!name.starts_with('.') || name.size() < 1 + ending) return std::nullopt;
  const std::string_view letters = name.substr(name.size() - tempLetters.size());
  for (const char c : letters) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return std::nullopt;
  }
  if (name.substr(name.size() - ending, tempInfix.size()) != tempInfix) return std::nullopt;
  return name.substr(1, name.size() - 1 - ending);
}

MaybeError AtomicFile::Create(const std::string& target, mode_t mode, AtomicFile& file) {
  file.discard();
  std::string pattern =
      Join(DirName(target), "." + BaseName(target) + std::string(tempInfix) + std::string(tempLetters));
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create", pattern, errno);
  TrackTemporary(name.data());
  file.target_ = target;
  file.tempPath_ = name.data();
  file.fd_ = UniqueFd(fd);
  file.committed_ = false;
  // mkostemp creates with 0600; fchmod sets the bits regardless of the umask, and comes first
  // because TakeOwnerOfPlace puts back the bits it finds.
  if (::fchmod(fd, mode) != 0) return SystemError("chmod", file.tempPath_, errno);
  // What replaces a file keeps its owner; a new one takes its folder's.
  TakeOwnerOfPlace(fd, target);
  return std::nullopt;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      tempPath_(std::exchange(other.tempPath_, std::string())),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, false)),
      unsynced_(std::exchange(other.unsynced_, false)),
      written_(std::exchange(other.written_, 0)),
      handedToDisk_(std::exchange(other.handedToDisk_, 0)) {}

// The discard needs the old tempPath_, so it runs before the members are taken over; without the
// self check it would delete the very file being assigned.
AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    tempPath_ = std::exchange(other.tempPath_, std::string());
    fd_ = std::move(other.fd_);
    committed_ = std::exchange(other.committed_, false);
    unsynced_ = std::exchange(other.unsynced_, false);
    written_ = std::exchange(other.written_, 0);
    handedToDisk_ = std::exchange(other.handedToDisk_, 0);
  }
  return *this;
}

void AtomicFile::discard() {
  fd_.Reset();
  if (!tempPath_.empty() && !committed_) {
    ::unlink(tempPath_.c_str());
    ForgetTemporary(tempPath_);
  }
  tempPath_.clear();
  target_.clear();
  committed_ = false;
  unsynced_ = false;
  written_ = 0;
  handedToDisk_ = 0;
}

// With two writes of 5 MiB, 5 stays below the 8 MiB step and 10 reaches it, so the first 10 MiB
// are handed over and the next hand-over waits for 18.
MaybeError AtomicFile::Write(std::string_view data) {
  if (auto err = WriteAll(fd_.Get(), data, tempPath_)) return err;
  written_ += static_cast<int64_t>(data.size());
  if (written_ - handedToDisk_ >= writeBehind) {
    // Only a hint: it starts the writing without waiting for it.
    (void)::sync_file_range(fd_.Get(), handedToDisk_, written_ - handedToDisk_, SYNC_FILE_RANGE_WRITE);
    handedToDisk_ = written_;
  }
  return std::nullopt;
}

MaybeError AtomicFile::Finish() {
  if (!fd_.Valid()) return std::nullopt;
  // Only a hint to the kernel: Sync waits for the content in any case.
  (void)::sync_file_range(fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (fd_.Reset() != 0) return SystemError("close", tempPath_, errno);
  unsynced_ = true;
  return std::nullopt;
}

// After Finish the file is opened again by name, read-only, which is enough since fsync flushes
// the file's data whichever descriptor wrote it. With nothing open and nothing unsynced it
// succeeds at once, so Rename may follow an explicit Sync.
MaybeError AtomicFile::Sync() {
  if (unsynced_) {
    fd_ = UniqueFd(::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.Valid()) return SystemError("sync", tempPath_, errno);
  }
  if (!fd_.Valid()) return std::nullopt;
  if (::fsync(fd_.Get()) != 0) return SystemError("sync", tempPath_, errno);
  if (fd_.Reset() != 0) return SystemError("close", tempPath_, errno);
  unsynced_ = false;
  return std::nullopt;
}

MaybeError AtomicFile::Rename() {
  if (auto err = Sync()) return err;
  return renameOverTarget();
}

MaybeError AtomicFile::RenameUnflushed() {
  if (auto err = Finish()) return err;
  return renameOverTarget();
}

MaybeError AtomicFile::renameOverTarget() {
  if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    return SystemError("rename " + tempPath_ + " to", target_, errno);
  }
  // From here discard must not unlink; target_ stays set because Commit still needs its folder.
  committed_ = true;
  ForgetTemporary(tempPath_);
  return std::nullopt;
}

MaybeError AtomicFile::Commit() {
  if (auto err = Rename()) return err;
  return SyncFolder(DirName(target_));
}

MaybeError SyncFolder(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return SystemError("open", folder, errno);
  if (::fsync(dir.Get()) != 0 && errno != EINVAL && errno != EROFS) return SystemError("sync", folder, errno);
  return std::nullopt;
}

MaybeError SyncFile(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return SystemError("open", file, errno);
  if (::fsync(fd.Get()) != 0) return SystemError("sync", file, errno);
  return std::nullopt;
}

// An early return destroys the local file object, which removes the temporary and leaves the
// target as it was.
MaybeError WriteFileAtomically(const std::string& target, std::string_view content, mode_t mode) {
  AtomicFile file;
  if (auto err = AtomicFile::Create(target, mode, file)) return err;
  if (auto err = file.Write(content)) return err;
  return file.Commit();
}

}  // namespace fs
