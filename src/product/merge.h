// Carries the difference between two pristine copies of the product (the
// previous copy, at the level the product is at, and the pristine copy,
// with the new updates installed) into the administrator's product,
// so that their own changes survive: removed files are deleted, added files
// copied in, changed archives replaced and every other changed file merged
// three-way. Files that cannot be merged are left as conflicts for
// `update --continue`.
//
// The merge is made in two steps: PlanMerge decides what happens to every
// path and why, writing nothing into the product, and ApplyMerge carries out
// exactly that plan. A preview shows the same plan the run applies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fs/staged_batch.h"

namespace product {

// What the update did to a path, between the two pristine copies.
enum class FileChange { Removed, Added, Updated };

// How a changed path is carried over; decided on the whole relative path,
// so a folder named lib.jar.d makes everything below it binary.
enum class FileClass { Binary, WebArchive, Text };

// What the merge does to the product's file.
enum class MergeAction {
  Remove,    // the product's file is deleted
  Add,       // the new file is copied in, over a file of that name
  Replace,   // the new version takes the place of the product's
  Merge,     // the merged text is written; it merged cleanly
  Conflict,  // left for the administrator: the companions go beside it
  Keep,      // the product's file stays as it is
  Replay,    // a conflict every region of which is resolved as the administrator did before
};

// Why, in the administrator's terms.
enum class MergeReason {
  RemovedByUpdate,          // the administrator had not changed it
  RemovedWithLocalChanges,  // warned: the changed version is in the backup
  KeptBecameFolder,         // warned: a folder of the update takes its place
  KeptBelowKeptFile,        // below a file kept for the reason above
  KeptFolderBecameFile,     // warned: the administrator's files are in that folder
  AddedByUpdate,            // the product had no file there
  AddedOverOwnFile,         // an archive, over a file of that name (text there is merged)
  ArchiveChanged,           // a changed binary or web archive
  NotChangedLocally,        // text: the product had the previous version
  AlreadyUpdated,           // text: the product already had the new version
  MergedCleanly,            // text: both changed, in different lines
  ChangedOnBothSides,       // text: both changed the same lines
  CannotMergeInPlace,       // text: not a regular text file on one side
  ResolvedAsBefore,         // text: a conflict resolved by recorded resolutions
  KeptMine,                 // text: every conflict kept the administrator's lines, as they asked
};

// One path of the merge, in the order the merge acts on it.
struct PlannedFile {
  std::string Path{};  // relative to the roots, beginning with "/"
  FileChange Change = FileChange::Updated;
  FileClass Class = FileClass::Text;
  MergeAction Action = MergeAction::Keep;
  MergeReason Reason = MergeReason::NotChangedLocally;
  // Where the new version is read from: the pristine copy, or the
  // scratch copy of a changed archive.
  std::string Source{};
  // Text conflicts: the previous version, copied beside the product's file
  // as its ".old" companion.
  std::string Older{};
  // Text: the new content of the product's file (nothing when a conflict
  // leaves the file as it is), and the update's changes that were not
  // applied.
  std::optional<std::string> Merged = std::nullopt;
  std::string Rejected{};
  // Text conflicts merged line by line: the merge with each conflicting
  // region marked, the ".merged" companion to resolve from.
  std::optional<std::string> Marked = std::nullopt;
  // Text: why the three versions could not be merged line by line, and why
  // the whole difference could not be taken; for the verbose log.
  std::string MergeFailure{};
  std::string DiffFailure{};
  // Text conflicts: how many regions conflict, how many of them recorded
  // resolutions resolve (then the marked-up merge holds them), the records
  // used, and why a replay that resolved them all was not used.
  size_t Regions = 0;
  size_t Replayed = 0;
  // Regions resolved by a keep-mine rule, and the update's lines dropped.
  size_t Kept = 0;
  std::string Dropped{};
  std::vector<std::string> ReplayKeys{};
  std::string ReplayRefused{};
  // Replay: the file as the recorded resolutions make it; whether it is
  // put in place at once rather than left for review as its ".final".
  std::optional<std::string> Final = std::nullopt;
  bool FinishReplay = false;
  // Web archives: the folder it was unpacked into, relative, when there is
  // one; whether it is deleted or kept with a warning.
  std::string Unpacked{};
  bool DeleteUnpacked = false;
};

struct MergePlan {
  // The paths it was made from: the two pristine copies, the product, and
  // the scratch folder holding the copies and answers it refers to.
  std::string Previous;
  std::string Pristine;
  std::string Product;
  std::string Scratch;
  // Removed, added, then changed binary archives, web archives and text, as
  // the walk met them within each group: the order of the details listing
  // and of the carry-over.
  std::vector<PlannedFile> Files;
  // Folders only the previous version had, parents first; each goes once
  // the removals left it empty.
  std::vector<std::string> EmptiedFolders;
};

// Where the merge finds recorded resolutions, and whether a file they
// resolve entirely (and that passes its checks) is put in place at once.
struct ReplayOptions {
  std::string Store{};  // empty: no replay
  bool Finish = false;
};

// Both pristine copies and the product clean; `scratch` an existing folder
// that the planning may write into, kept until the plan is applied. Reads
// the product and writes nothing into it.
MergePlan PlanMerge(const std::string& previousCopy, const std::string& pristineCopy, const std::string& product,
                    const std::string& scratch, const ReplayOptions& replay = {});

// The [WARNING] text of a planned file, empty for none. `backup` is the
// backup made before the update, empty when none is recorded.
std::string MergeWarning(const MergePlan& plan, const PlannedFile& file, const std::string& backup);

// The details listing of a plan, as --details prints it.
std::string DetailsListing(const MergePlan& plan);

// What applying a plan needs besides the plan.
struct MergeTargets {
  std::string ConflictsFile{};
  std::string Backup{};  // empty when none is recorded
  // Told when the commit begins and ends (the driver journals it).
  fs::StagedBatch::Hooks Commit{};
  // The old versions the commit moved aside stay for the caller to remove
  // (the driver, once the update log is written); otherwise they go with
  // the merge.
  bool KeepOldVersions = false;
  // Given the window of the changes once the merge is applied.
  std::function<void(const fs::StagedBatch::Window&)> Measured{};
  ReplayOptions Replay{};
};

// Carries the plan out in the product, removes the scratch folder, and
// returns the number of conflicts.
int ApplyMerge(const MergePlan& plan, const MergeTargets& targets);

// Plans the merge of the difference between the two pristine copies into
// the product folder, in the working folder "diff" beside the pristine copy
// (made now, gone on every way out), hands the plan to `beforeApplying`
// when there is one (the driver lists it for --details), and applies it
// with conflicts.yaml beside that folder. `backup` is the folder named in a
// warning about a file the administrator changed and the update removes
// (empty when none). All paths clean. Returns the number of conflicts.
int MergeConfigs(const std::string& previousCopy, const std::string& pristineCopy, const std::string& productFolder,
                 const std::string& backup, const std::function<void(const MergePlan&)>& beforeApplying = nullptr,
                 MergeTargets targets = {});

}  // namespace product
