// The history of the runs: one record per run that changed the product or
// set out to (an update run once its check found updates, a revert), in the
// product's `updates/history` folder beside the update logs. A record is a
// small JSON document, replaced atomically as the run goes on: written
// before the merge changes the product (so that a run killed from then on
// is on record), and again at its end; --continue adds its resolutions to
// the record of the run that left the conflicts. The folder keeps the
// records of the last historyRuns runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"

namespace config {

// How many records the folder keeps: writing one more removes the oldest.
inline constexpr size_t historyRuns = 100;
// What one record keeps of a run's plan: a run that touches more paths
// keeps the first ones (in path order), counts the rest and keeps the
// count of every action, so that a record stays small whatever the run.
inline constexpr size_t maxRecordedActions = 5000;
inline constexpr size_t maxRecordedActionBytes = size_t{512} * 1024;
// A record file larger than this is not read: no record the tool writes
// comes near it.
inline constexpr int64_t maxRecordFileSize = int64_t{4} * 1024 * 1024;

// The results a record gives besides those of an update run's document: a
// run that is still going (or was killed: the next run, or --status when no
// run holds the product's lock, calls it interrupted), one ended by a
// signal, and a revert.
inline constexpr const char* runningResult = "running";
inline constexpr const char* interruptedResult = "interrupted";
inline constexpr const char* revertedResult = "reverted";

struct RecordedAction {
  std::string Path;  // relative to the product, beginning with "/"
  std::string Action;

  bool operator==(const RecordedAction&) const = default;
};

// A conflict put in place by --continue: checked, or accepted as it was.
struct RecordedResolution {
  std::string Path;
  std::string How;  // "checked" or "accepted"
  int64_t Time = 0;
  std::string SystemUser;

  bool operator==(const RecordedResolution&) const = default;
};

struct RunRecord {
  int64_t Started = 0;             // milliseconds since the epoch; names the file
  std::optional<int64_t> Ended{};  // none while it runs, and for a killed run
  std::string Mode = "update";     // "update" or "revert"
  std::string Result{};            // updated, conflicts, failed, interrupted, reverted
  std::string SystemUser{};        // who ran it on the host
  std::string Account{};           // the service account of the login, empty when none
  std::string Product{};           // the pattern
  std::string Channel{};
  std::optional<int64_t> From{};       // the level before
  std::optional<int64_t> To{};         // the level it brought (or, for a failed run, was bringing)
  std::vector<std::string> Updates{};  // the updates it applied, in order
  std::string Backup{};                // the backup it took (a revert: the one it restored)
  std::vector<RecordedAction> Actions{};
  size_t ActionsOmitted = 0;                     // past the bound
  size_t ActionBytes = 0;                        // what the kept actions take in the file
  std::map<std::string, size_t> ActionCounts{};  // every action of the plan, kept or omitted
  std::vector<std::string> Conflicts{};          // within the same bounds, of their own
  size_t ConflictsOmitted = 0;
  size_t ConflictBytes = 0;
  // One for each kept conflict at most.
  std::vector<RecordedResolution> Resolutions{};
  std::string Message{};  // why it failed; empty for none

  bool operator==(const RunRecord&) const = default;
};

// Adds an action of the plan to the record, within the bounds.
void AddRecordedAction(RunRecord& record, std::string_view path, std::string_view action);
// Adds a conflict the run left, within bounds of the same size.
void AddRecordedConflict(RunRecord& record, std::string_view path);

// The record as its file holds it, with a line break; and back. The reason
// when the text is not a record.
std::string RunRecordText(const RunRecord& record);
console::MaybeError ParseRunRecord(std::string_view text, RunRecord& out);

// <product>/updates/history/<started>.json
std::string RunRecordPath(const std::string& productRoot, int64_t started);

// Writes the record atomically (the folder made when missing), then removes
// the oldest records past historyRuns.
console::MaybeError WriteRunRecord(const std::string& productRoot, const RunRecord& record);

// Writes the record, and on failure tells it in a keyword line and goes on:
// the history must never stop the work it records.
void WriteRunRecordOrWarn(const std::string& productRoot, const RunRecord& record);

// A record that cannot be read: its file and why.
struct UnreadableRecord {
  std::string Path;
  std::string Problem;
};

// The product's records, newest first, and those that cannot be read.
struct History {
  std::vector<RunRecord> Runs;
  std::vector<UnreadableRecord> Unreadable;
};
History ReadHistory(const std::string& productRoot);

// The newest record, when there is one and it can be read.
std::optional<RunRecord> ReadNewestRunRecord(const std::string& productRoot);

// The record of the run that started then, when it can be read.
std::optional<RunRecord> ReadRunRecord(const std::string& productRoot, int64_t started);

// The user the process runs as, by name (its number when it has none).
std::string CurrentSystemUser();

// Milliseconds since the epoch now.
int64_t NowMilliseconds();

// A time in milliseconds since the epoch in RFC 3339 form, UTC, with whole
// seconds ("2025-12-15T09:13:20Z"); "" for a time the system cannot break
// down.
std::string RFC3339UTC(int64_t milliseconds);

}  // namespace config
