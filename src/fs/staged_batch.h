// A set of file replacements that lands whole or not at all: every new file
// is first written completely beside its target, and only then are they
// renamed over the targets, one after the other. When a rename fails, the
// targets already replaced get their old files back; no temporary is left on
// any way out the process takes itself. Each staged file is closed once it is
// written, so a batch holds names, not descriptors, however many files it
// has; all are synced together before the first rename, and each folder once
// after the last, since one sync after another is what a large batch waits
// on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "console/error.h"
#include "fs/atomic_file.h"

namespace fs {

class StagedBatch {
 public:
  // Copies the source into a temporary beside the target, with the source's
  // permission bits. On failure the batch holds nothing of this file.
  console::MaybeError Stage(const std::string& source, const std::string& target);
  // Takes a temporary the caller has written whole. On failure the batch
  // holds nothing of this file. Like Stage, it gives the temporary the
  // owner and group of the file it replaces, or of the folder it lands in
  // (where the process may).
  console::MaybeError Add(AtomicFile file);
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
  [[nodiscard]] std::optional<Failure> Commit();

  size_t Size() const { return files_.size(); }

  // Removes what a batch that was killed (SIGKILL leaves no way to clean
  // up) left beside the target: its temporary, and the second name of the
  // old file kept while renaming. Only regular files named exactly as a
  // batch names them are touched.
  static void RemoveLeftovers(const std::string& target);
  // The same for every file of the folder, those that a killed batch was
  // adding included: for a folder whose batches may name any file.
  static void RemoveLeftoversIn(const std::string& folder);

 private:
  std::vector<AtomicFile> files_;
};

}  // namespace fs
