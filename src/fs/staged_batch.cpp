#include "fs/staged_batch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "fs/attributes.h"
#include "fs/copy.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/temporaries.h"

namespace fs {

using console::MaybeError;
using console::SystemError;

namespace {

constexpr std::string_view keptSuffix = "-old";

// The old target under a second name, so that it can be put back; `kept`
// stays empty when there is no old file. A hard link costs nothing; where the
// file system has none, a copy serves.
MaybeError keepOld(const AtomicFile& file, std::string& kept) {
  struct stat st {};
  if (::lstat(file.Target().c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return SystemError("stat", file.Target(), errno);
  }
  // A folder cannot be replaced by a file; its rename fails and leaves it.
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  // The temporary's name is unique in the folder, and so is this one.
  const std::string path = file.TempPath() + std::string(keptSuffix);
  if (::link(file.Target().c_str(), path.c_str()) == 0) {
    TrackTemporary(path);
    kept = path;
    return std::nullopt;
  }
  const int linkError = errno;
  if (S_ISREG(st.st_mode) && linkError != EEXIST) {
    TrackTemporary(path);
    kept = path;
    if (!CopyFile(file.Target(), path)) return std::nullopt;
  }
  return SystemError("link " + file.Target() + " to", path, linkError);
}

// Removes the regular files of the folder that a batch names for a target
// whose base name is one `wanted` takes.
template <typename Wanted>
void removeLeftovers(const std::string& folder, Wanted wanted, const std::vector<std::string>& keep = {}) {
  const Listing listing = ListDir(folder);
  for (const std::string& name : listing.Names) {
    const std::string path = Join(folder, name);
    struct stat st {};
    if (const std::optional<std::string_view> folderBase = FolderTemporaryTargetBase(name)) {
      // A folder a killed run was making, which gets its content only once
      // it has its own name: rmdir takes it only when empty.
      if (wanted(*folderBase) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(path.c_str());
      continue;
    }
    std::string_view temporary = name;
    if (temporary.ends_with(keptSuffix)) temporary.remove_suffix(keptSuffix.size());
    const std::optional<std::string_view> targetBase = TemporaryTargetBase(temporary);
    if (!targetBase || !wanted(*targetBase)) continue;
    if (std::find(keep.begin(), keep.end(), path) != keep.end()) continue;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

// Whether the inode carries the flag that forbids renaming it or the
// entries of a folder. A file system without the flags has none.
bool IsImmutable(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  int flags = 0;
  if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Room in the folder for the names of the old versions: an inode each for
// the removed folders' renames, and a block for the folder's entries.
MaybeError RoomForEntries(const std::string& folder, size_t entries) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return SystemError("statvfs", folder, errno);
  const uint64_t bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const uint64_t needed = uint64_t{64} * 1024 + uint64_t{256} * entries;
  if (bytes < needed || (st.f_files != 0 && st.f_favail < 16)) {
    return console::Error{"no room in '" + folder + "' for the old versions of the update's files"};
  }
  return std::nullopt;
}

void dropKept(const std::string& kept) {
  if (kept.empty()) return;
  ::unlink(kept.c_str());
  ForgetTemporary(kept);
}

}  // namespace

MaybeError StagedBatch::Stage(const std::string& source, const std::string& target) {
  AtomicFile file;
  if (auto err = StageCopy(source, target, file)) return err;
  return Add(std::move(file));
}

bool StagedBatch::HoldsBelow(const std::string& folder) const {
  const std::string inside = folder + "/";
  for (const Pending& file : files_) {
    if (!file.File.TempPath().empty() && file.Target.starts_with(inside)) return true;
  }
  return false;
}

MaybeError StagedBatch::Add(AtomicFile file) {
  // Set before the rename, so that a kill leaves the old file or the new
  // one with its right owner.
  TakeOwnerOfPlace(file.Fd(), file.Target());
  if (auto err = file.Finish()) return err;
  std::string target = file.Target();
  files_.push_back(Pending{std::move(file), std::move(target)});
  return std::nullopt;
}

bool StagedBatch::Holds(const std::string& target) const {
  for (const Pending& file : files_) {
    if (!file.File.TempPath().empty() && file.Target == target) return true;
  }
  return false;
}

bool StagedBatch::Remove(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return false;
  files_.push_back(Pending{AtomicFile(), target});
  return true;
}

std::optional<std::string> StagedBatch::RemovalAtOrAbove(const std::string& path) const {
  for (const Pending& file : files_) {
    if (file.File.TempPath().empty() && (path == file.Target || path.starts_with(file.Target + "/"))) {
      return file.Target;
    }
  }
  return std::nullopt;
}

std::string StagedBatch::oldVersion(size_t index) const { return Join(oldVersions_, std::to_string(index)); }

void StagedBatch::changed() {
  const auto now = std::chrono::steady_clock::now();
  if (!firstChange_) firstChange_ = now;
  window_.Span = now - *firstChange_;
  ++window_.Entries;
}

MaybeError StagedBatch::RemoveNow(const std::string& target) {
  if (auto err = MakeDirAll(oldVersions_, 0700)) return err;
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (!it->File.TempPath().empty() || it->Target != target) continue;
    files_.erase(it);
    break;
  }
  const std::string aside = Join(oldVersions_, "now-" + std::to_string(asideNow_++));
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return SystemError("rename " + target + " to", aside, errno);
  }
  changed();
  return std::nullopt;
}

namespace {

// What would stop the target from being renamed, checked before the first
// rename so that a refusal leaves the product as it was.
MaybeError renameable(const std::string& target, dev_t stage) {
  const std::string folder = DirName(target);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return SystemError("stat", folder, errno);
  if (dir.st_dev != stage) {
    return console::Error{"'" + folder + "' lies on another file system than the update's staging area"};
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return SystemError("write into", folder, errno);
  struct stat st {};
  const bool present = ::lstat(target.c_str(), &st) == 0;
  if (present && S_ISDIR(st.st_mode) && st.st_dev != dir.st_dev) {
    return console::Error{"'" + target + "' is a mount point"};
  }
  if (present && (dir.st_mode & S_ISVTX) && ::geteuid() != 0 && st.st_uid != ::geteuid() && dir.st_uid != ::geteuid()) {
    return SystemError("rename", target, EPERM);
  }
  for (const std::string& path : {folder, target}) {
    if (path == target && (!present || S_ISLNK(st.st_mode))) continue;
    if (IsImmutable(path)) return console::Error{"'" + path + "' is immutable or append-only"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<StagedBatch::Failure> StagedBatch::Commit() { return Commit(Hooks()); }

std::optional<StagedBatch::Failure> StagedBatch::Commit(const Hooks& hooks) {
  std::vector<Pending> files = std::move(files_);
  files_.clear();
  const bool withOld = !oldVersions_.empty();
  std::vector<std::string> kept(files.size());
  std::vector<Entry> entries(files.size());

  std::optional<Failure> failure;
  for (size_t i = 0; i < files.size() && !failure; ++i) {
    if (files[i].File.TempPath().empty()) continue;
    if (auto err = files[i].File.Sync()) failure = Failure{i, files[i].Target, *err};
  }
  if (withOld && !failure && !files.empty()) {
    struct stat stage {};
    if (auto err = MakeDirAll(oldVersions_, 0700)) {
      failure = Failure{0, files[0].Target, *err};
    } else if (::stat(oldVersions_.c_str(), &stage) != 0) {
      failure = Failure{0, files[0].Target, SystemError("stat", oldVersions_, errno)};
    } else if (auto room = RoomForEntries(oldVersions_, files.size())) {
      failure = Failure{0, files[0].Target, *room};
    }
    for (size_t i = 0; i < files.size() && !failure; ++i) {
      if (auto err = renameable(files[i].Target, stage.st_dev)) failure = Failure{i, files[i].Target, *err};
    }
  }
  for (size_t i = 0; i < files.size() && !failure; ++i) {
    entries[i].Target = files[i].Target;
    entries[i].Staged = files[i].File.TempPath();
    if (!withOld) {
      if (auto err = keepOld(files[i].File, kept[i])) failure = Failure{i, files[i].Target, *err};
      continue;
    }
    if (entries[i].Staged.empty()) {
      entries[i].Old = oldVersion(i);
      continue;
    }
    struct stat st {};
    if (::lstat(entries[i].Staged.c_str(), &st) != 0) {
      failure = Failure{i, files[i].Target, SystemError("stat", entries[i].Staged, errno)};
      continue;
    }
    entries[i].Inode = st.st_ino;
    if (::lstat(files[i].Target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    kept[i] = oldVersion(i);
    if (::link(files[i].Target.c_str(), kept[i].c_str()) != 0) {
      failure = Failure{i, files[i].Target, SystemError("link " + files[i].Target + " to", kept[i], errno)};
      kept[i].clear();
    }
    entries[i].Old = kept[i];
  }
  if (!failure && hooks.Begin) hooks.Begin(entries);
  const bool begun = !failure;
  size_t renamed = 0;
  for (; renamed < files.size() && !failure; ++renamed) {
    MaybeError err;
    if (!entries[renamed].Staged.empty()) {
      err = files[renamed].File.Rename();
    } else if (::rename(files[renamed].Target.c_str(), entries[renamed].Old.c_str()) != 0) {
      err = SystemError("rename " + files[renamed].Target + " to", entries[renamed].Old, errno);
    }
    if (err) {
      failure = Failure{renamed, files[renamed].Target, *err};
      break;
    }
    changed();
    if (hooks.AfterRename) hooks.AfterRename(renamed);
  }
  if (failure) {
    // Back to the old files, newest first.
    for (size_t j = renamed; j-- > 0;) {
      const std::string& target = files[j].Target;
      const std::string& old = withOld ? entries[j].Old : kept[j];
      const bool restored = old.empty() ? ::unlink(target.c_str()) == 0 : ::rename(old.c_str(), target.c_str()) == 0;
      if (!restored) {
        failure->Error.Text += "; " + SystemError("restore", target, errno).Text;
      }
    }
  }
  if (!withOld) {
    for (const std::string& k : kept) dropKept(k);
  } else if (failure) {
    for (const std::string& k : kept) {
      if (!k.empty()) ::unlink(k.c_str());
    }
  }
  // Every file is in place now; a folder that cannot be synced is still a
  // failure, as the renames may not survive a crash.
  std::set<std::string> synced;
  if (withOld && renamed > 0) synced.insert(oldVersions_);
  for (size_t i = 0; i < renamed; ++i) {
    const std::string folder = DirName(files[i].Target);
    if (!synced.insert(folder).second) continue;
    // A folder that went aside in the commit is synced in the old versions.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto err = SyncFolder(folder); err && !failure) failure = Failure{i, files[i].Target, *err};
  }
  if (withOld && renamed > 0) {
    if (auto err = SyncFolder(oldVersions_); err && !failure) failure = Failure{0, files[0].Target, *err};
  }
  if (begun && hooks.End) hooks.End();
  return failure;
}

MaybeError StagedBatch::Recover(const std::vector<Entry>& entries, bool& forward) {
  const auto exists = [](const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
  };
  // The commit renames in the list's order: the entries done are those
  // whose source is gone and, for a staged file, whose target is that file.
  const auto done = [&](const Entry& entry) {
    if (entry.Staged.empty()) return exists(entry.Old);
    struct stat st {};
    return !exists(entry.Staged) && ::lstat(entry.Target.c_str(), &st) == 0 &&
           (entry.Inode == 0 || st.st_ino == entry.Inode);
  };
  size_t first = 0;
  while (first < entries.size() && done(entries[first])) ++first;
  forward = true;
  for (size_t i = first; i < entries.size() && forward; ++i) {
    const Entry& entry = entries[i];
    forward = entry.Staged.empty() ? exists(entry.Target) || exists(entry.Old) : exists(entry.Staged);
  }
  if (forward) {
    for (size_t i = first; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      const std::string& from = entry.Staged.empty() ? entry.Target : entry.Staged;
      const std::string& to = entry.Staged.empty() ? entry.Old : entry.Target;
      if (entry.Staged.empty() && !exists(entry.Target)) continue;
      if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename " + from + " to", to, errno);
    }
    return std::nullopt;
  }
  for (size_t j = entries.size(); j-- > 0;) {
    const Entry& entry = entries[j];
    if (!entry.Staged.empty() && exists(entry.Staged)) {
      ::unlink(entry.Staged.c_str());
      continue;
    }
    if (j >= first) continue;
    if (entry.Old.empty()) {
      if (::unlink(entry.Target.c_str()) != 0 && errno != ENOENT) return SystemError("remove", entry.Target, errno);
    } else if (exists(entry.Old) && ::rename(entry.Old.c_str(), entry.Target.c_str()) != 0) {
      return SystemError("rename " + entry.Old + " to", entry.Target, errno);
    }
  }
  return std::nullopt;
}

void StagedBatch::RemoveLeftovers(const std::string& target) {
  const std::string base = BaseName(target);
  removeLeftovers(DirName(target), [&base](std::string_view targetBase) { return targetBase == base; });
}

void StagedBatch::RemoveLeftoversIn(const std::string& folder, const std::vector<std::string>& keep) {
  removeLeftovers(
      folder, [](std::string_view targetBase) { return !targetBase.empty(); }, keep);
}

}  // namespace fs
