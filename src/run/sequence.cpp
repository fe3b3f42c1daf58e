#include "run/sequence.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "config/config.h"
#include "config/home_runs.h"
#include "config/journal.h"
#include "config/paths.h"
#include "console/exits.h"
#include "console/interrupts.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "product/backup.h"
#include "product/conflicts.h"
#include "product/registration.h"
#include "run/driver.h"
#include "run/run_document.h"
#include "run/space.h"
#include "service/token.h"
#include "session/channel.h"
#include "session/login.h"
#include "session/self_update.h"
#include "settings/settings.h"
#include "updates/listing.h"
#include "updates/update_log.h"

namespace run {

namespace {

constexpr const char* interruptedMsg = "Interrupt signal received. Deleting the temp files...\n\n";
constexpr const char* renewingMsg = "Renewing the stored login...";
constexpr const char* oneConflictPendingMsg =
    "the last update left the conflicts of '{}' unresolved. Resolve them and finish with 'update --continue', or "
    "undo the update with 'update --revert'.";
constexpr const char* conflictsPendingMsg =
    "the last update left the conflicts of '{}' and {} more file(s) unresolved. Resolve them and finish with "
    "'update --continue', or undo the update with 'update --revert'.";
constexpr const char* unfinishedRunMsg =
    "the update run started {} did not finish: it stopped {}. This run finishes it; the backup '{}' taken before "
    "it stays the revert point.";
constexpr const char* unfinishedRunNoPlanMsg =
    "the update run started {} did not finish: a run without --dry-run finishes it first, and then a dry run can "
    "plan the next updates.";
constexpr const char* lostRevertPointMsg =
    "the backup '{}' taken before the unfinished run is missing or has been modified; this run backs up the "
    "product as it is now.";

// A stored user name always leads first to renewing the stored tokens; the
// credential login follows when there is none or the service refused them.
void authenticate(config::InPlaceConfig& record, const RunFlags& flags) {
  if (!record.Username.empty()) {
    // A slow service can hold the renewal for seconds: on a terminal a line
    // says what the run waits for.
    console::StepProgress renewing(renewingMsg, console::StepProgress::Unit::Count);
    renewing.ShowLabel();
    const bool renewed = service::Authenticate(record);
    renewing.End();
    if (renewed) return;
  }
  session::AuthenticateUsingCredentials(flags.Username, flags.Password);
}

// A run would give up the conflicts an earlier one left: the update's side
// of each file lives only in the work folder, which every run empties.
void refusePendingConflicts(const config::InPlaceConfig& record) {
  if (record.Product.Pattern.empty() || record.UUID.empty()) return;
  const std::string path = config::ConflictsFile(record);
  if (!fs::IsFileExistOrExit(path)) return;
  const auto entries = product::LoadConfigFile(path);
  if (entries.empty()) return;
  const std::string first = product::ResolvedTarget(entries.begin()->second.FinalFile);
  if (entries.size() == 1) console::PrintErrorMessageAndExit(fmt::format(oneConflictPendingMsg, first));
  console::PrintErrorMessageAndExit(fmt::format(conflictsPendingMsg, first, entries.size() - 1));
}

std::string whereItStopped(const config::RunJournal& journal) {
  switch (journal.Step) {
    case config::RunStep::Merging:
      return "while it merged the updates into the product";
    case config::RunStep::Reporting:
      return fmt::format("after it merged the product to level {}, before it wrote the update log", journal.To);
  }
  return "";
}

// The journal of a run that stopped while it changed the product, when its
// backup can still be the revert point. A run that wrote its update log only
// missed removing the journal; one whose backup is gone cannot give this run
// a revert point, so this run takes a backup of its own.
std::optional<config::RunJournal> unfinishedRun(config::InPlaceConfig& record) {
  std::optional<config::RunJournal> journal = config::LoadJournal(record.ActiveProdFolder);
  if (!journal) return std::nullopt;
  if (updates::ExtractProductInfo(record.ActiveProdFolder) >= journal->To) {
    config::RemoveJournal(record.ActiveProdFolder);
    return std::nullopt;
  }
  const std::string backup = journal->Backup;
  console::WriteErr(console::KeywordLine(
      fmt::format(unfinishedRunMsg, updates::FormatUTC(journal->Started), whereItStopped(*journal), backup)));
  if (!product::InBackupStore(record.InPlaceHome, backup) || !fs::IsFileExistOrExit(backup) ||
      !product::BackupSizeMatches(backup, journal->BackupSize)) {
    console::WriteErr(console::KeywordLine(fmt::format(lostRevertPointMsg, backup)));
    return std::nullopt;
  }
  if (record.Product.LastBackUpFolder != backup || record.Product.LastBackUpSize != journal->BackupSize) {
    record.Product.LastBackUpFolder = backup;
    record.Product.LastBackUpSize = journal->BackupSize;
    config::WriteConfigFile(record, config::ConfigFilePath(record.ActiveProdFolder));
  }
  return journal;
}

// A dry run plans against a product an unfinished run may have half
// changed, and must not take that run's journal up: it leaves the finishing
// to a real run.
void refuseUnfinishedRun(const config::InPlaceConfig& record) {
  const std::optional<config::RunJournal> journal = config::LoadJournal(record.ActiveProdFolder);
  if (!journal || updates::ExtractProductInfo(record.ActiveProdFolder) >= journal->To) return;
  console::PrintErrorMessageAndExit(fmt::format(unfinishedRunNoPlanMsg, updates::FormatUTC(journal->Started)));
}

int64_t nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<console::InterruptRegistration> HandleRunInterrupts() {
  return console::HandleInterrupts([] { console::WriteErr(interruptedMsg); });
}

void UpdateProduct(const RunFlags& flags) {
  config::InPlaceConfig& record = config::GetInPlaceConfig();
  auto interrupts = HandleRunInterrupts();
  product::RequireBackupCanHoldRecords(record.ActiveProdFolder);
  std::optional<config::RunJournal> journal = unfinishedRun(record);
  if (journal) RecordRevertPoint(journal->Backup);
  // A run that merged and stopped before its update log left its conflicts
  // for --continue; finishing its reports does not touch them.
  const bool onlyReports = journal && journal->Step == config::RunStep::Reporting;
  if (!onlyReports) refusePendingConflicts(record);

  // Before anything of this run's lies in the home that runs of other
  // products share.
  config::JoinHomeRuns(record.InPlaceHome);
  authenticate(record, flags);
  session::CheckForLatestInPlaceClient(record, settings::InPlaceUpdatesVersion);
  if (record.Product.IsEmpty()) {
    const std::string source = config::ProductTxtPath(record.ActiveProdFolder);
    const std::string pattern = fs::ReadFileOrExit(source);
    product::CheckProductPattern(pattern, source);
    product::AddProductToConfig(record, pattern);
  }
  session::AddChannel(flags.Channel, record.Username);
  if (onlyReports) {
    RecordCheck(record, journal->From, 1);
    FinishReports(record, *journal);
    product::PruneBackups(record);
    return;
  }
  const updates::UpdateCheck check = updates::ViewSummary(record, flags.UserGivenTimestamp);
  RecordCheck(record, check.Applied, check.TotalUpdates);
  if (check.TotalUpdates <= 0) return;
  // Listed before the backup: a listing that holds nothing, and a run that
  // would not fit, end before anything is written.
  const RunUpdates listed = ListRunUpdates(record, check.Applied, flags.UserGivenTimestamp);
  RequireSpace(NeededSpace(config::RunPathsOf(record), listed, !journal));
  std::optional<product::TakenBackup> taken;
  if (!journal) {
    const int64_t started = nowMilliseconds();
    const int64_t to = listed.New.Required.UpdatesList.back().Timestamp;
    taken = product::Backup(record, product::BackupRun{.Started = started, .From = check.Applied, .To = to});
    journal = config::RunJournal{
        .Started = started, .Backup = taken->Path, .BackupSize = taken->Size, .From = check.Applied, .To = to};
  }
  ApplyUpdates(record, listed, *journal, taken);
  product::PruneBackups(record);
}

PlannedUpdates PlanProduct(const RunFlags& flags) {
  config::InPlaceConfig& record = config::GetInPlaceConfig();
  auto interrupts = HandleRunInterrupts();
  // The refusals of a run, all before any request.
  product::RequireBackupCanHoldRecords(record.ActiveProdFolder);
  refuseUnfinishedRun(record);
  refusePendingConflicts(record);

  config::JoinHomeRuns(record.InPlaceHome);
  authenticate(record, flags);
  session::ReportLatestInPlaceClient(record, settings::InPlaceUpdatesVersion);
  if (record.Product.IsEmpty()) {
    const std::string source = config::ProductTxtPath(record.ActiveProdFolder);
    const std::string pattern = fs::ReadFileOrExit(source);
    product::CheckProductPattern(pattern, source);
    product::AddProductToConfig(record, pattern);
  }
  session::AddChannel(flags.Channel, record.Username, false);
  const updates::UpdateCheck check = updates::ViewSummary(record, flags.UserGivenTimestamp);
  if (check.TotalUpdates <= 0) {
    return PlannedUpdates{.From = check.Applied, .To = check.Applied, .Updates = {}, .Plan = {}, .Space = {}};
  }
  return PlanUpdates(record, ListRunUpdates(record, check.Applied, flags.UserGivenTimestamp));
}

}  // namespace run
