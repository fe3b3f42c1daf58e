#include "fs/staged_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include "fs/attributes.h"
#include "fs/copy.h"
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
void removeLeftovers(const std::string& folder, Wanted wanted) {
  const Listing listing = ListDir(folder);
  for (const std::string& name : listing.Names) {
    std::string_view temporary = name;
    if (temporary.ends_with(keptSuffix)) temporary.remove_suffix(keptSuffix.size());
    const std::optional<std::string_view> targetBase = TemporaryTargetBase(temporary);
    if (!targetBase || !wanted(*targetBase)) continue;
    const std::string path = Join(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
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
  for (const AtomicFile& file : files_) {
    if (file.Target().starts_with(inside)) return true;
  }
  return false;
}

MaybeError StagedBatch::Add(AtomicFile file) {
  // Set before the rename, so that a kill leaves the old file or the new
  // one with its right owner.
  TakeOwnerOfPlace(file.Fd(), file.Target());
  if (auto err = file.Finish()) return err;
  files_.push_back(std::move(file));
  return std::nullopt;
}

bool StagedBatch::Holds(const std::string& target) const {
  for (const AtomicFile& file : files_) {
    if (file.Target() == target) return true;
  }
  return false;
}

std::optional<StagedBatch::Failure> StagedBatch::Commit() {
  std::vector<AtomicFile> files = std::move(files_);
  files_.clear();
  std::vector<std::string> kept(files.size());

  std::optional<Failure> failure;
  for (size_t i = 0; i < files.size() && !failure; ++i) {
    if (auto err = files[i].Sync()) failure = Failure{i, files[i].Target(), *err};
  }
  for (size_t i = 0; i < files.size() && !failure; ++i) {
    if (auto err = keepOld(files[i], kept[i])) failure = Failure{i, files[i].Target(), *err};
  }
  size_t renamed = 0;
  for (; renamed < files.size() && !failure; ++renamed) {
    if (auto err = files[renamed].Rename()) {
      failure = Failure{renamed, files[renamed].Target(), *err};
      break;
    }
  }
  if (failure) {
    // Back to the old files, newest first.
    for (size_t j = renamed; j-- > 0;) {
      const std::string& target = files[j].Target();
      const bool restored =
          kept[j].empty() ? ::unlink(target.c_str()) == 0 : ::rename(kept[j].c_str(), target.c_str()) == 0;
      if (!restored) {
        failure->Error.Text += "; " + SystemError("restore", target, errno).Text;
      }
    }
  }
  for (const std::string& k : kept) dropKept(k);
  // Every file is in place now; a folder that cannot be synced is still a
  // failure, as the renames may not survive a crash.
  std::set<std::string> synced;
  for (size_t i = 0; i < renamed; ++i) {
    const std::string folder = DirName(files[i].Target());
    if (!synced.insert(folder).second) continue;
    if (auto err = SyncFolder(folder); err && !failure) failure = Failure{i, files[i].Target(), *err};
  }
  return failure;
}

void StagedBatch::RemoveLeftovers(const std::string& target) {
  const std::string base = BaseName(target);
  removeLeftovers(DirName(target), [&base](std::string_view targetBase) { return targetBase == base; });
}

void StagedBatch::RemoveLeftoversIn(const std::string& folder) {
  removeLeftovers(folder, [](std::string_view targetBase) { return !targetBase.empty(); });
}

}  // namespace fs
