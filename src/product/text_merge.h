// Three-way merge of one text file: the administrator's version ("mine"),
// the previous pristine version ("older") and the new pristine version
// ("yours"). A change of the update lands only where the previous pristine
// version anchors it, so an update can never slide onto a look-alike block
// elsewhere in the file. GNU diff3 finds the changed regions; the merge
// itself is assembled here from the three files.
#pragma once

#include <string>

#include "console/error.h"
#include "fs/process.h"

namespace product {

struct TextMerge {
  // Some change of the update overlaps a change of the administrator.
  bool Conflict = false;
  // The new content of the administrator's file: the clean merge, or with a
  // conflict their version of every overlapping region and every other
  // change of the update applied.
  std::string Merged;
  // With a conflict: the update's changes that were not applied, as a
  // unified diff without context from `oldLabel` to `newLabel`.
  std::string Rejected;
  // The files could not be compared (one is missing or binary, or diff3
  // could not run); the other fields are empty then.
  console::MaybeError Error;
};

// `scratch` is a file the merge may create for diff3's answer.
TextMerge MergeText(const std::string& mine, const std::string& older, const std::string& yours,
                    const std::string& scratch, const std::string& oldLabel, const std::string& newLabel);

// MergeText in two halves: diff3 is started on the three files, and its
// answer is read and the merge assembled later, so that a caller with many
// files keeps a few comparisons running while it does other work.
class Diff3Run {
 public:
  static Diff3Run Start(const std::string& mine, const std::string& older, const std::string& yours,
                        const std::string& scratch);
  Diff3Run() = default;
  Diff3Run(Diff3Run&& other) noexcept;
  Diff3Run& operator=(Diff3Run&& other) = delete;
  // A run dropped unfinished is still waited for, so no child is left over.
  ~Diff3Run() { Wait(); }
  // Waits for diff3 to end; later calls return at once.
  void Wait();
  // The files must be the ones it was started on, unchanged.
  TextMerge Finish(const std::string& oldLabel, const std::string& newLabel);

 private:
  std::string mine_, older_, yours_, scratch_;
  fs::StartedProcess child_;
  bool waited_ = true;
  console::MaybeError error_;
};

}  // namespace product
