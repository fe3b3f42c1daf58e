// The update run's JSON document (--json): what the run did, as one document
// on standard output on every way out, a failure's and an interrupt's
// included. The run records its steps as it takes them; the document reads
// the rest back from the product's own files once the run has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/history.h"
#include "config/installation.h"
#include "fs/staged_batch.h"
#include "product/merge.h"

namespace run {

// The schema of the document; it changes only when a member's meaning does.
inline constexpr int runSchema = 1;

// A file of the merge that recorded resolutions resolved, in part or whole.
struct ReplayedFile {
  std::string Path;
  size_t Regions = 0;
  size_t Replayed = 0;
  bool Finished = false;  // put in place without a --continue
  bool operator==(const ReplayedFile&) const = default;
};

// The outcome of a run as its document gives it.
struct RunOutcome {
  std::string Result{};  // updated, up-to-date, conflicts, tool-updated or failed
  std::string Pattern{};
  std::string Channel{};
  std::optional<int64_t> From = std::nullopt;
  std::optional<int64_t> To = std::nullopt;
  std::vector<std::string> Updates = {};
  std::vector<std::string> Conflicts = {};
  std::string Backup{};   // empty: none
  std::string Summary{};  // empty: none
  std::optional<std::string> Message = std::nullopt;
  // The merge's commit, when the run made one: its entries and the time
  // from the first change of the product to the last.
  std::optional<fs::StagedBatch::Window> Commit = std::nullopt;
  // The hold that capped the run, with what it kept back.
  std::optional<config::Hold> Hold = std::nullopt;
  std::vector<ReplayedFile> Replays = {};
};

// The document, with its line break.
std::string RunDocument(const RunOutcome& outcome);

// For an update run with --json, before anything else of it: standard output
// is kept for the document, no prompt is ever shown, and every end through
// the exit operations writes the document of the run as far as it got.
void StartRunDocument();

// The steps of the run, as it takes them on the main thread. They also make
// the run's record in the product's history (config/history): once the run
// starts to change the product, every end of the run writes it, a
// failure's and an interrupt's included. A run that ends before changes
// nothing there, as it changes nothing else in the product.
// The start of an update run, as its journal and its record name it.
void RecordRunStart(int64_t started);
// The product, its channel and where its conflicts are listed, as the record
// says now.
void RecordRunProduct(const config::Installation& installation);
// The check: the level it started from and the number of updates it found.
void RecordCheck(const config::Installation& installation, int64_t from, int64_t count);
// The updates the run applies, in order, and the level they bring.
void RecordListed(const std::vector<std::string>& updates, int64_t to);
// The backup the run took.
void RecordBackupTaken(const std::string& backup);
// The product changes from here on: the run is on record.
void OpenRunRecord();
// The plan the merge applies: its actions go into the record, which is
// written now, before the product changes, as a run still going
// (`running`), so that a run killed from here on is on record.
void RecordPlan(const product::MergePlan& plan);
// The record of a run that returned, with the conflicts it left, written
// once and for good: a signal from here on does not change it.
void EndRunRecord();
// The backup a revert of this run's changes goes back to: the one this run
// took, or that of the unfinished run it finishes.
void RecordRevertPoint(const std::string& backup);
// The replays of the merge's plan.
void RecordReplays(const product::MergePlan& plan);

// The hold that capped the run.
void RecordHold(const config::Hold& hold);
// The window of the merge's commit.
void RecordCommit(const fs::StagedBatch::Window& window);
// Its span in milliseconds, to the microsecond, as the document and the
// update log keep it.
double CommitWindowMs(const fs::StagedBatch::Window& window);

// The end of a run that returned: its document on standard output, naming
// the PDF summary the run stored (empty: none). A failure to write it ends
// the process with status 1, without another.
void EndRunDocument(const std::string& summary);

}  // namespace run
