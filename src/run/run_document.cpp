#include "run/run_document.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/history.h"
#include "config/paths.h"
#include "console/exits.h"
#include "console/output.h"
#include "console/prompt.h"
#include "run/dry_run.h"
#include "run/hold.h"
#include "run/product_state.h"
#include "updates/reports.h"

namespace run {

namespace {

constexpr const char* interruptedMsg = "interrupted";

using Json = nlohmann::ordered_json;

// What the run has recorded so far. An interrupt ends the process from the
// watcher's thread while the main thread may be recording: both hold the
// lock.
struct Recorded {
  std::string Pattern;
  std::string Channel;
  std::string ProductFolder;
  std::string ConflictsFile;
  std::optional<int64_t> From;
  std::optional<int64_t> Count;
  std::string Backup;
  std::optional<fs::StagedBatch::Window> Commit;
  std::optional<config::Hold> Hold;
  std::vector<ReplayedFile> Replays;
  // The run owes its document (--json).
  bool Document = false;
  // The run's record in the history: made by a check that finds updates,
  // opened once the run starts to change the product, written at the plan
  // and once more, for good, at the run's end.
  int64_t Started = 0;
  std::optional<config::RunRecord> History;
  bool HistoryOpen = false;
  bool HistoryClosed = false;
};

// Process-wide because the exit operations write the failure document from
// whichever thread ends the process: what it says of the run lives here.
std::mutex recordedMutex;
Recorded recorded;

Recorded snapshot() {
  std::lock_guard lock(recordedMutex);
  return recorded;
}

void takeProduct(const config::Installation& installation) {
  recorded.Pattern = installation.Product.Pattern;
  recorded.Channel = installation.Channel;
  recorded.ProductFolder = installation.ProductRoot;
  if (!installation.Product.Pattern.empty() && !installation.UUID.empty()) {
    recorded.ConflictsFile = config::ConflictsFile(installation);
  }
}

// What every document says of the run, from what it recorded and from the
// conflicts left in the work folder.
RunOutcome outcomeOf(const Recorded& r, const char* result) {
  RunOutcome outcome{.Result = result, .Pattern = r.Pattern, .Channel = r.Channel, .From = r.From, .Backup = r.Backup};
  outcome.Commit = r.Commit;
  outcome.Hold = r.Hold;
  outcome.Replays = r.Replays;
  for (const auto& entry : PendingConflicts(r.ConflictsFile)) outcome.Conflicts.push_back(entry.first);
  return outcome;
}

// The updates the log of that level records.
std::vector<std::string> loggedUpdates(const std::vector<LoggedRun>& runs, int64_t level) {
  for (const LoggedRun& run : runs) {
    if (run.Level == level && run.Log) return run.Log->InstalledUpdates;
  }
  return {};
}

RunOutcome finished(const Recorded& r, const std::string& summary) {
  if (!r.Count || *r.Count <= 0) {
    RunOutcome outcome = outcomeOf(r, "up-to-date");
    outcome.To = r.From;
    return outcome;
  }
  RunOutcome outcome = outcomeOf(r, "updated");
  if (!outcome.Conflicts.empty()) outcome.Result = "conflicts";
  const std::vector<LoggedRun> runs = LoggedRuns(r.ProductFolder);
  outcome.To = LevelOf(runs);
  outcome.Updates = loggedUpdates(runs, *outcome.To);
  outcome.Summary = summary;
  return outcome;
}

// A run that changed the product has a journal until its update log is
// written: the level it goes to is the journal's.
RunOutcome failed(const Recorded& r, std::string_view message) {
  RunOutcome outcome = outcomeOf(r, "failed");
  outcome.Message = std::string(message.empty() ? std::string_view(interruptedMsg) : message);
  if (r.Backup.empty() || r.ProductFolder.empty()) return outcome;
  if (const std::optional<config::RunJournal> journal = ReadJournal(r.ProductFolder)) {
    outcome.To = journal->To;
    outcome.Updates = loggedUpdates(LoggedRuns(r.ProductFolder), journal->To);
  }
  return outcome;
}

void writeFailureDocument(std::string_view message) {
  (void)console::WriteDocument(RunDocument(failed(snapshot(), message)));
}

// The record's conflicts: those the run leaves, as far as it keeps them.
void takeLeftConflicts(const Recorded& r, config::RunRecord& record) {
  record.Conflicts.clear();
  record.ConflictsOmitted = 0;
  record.ConflictBytes = 0;
  for (const auto& entry : PendingConflicts(r.ConflictsFile)) config::AddRecordedConflict(record, entry.first);
}

// Writes the record as the run ends, once; under the lock. It must not end
// the process: a failure to write it is told and the end goes on.
void closeRecord(const std::string& result, std::string_view message) {
  if (!recorded.History || !recorded.HistoryOpen || recorded.HistoryClosed) return;
  config::RunRecord& record = *recorded.History;
  record.Result = result;
  record.Message = std::string(message);
  record.Ended = config::NowMilliseconds();
  takeLeftConflicts(recorded, record);
  if (record.Updates.empty() && record.To)
    record.Updates = loggedUpdates(LoggedRuns(recorded.ProductFolder), *record.To);
  recorded.HistoryClosed = true;
  config::WriteRunRecordOrWarn(recorded.ProductFolder, record);
}

// Every end of an update run with a status other than 0: its record, then
// its document when it owes one.
void writeFailureReport(std::string_view message) {
  bool document = false;
  {
    std::lock_guard lock(recordedMutex);
    closeRecord(message.empty() ? config::interruptedResult : "failed", message);
    document = recorded.Document;
  }
  if (document) writeFailureDocument(message);
}

// The tool replaced itself: the product is as it was, and the next run, of
// the new tool, updates it.
void writeToolUpdatedDocument(std::string_view message) {
  RunOutcome outcome = outcomeOf(snapshot(), "tool-updated");
  outcome.Message = std::string(message);
  (void)console::WriteDocument(RunDocument(outcome));
}

Json orNull(const std::optional<int64_t>& level) { return level ? Json(*level) : Json(nullptr); }
Json orNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

std::string RunDocument(const RunOutcome& outcome) {
  Json document = {{"schema", runSchema},
                   {"mode", "update"},
                   {"result", outcome.Result},
                   {"product", orNull(outcome.Pattern)},
                   {"channel", outcome.Channel},
                   {"from", orNull(outcome.From)},
                   {"to", orNull(outcome.To)},
                   {"updates", outcome.Updates},
                   {"conflicts", outcome.Conflicts},
                   {"backup", orNull(outcome.Backup)},
                   {"summary", orNull(outcome.Summary)}};
  if (outcome.Commit) {
    document["commit"] = {{"entries", outcome.Commit->Entries}, {"window_ms", CommitWindowMs(*outcome.Commit)}};
  }
  if (outcome.Hold) document["hold"] = HoldJson(*outcome.Hold);
  if (!outcome.Replays.empty()) {
    Json replays = Json::array();
    for (const ReplayedFile& file : outcome.Replays) {
      replays.push_back(
          {{"path", file.Path}, {"regions", file.Regions}, {"replayed", file.Replayed}, {"finished", file.Finished}});
    }
    document["replays"] = replays;
  }
  if (outcome.Message) document["message"] = *outcome.Message;
  // Paths and the service's words may be any bytes: what is not UTF-8 is
  // replaced rather than refused, and everything but ASCII is escaped.
  return document.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

void StartRunDocument() {
  {
    std::lock_guard lock(recordedMutex);
    recorded.Document = true;
  }
  console::KeepStandardOutputForDocument();
  console::ForbidPrompts();
  console::SetFailureReport(writeFailureReport);
  console::SetGracefulEndReport(writeToolUpdatedDocument);
}

void RecordRunProduct(const config::Installation& installation) {
  std::lock_guard lock(recordedMutex);
  takeProduct(installation);
}

void RecordRunStart(int64_t started) {
  {
    std::lock_guard lock(recordedMutex);
    recorded.Started = started;
    recorded.History.reset();
    recorded.HistoryOpen = false;
    recorded.HistoryClosed = false;
  }
  console::SetFailureReport(writeFailureReport);
}

void RecordCheck(const config::Installation& installation, int64_t from, int64_t count) {
  std::lock_guard lock(recordedMutex);
  takeProduct(installation);
  recorded.From = from;
  recorded.Count = count;
  if (count <= 0 || recorded.History) return;
  recorded.History = config::RunRecord{.Started = recorded.Started,
                                       .Result = config::runningResult,
                                       .SystemUser = config::CurrentSystemUser(),
                                       .Account = installation.Username,
                                       .Product = installation.Product.Pattern,
                                       .Channel = installation.Channel,
                                       .From = from,
                                       .Backup = recorded.Backup};
}

void RecordListed(const std::vector<std::string>& updates, int64_t to) {
  std::lock_guard lock(recordedMutex);
  if (!recorded.History) return;
  recorded.History->Updates = updates;
  recorded.History->To = to;
}

void RecordBackupTaken(const std::string& backup) {
  std::lock_guard lock(recordedMutex);
  if (recorded.History) recorded.History->Backup = backup;
}

void OpenRunRecord() {
  std::lock_guard lock(recordedMutex);
  recorded.HistoryOpen = recorded.History.has_value();
}

void RecordPlan(const product::MergePlan& plan) {
  std::lock_guard lock(recordedMutex);
  if (!recorded.History || !recorded.HistoryOpen || recorded.HistoryClosed) return;
  config::RunRecord& record = *recorded.History;
  record.Actions.clear();
  record.ActionsOmitted = 0;
  record.ActionBytes = 0;
  record.ActionCounts.clear();
  record.Conflicts.clear();
  record.ConflictsOmitted = 0;
  record.ConflictBytes = 0;
  for (const product::PlannedFile* file : SortedByPath(plan)) {
    config::AddRecordedAction(record, file->Path, ActionName(file->Action));
    const bool open = file->Action == product::MergeAction::Conflict ||
                      (file->Action == product::MergeAction::Replay && !file->FinishReplay);
    if (open) config::AddRecordedConflict(record, file->Path);
  }
  config::WriteRunRecordOrWarn(recorded.ProductFolder, record);
}

void EndRunRecord() {
  std::lock_guard lock(recordedMutex);
  closeRecord(PendingConflicts(recorded.ConflictsFile).empty() ? "updated" : "conflicts", "");
}

double CommitWindowMs(const fs::StagedBatch::Window& window) {
  const double ms = std::chrono::duration<double, std::milli>(window.Span).count();
  return std::round(ms * 1000) / 1000;
}

void RecordCommit(const fs::StagedBatch::Window& window) {
  std::lock_guard lock(recordedMutex);
  recorded.Commit = window;
}

void RecordReplays(const product::MergePlan& plan) {
  std::lock_guard lock(recordedMutex);
  recorded.Replays.clear();
  for (const product::PlannedFile& file : plan.Files) {
    if (file.Replayed == 0) continue;
    recorded.Replays.push_back({.Path = file.Path,
                                .Regions = file.Regions,
                                .Replayed = file.Replayed,
                                .Finished = file.Action == product::MergeAction::Replay && file.FinishReplay});
  }
}

void RecordHold(const config::Hold& hold) {
  std::lock_guard lock(recordedMutex);
  recorded.Hold = hold;
}

void RecordRevertPoint(const std::string& backup) {
  std::lock_guard lock(recordedMutex);
  recorded.Backup = backup;
  if (recorded.History) recorded.History->Backup = backup;
}

void EndRunDocument(const std::string& summary) {
  // The run is over and owes this document alone: a signal from here on
  // neither cuts it short nor adds another.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  (void)::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  console::SetFailureReport(nullptr);
  console::SetGracefulEndReport(nullptr);
  if (auto err = console::WriteDocument(RunDocument(finished(snapshot(), summary)))) {
    console::HandleErrorAndExit(console::unableToWriteOutputMsg, err);
  }
}

}  // namespace run
