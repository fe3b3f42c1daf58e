// The journal of the update run that is changing the product. It is written
// right before the merge first touches the product, and removed once the
// update log records the new level. A journal found at the start of
// a run therefore means an earlier run stopped on the way: the product may be
// half-updated, and that run's backup, not a copy of the product as it is
// now, is where a revert must go back to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"
#include "fs/staged_batch.h"

namespace config {

// How far the run got.
enum class RunStep {
  Merging,     // carrying the updates into the product
  Reporting,   // product merged; summary and update log not yet written
  Committing,  // inside the merge's commit: renaming the staged entries into place
};

// What a run did with the commit a killed run left.
enum class CommitRecovery {
  None,
  Forward,  // every staged entry was there: the commit was finished
  Back,     // one was missing: the old versions were put back
};

struct RunJournal {
  int64_t Started = 0;  // milliseconds since the epoch, UTC
  std::string Backup;   // the run's backup folder
  int64_t BackupSize = 0;
  // The backup was written with its manifest (`backup.manifest`, written
  // only when true).
  bool BackupManifest = false;
  int64_t From = -1;  // the level the product stood at: the last applied update, -1 for none
  int64_t To = 0;     // the level the run brings it to
  RunStep Step = RunStep::Merging;
  // While committing: the commit's renames, in order.
  std::vector<fs::StagedBatch::Entry> Commit{};
  CommitRecovery Recovered = CommitRecovery::None;

  bool operator==(const RunJournal&) const = default;
};

// A journal lists every rename of a commit, so it may be far larger than a
// configuration file: a few hundred bytes an entry.
inline constexpr int64_t MaxJournalSize = int64_t{256} * 1024 * 1024;

std::string_view RunStepName(RunStep step);
std::string_view CommitRecoveryName(CommitRecovery recovery);

std::string JournalToYaml(const RunJournal& journal);
// The journal of the text; the reader's message for one that is not a journal.
console::MaybeError ParseJournal(const std::string& content, RunJournal& out);

// The product's journal, when there is one. One that cannot be read or is
// not a journal ends the process, naming the file.
std::optional<RunJournal> LoadJournal(const std::string& productRoot);
// Replaces the journal atomically; a failure ends the process.
void WriteJournal(const RunJournal& journal, const std::string& productRoot);
// A failure to remove it ends the process.
void RemoveJournal(const std::string& productRoot);

}  // namespace config
