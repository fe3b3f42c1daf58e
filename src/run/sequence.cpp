#include "run/sequence.h"

#include <fmt/format.h>

#include <optional>

#include "config/config.h"
#include "config/history.h"
#include "config/home_runs.h"
#include "config/journal.h"
#include "config/paths.h"
#include "console/exits.h"
#include "console/interrupts.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/staged_batch.h"
#include "product/backup.h"
#include "product/conflicts.h"
#include "product/registration.h"
#include "run/driver.h"
#include "run/hold.h"
#include "run/kept_copy.h"
#include "run/run_document.h"
#include "run/space.h"
#include "service/token.h"
#include "session/channel.h"
#include "session/login.h"
#include "session/self_update.h"
#include "settings/settings.h"
#include "updates/listing.h"
#include "updates/reports.h"
#include "updates/update_log.h"

namespace run {

namespace {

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
constexpr const char* rolledForwardMsg =
    "the update run started {} was stopped inside its commit; every staged entry was there, so this run finished the "
    "commit.";
constexpr const char* rolledBackMsg =
    "the update run started {} was stopped inside its commit; a staged entry was missing, so this run put the old "
    "versions back.";
constexpr const char* cannotRecoverMsg = "unable to finish or undo the commit of the update run started {}.";
constexpr const char* killedRunMsg = "the run was killed before it ended; the next run put it on record";
constexpr const char* killedFromJournalMsg = "the run was killed {}; the next run put it on record from its journal";
constexpr const char* lostRevertPointMsg =
    "the update run started {} did not finish: it stopped {}. Its backup '{}' is missing or has been modified, so "
    "this run backs up the product as it is now and then finishes it.";

// A stored user name always leads first to renewing the stored tokens; the
// credential login follows when there is none or the service refused them.
config::Installation authenticate(const config::Installation& installation, config::ConfigWriter& writer,
                                  const RunFlags& flags, const service::Exchange& exchange) {
  if (!exchange.Connected()) return installation;
  if (!installation.Username.empty()) {
    // A slow service can hold the renewal for seconds: on a terminal a line
    // says what the run waits for.
    console::StepProgress renewing(renewingMsg, console::StepProgress::Unit::Count);
    renewing.ShowLabel();
    const std::optional<config::Login> renewed = service::Authenticate(installation);
    renewing.End();
    if (renewed) return writer.StoreLogin(*renewed);
  }
  const config::Login login = session::AuthenticateUsingCredentials(installation, flags.Username, flags.Password);
  config::Installation loggedIn = writer.StoreLogin(login);
  console::WriteErr(session::loggedInMsg);
  return loggedIn;
}

// The product named by product.txt, registered on the first run.
config::Installation registerProduct(const config::Installation& installation, config::ConfigWriter& writer,
                                     const service::Exchange& exchange) {
  if (!installation.Product.IsEmpty()) return installation;
  const std::string source = config::ProductTxtPath(installation.ProductRoot);
  const std::string pattern = fs::ReadFileOrExit(source);
  product::CheckProductPattern(pattern, source);
  config::Installation registered = writer.StoreProduct(product::RegisterProduct(installation, pattern, exchange));
  product::SayProductAdded(pattern);
  return registered;
}

// The channel, chosen once per product: a run stores it, a run that
// changes nothing keeps it for itself.
config::Installation chooseChannel(config::Installation installation, config::ConfigWriter& writer,
                                   const RunFlags& flags, bool store, const service::Exchange& exchange) {
  const bool chosenBefore = !installation.Channel.empty();
  // Without a connection the channel is the one the answers were given for,
  // which the caller has checked against the product's.
  if (!exchange.Connected()) {
    if (chosenBefore) return installation;
    if (!store) {
      installation.Channel = flags.Channel;
      return installation;
    }
    return writer.StoreChannel(flags.Channel);
  }
  const std::string channel = session::ChooseChannel(installation, flags.Channel, store);
  if (!chosenBefore) {
    if (store) {
      installation = writer.StoreChannel(channel);
    } else {
      installation.Channel = channel;
    }
  }
  session::SayWhenFlagIgnored(installation, flags.Channel);
  return installation;
}

// A run would give up the conflicts an earlier one left: the update's side
// of each file lives only in the work folder, which every run empties.
void refusePendingConflicts(const config::Installation& installation) {
  if (installation.Product.Pattern.empty() || installation.UUID.empty()) return;
  const std::string path = config::ConflictsFile(installation);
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
    case config::RunStep::Committing:
      return "while it put the merged files in place";
  }
  return "";
}

// The journal names only paths of the product, and old versions in their
// folder.
bool listsOnlyProductPaths(const config::RunJournal& journal, const std::string& productRoot) {
  const auto below = [](const std::string& path, const std::string& folder) {
    return fs::CleanPath(path) == path && path.starts_with(folder + "/") && path.find("/../") == std::string::npos;
  };
  const std::string oldVersions = config::OldVersionsFolder(productRoot);
  for (const fs::StagedBatch::Entry& entry : journal.Commit) {
    if (!below(entry.Target, productRoot) || (!entry.Staged.empty() && !below(entry.Staged, productRoot)) ||
        (!entry.Old.empty() && !below(entry.Old, oldVersions))) {
      return false;
    }
  }
  return true;
}

// A commit the killed run was in the middle of is finished or undone before
// anything else, and the journal says which: the run then goes on as one
// that stopped while it merged.
void recoverCommit(config::RunJournal& journal, const std::string& productRoot) {
  if (journal.Step != config::RunStep::Committing) return;
  const std::string started = updates::FormatUTC(journal.Started);
  bool forward = false;
  console::MaybeError err;
  if (!listsOnlyProductPaths(journal, productRoot)) {
    err = console::Error{"the journal lists a path outside the product"};
  } else {
    err = fs::StagedBatch::Recover(journal.Commit, forward);
  }
  if (err) console::HandleErrorAndExit(fmt::format(cannotRecoverMsg, started), err);
  console::WriteErr(
      console::KeywordLine(forward ? fmt::format(rolledForwardMsg, started) : fmt::format(rolledBackMsg, started)));
  journal.Recovered = forward ? config::CommitRecovery::Forward : config::CommitRecovery::Back;
  journal.Step = config::RunStep::Merging;
  journal.Commit.clear();
  config::WriteJournal(journal, productRoot);
}

// A run killed on the way goes on record as interrupted: the record it
// wrote before its merge says it was still running, and one killed before
// that has its journal tell what it knew. Only the newest record can be
// running: every run settles it first.
void recordKilledRun(const config::Installation& installation, const std::optional<config::RunJournal>& journal,
                     const std::string& whereStopped) {
  const std::string& productRoot = installation.ProductRoot;
  if (std::optional<config::RunRecord> newest = config::ReadNewestRunRecord(productRoot)) {
    if (newest->Result == config::runningResult) {
      newest->Result = config::interruptedResult;
      newest->Message = killedRunMsg;
      config::WriteRunRecordOrWarn(productRoot, *newest);
    }
  }
  if (!journal || config::ReadRunRecord(productRoot, journal->Started)) return;
  config::WriteRunRecordOrWarn(productRoot, {.Started = journal->Started,
                                             .Result = config::interruptedResult,
                                             .Product = installation.Product.Pattern,
                                             .Channel = installation.Channel,
                                             .From = journal->From,
                                             .To = journal->To,
                                             .Backup = journal->Backup,
                                             .Message = fmt::format(killedFromJournalMsg, whereStopped)});
}

// The journal of a run that stopped while it changed the product, when its
// backup can still be the revert point. A run that wrote its update log only
// missed removing the journal; one whose backup is gone cannot give this run
// a revert point, so this run takes a backup of its own.
std::optional<config::RunJournal> unfinishedRun(config::Installation& installation, config::ConfigWriter& writer) {
  std::optional<config::RunJournal> journal = config::LoadJournal(installation.ProductRoot);
  if (!journal) {
    recordKilledRun(installation, journal, "");
    return std::nullopt;
  }
  if (updates::ExtractProductInfo(installation.ProductRoot) >= journal->To) {
    recordKilledRun(installation, std::nullopt, "");
    config::RemoveJournal(installation.ProductRoot);
    return std::nullopt;
  }
  const std::string whereStopped = whereItStopped(*journal);
  recordKilledRun(installation, journal, whereStopped);
  recoverCommit(*journal, installation.ProductRoot);
  const std::string backup = journal->Backup;
  const std::string started = updates::FormatUTC(journal->Started);
  // One line says what this run does: finish on the journal's backup, or,
  // when that is gone or changed, back the product up as it is now.
  if (!product::InBackupStore(installation.Home, backup) || !fs::IsFileExistOrExit(backup) ||
      !product::BackupSizeMatches(backup, journal->BackupSize)) {
    console::WriteErr(console::KeywordLine(fmt::format(lostRevertPointMsg, started, whereStopped, backup)));
    return std::nullopt;
  }
  console::WriteErr(console::KeywordLine(fmt::format(unfinishedRunMsg, started, whereStopped, backup)));
  if (installation.Product.LastBackUpFolder != backup || installation.Product.LastBackUpSize != journal->BackupSize ||
      installation.Product.LastBackUpManifest != journal->BackupManifest) {
    installation =
        writer.StoreBackup({.Path = backup, .Size = journal->BackupSize, .Manifest = journal->BackupManifest});
  }
  return journal;
}

// A dry run plans against a product an unfinished run may have half
// changed, and must not take that run's journal up: it leaves the finishing
// to a real run.
void refuseUnfinishedRun(const config::Installation& installation) {
  const std::optional<config::RunJournal> journal = config::LoadJournal(installation.ProductRoot);
  if (!journal || updates::ExtractProductInfo(installation.ProductRoot) >= journal->To) return;
  console::PrintErrorMessageAndExit(fmt::format(unfinishedRunNoPlanMsg, updates::FormatUTC(journal->Started)));
}

}  // namespace

std::unique_ptr<console::InterruptRegistration> HandleRunInterrupts() {
  return console::HandleInterrupts([] { console::WriteErr(console::interruptLineMsg); });
}

std::string UpdateProduct(config::Installation installation, config::ConfigWriter& writer, const RunFlags& flags,
                          const service::Exchange& exchange) {
  auto interrupts = HandleRunInterrupts();
  // The run's journal, backup and record all name it by this moment.
  const int64_t started = config::NowMilliseconds();
  RecordRunStart(started);
  product::RequireBackupCanHoldRecords(installation.ProductRoot);
  std::optional<config::RunJournal> journal = unfinishedRun(installation, writer);
  if (journal) RecordRevertPoint(journal->Backup);
  // A run that merged and stopped before its update log left its conflicts
  // for --continue; finishing its reports does not touch them.
  const bool onlyReports = journal && journal->Step == config::RunStep::Reporting;
  if (!onlyReports) refusePendingConflicts(installation);

  // Before anything of this run's lies in the home that runs of other
  // products share.
  config::JoinHomeRuns(installation.Home);
  installation = authenticate(installation, writer, flags, exchange);
  if (exchange.Connected()) session::CheckForLatestInPlaceClient(installation, settings::InPlaceUpdatesVersion);
  // What runs from a bundle could not ask for goes first.
  if (exchange.Connected()) updates::SendPendingSummaries(installation);
  installation = registerProduct(installation, writer, exchange);
  installation = chooseChannel(installation, writer, flags, true, exchange);
  if (onlyReports) {
    RecordCheck(installation, journal->From, 1);
    RecordListed({}, journal->To);
    OpenRunRecord();
    std::string summary = FinishReports(installation, *journal, exchange);
    product::PruneBackups(installation);
    EndRunRecord();
    return summary;
  }
  // The check is not capped by a hold: its count, less what the capped
  // listing holds, is what the hold keeps back, with no request more.
  const std::optional<config::Hold> hold =
      HoldOfRun(installation, writer, flags.IgnoreHold, flags.UserGivenTimestamp, true);
  const updates::UpdateCheck check = updates::ViewSummary(installation, flags.UserGivenTimestamp, exchange);
  RecordCheck(installation, check.Applied, check.TotalUpdates);
  if (check.TotalUpdates <= 0) return "";
  // Listed before the backup: a listing that holds nothing, and a run that
  // would not fit, end before anything is written.
  const RunUpdates listed = ListRunUpdates(
      installation, check.Applied, hold ? HeldCap(*hold) : flags.UserGivenTimestamp, exchange, hold.has_value());
  std::optional<config::Hold> heldBack;
  if (hold) {
    const auto below = static_cast<int64_t>(listed.New.Required.UpdatesList.size());
    heldBack = CountHeldBack(*hold, check.TotalUpdates, below);
    installation = writer.StoreHold(heldBack);
    RecordCheck(installation, check.Applied, below);
    RecordHold(*heldBack);
    if (below == 0) {
      SayHeldBack(*heldBack);
      return "";
    }
  }
  std::vector<std::string> numbers;
  for (const updates::UpdateInfo& update : listed.New.Required.UpdatesList) numbers.push_back(update.UpdateNo);
  RecordListed(numbers, listed.New.Required.UpdatesList.back().Timestamp);
  RequireSpace(NeededSpace(installation.Paths, listed, !journal,
                           KeptCopyNamed(installation.Paths, installation.Product.DefaultMd5, listed.UpToApplied)));
  std::optional<config::TakenBackup> taken;
  if (!journal) {
    const int64_t to = listed.New.Required.UpdatesList.back().Timestamp;
    taken = product::Backup(installation, product::BackupRun{.Started = started, .From = check.Applied, .To = to});
    RecordBackupTaken(taken->Path);
    journal = config::RunJournal{.Started = started,
                                 .Backup = taken->Path,
                                 .BackupSize = taken->Size,
                                 .BackupManifest = true,
                                 .From = check.Applied,
                                 .To = to};
  }
  std::string summary = ApplyUpdates(installation, writer, listed, *journal, taken, flags.Details, exchange);
  product::PruneBackups(installation);
  EndRunRecord();
  // Last, after the summary, where it is seen.
  if (heldBack) SayHeldBack(*heldBack);
  return summary;
}

PlannedUpdates PlanProduct(config::Installation& installation, config::ConfigWriter& writer, const RunFlags& flags,
                           const service::Exchange& exchange) {
  auto interrupts = HandleRunInterrupts();
  // The refusals of a run, all before any request.
  product::RequireBackupCanHoldRecords(installation.ProductRoot);
  refuseUnfinishedRun(installation);
  refusePendingConflicts(installation);

  config::JoinHomeRuns(installation.Home);
  installation = authenticate(installation, writer, flags, exchange);
  if (exchange.Connected()) session::ReportLatestInPlaceClient(installation, settings::InPlaceUpdatesVersion);
  installation = registerProduct(installation, writer, exchange);
  installation = chooseChannel(installation, writer, flags, false, exchange);
  const std::optional<config::Hold> hold =
      HoldOfRun(installation, writer, flags.IgnoreHold, flags.UserGivenTimestamp, false);
  const updates::UpdateCheck check = updates::ViewSummary(installation, flags.UserGivenTimestamp, exchange);
  PlannedUpdates nothing{
      .From = check.Applied, .To = check.Applied, .Updates = {}, .Plan = {}, .Space = {}, .StoredSpace = {}};
  if (check.TotalUpdates <= 0) return nothing;
  const RunUpdates listed = ListRunUpdates(
      installation, check.Applied, hold ? HeldCap(*hold) : flags.UserGivenTimestamp, exchange, hold.has_value());
  std::optional<config::Hold> heldBack;
  if (hold) {
    heldBack = CountHeldBack(*hold, check.TotalUpdates, int64_t(listed.New.Required.UpdatesList.size()));
    SayHeldBack(*heldBack);
  }
  PlannedUpdates planned =
      listed.New.Required.UpdatesList.empty() ? nothing : PlanUpdates(installation, listed, exchange);
  planned.Held = heldBack;
  return planned;
}

config::Installation Authenticate(const config::Installation& installation, config::ConfigWriter& writer,
                                  const RunFlags& flags) {
  return authenticate(installation, writer, flags, service::Online());
}

config::Installation RegisterProductOnce(const config::Installation& installation, config::ConfigWriter& writer,
                                         const service::Exchange& exchange) {
  return registerProduct(installation, writer, exchange);
}

config::Installation ChooseRunChannel(config::Installation installation, config::ConfigWriter& writer,
                                      const RunFlags& flags, bool store) {
  return chooseChannel(std::move(installation), writer, flags, store, service::Online());
}

}  // namespace run
