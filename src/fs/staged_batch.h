// A set of file replacements that lands whole or not at all: every new file
// is first written completely beside its target, and only then are they
// renamed over the targets, one after the other. When a rename fails, the
// targets already replaced get their old files back; no temporary is left on
// any way out the process takes itself. Each staged file is closed once it is
// written, so a batch holds names, not descriptors, however many files it
// has; all are synced together before the first rename, and each folder once
// after the last, since one sync after another is what a large batch waits
// on.
//
// A batch given a folder for old versions (on the product's file system)
// also takes removals: a removed file or folder is moved into that folder
// rather than deleted, and every replaced file leaves its old version
// there too, so that a commit cut short can be rolled back as well as
// forward. Its commit checks every target first, then tells its caller the
// list before the first rename and again after the last: the renames alone
// are the time in which the product is neither old nor new.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/error.h"
#include "fs/atomic_file.h"

namespace fs {

class StagedBatch {
 public:
  // One change of the commit. A replacement's Staged is its temporary
  // beside the target, a removal's is empty; Old is where the old version
  // goes, empty for a file that did not exist.
  struct Entry {
    std::string Target;
    std::string Staged;
    std::string Old;
    // The staged file's inode, which the target has once it is in place.
    uint64_t Inode = 0;
    bool operator==(const Entry&) const = default;
  };
  // Told before the first rename and after the last (and after a commit
  // that failed and was put back).
  struct Hooks {
    std::function<void(const std::vector<Entry>&)> Begin{};
    std::function<void()> End{};
    // After each rename of the commit, with the entry's index.
    std::function<void(size_t)> AfterRename{};
  };
  // The time from the first change of a target to the last, and their
  // number.
  struct Window {
    size_t Entries = 0;
    std::chrono::nanoseconds Span{0};
  };

  StagedBatch() = default;
  // Removals and old versions go into the folder, which the batch makes.
  explicit StagedBatch(std::string oldVersions) : oldVersions_(std::move(oldVersions)) {}

  // Copies the source into a temporary beside the target, with the source's
  // permission bits. On failure the batch holds nothing of this file.
  console::MaybeError Stage(const std::string& source, const std::string& target);
  // Takes a temporary the caller has written whole. On failure the batch
  // holds nothing of this file. Like Stage, it gives the temporary the
  // owner and group of the file it replaces, or of the folder it lands in
  // (where the process may).
  console::MaybeError Add(AtomicFile file);
  // Moves the file or folder aside at the commit. False when there is
  // nothing at the path. Needs the folder for old versions.
  [[nodiscard]] bool Remove(const std::string& target);
  // Moves it aside at once: for a path whose place a staged file or folder
  // needs before the commit.
  console::MaybeError RemoveNow(const std::string& target);
  // Whether the path, or a folder above it, is to be removed at the commit.
  std::optional<std::string> RemovalAtOrAbove(const std::string& path) const;
  // Whether a staged file will replace the path.
  bool Holds(const std::string& target) const;
  // Whether a staged file lies somewhere below the folder.
  bool HoldsBelow(const std::string& folder) const;

  struct Failure {
    size_t Index;  // in the order the files were staged
    std::string Target;
    console::Error Error;
  };
  // Syncs every staged file, then puts each in place. On failure, the
  // targets are as they were before (unless putting one back failed too: the error then says
  // so) and every temporary is gone. The batch is empty afterwards.
  [[nodiscard]] std::optional<Failure> Commit(const Hooks& hooks);
  [[nodiscard]] std::optional<Failure> Commit();

  size_t Size() const { return files_.size(); }
  const Window& Measured() const { return window_; }

  // Finishes the commit a killed process left, as its list says: forward
  // when every pending entry still has what it puts in place, back from the
  // old versions otherwise. Says which it took in `forward`.
  static console::MaybeError Recover(const std::vector<Entry>& entries, bool& forward);

  // Removes what a batch that was killed (SIGKILL leaves no way to clean
  // up) left beside the target: its temporary, and the second name of the
  // old file kept while renaming. Only regular files named exactly as a
  // batch names them are touched.
  static void RemoveLeftovers(const std::string& target);
  // The same for every file of the folder, those that a killed batch was
  // adding included: for a folder whose batches may name any file.
  // The paths in `keep` stay: what the journal of a commit cut short still
  // needs.
  static void RemoveLeftoversIn(const std::string& folder, const std::vector<std::string>& keep = {});

 private:
  struct Pending {
    AtomicFile File;  // empty for a removal
    std::string Target;
  };
  std::string oldVersion(size_t index) const;
  void changed();

  std::vector<Pending> files_;
  std::string oldVersions_;
  size_t asideNow_ = 0;
  Window window_;
  std::optional<std::chrono::steady_clock::time_point> firstChange_;
};

}  // namespace fs
