#include "run/driver.h"

#include <fmt/format.h>

#include <functional>

#include "config/journal.h"
#include "config/paths.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/temporaries.h"
#include "fs/unzip.h"
#include "product/merge.h"
#include "product/pristine.h"
#include "run/kept_copy.h"
#include "run/run_document.h"
#include "updates/installer.h"
#include "updates/listing.h"
#include "updates/reports.h"
#include "updates/store.h"

namespace run {

namespace {

constexpr const char* noSpaceForStoreMsg = "insufficient disk space, a minimum of 1GB is required";
constexpr const char* noSpaceForCopyMsg = "insufficient disk space.";
constexpr const char* nothingListedMsg = "the update service listed no updates although the check reported some";
constexpr const char* nothingListedUpToLevelMsg =
    "the update service listed no updates up to the level the product has reached ({})";

// The listing's updates, or the end of the run before the administrator's
// product is touched: everything after needs at least one update.
ListedUpdates requireUpdates(updates::UpdatesInfoResult listed, const std::string& whenNone) {
  if (listed.Required && !listed.Required->UpdatesList.empty()) {
    return ListedUpdates{.Listing = std::move(*listed.Listing), .Required = std::move(*listed.Required)};
  }
  const std::string message =
      listed.Listing && !listed.Listing->UpdateSummaryMessage.empty() ? listed.Listing->UpdateSummaryMessage : whenNone;
  console::PrintErrorMessageAndExit(console::SafeText(message));
}

constexpr const char* mergedNoteMsg =
    "the product has been merged to level {}, but the run did not finish; the next run finishes it, and "
    "'update --revert' still goes back to the backup '{}'.";

// What installing into the pristine copy works with, for the whole run.
struct PristineTarget {
  const config::RunPaths& Paths;
  const config::Product& Product;
  const std::string& Channel;
  std::string UnpackRoot;
};

// Downloads into the store what the list needs; returns the flush of what
// it stored.
updates::StoreFlush downloadFor(const config::RunPaths& paths, const ListedUpdates& listed, bool productStatus,
                                const service::Exchange& exchange) {
  const updates::UpdateResponse& required = listed.Required;
  return updates::DownloadMissingUpdates(required, required.PlatformName, required.PlatformVersion, paths.Store,
                                         productStatus, exchange);
}

// Installs the list into the pristine copy, from the store.
void installFor(const PristineTarget& at, const ListedUpdates& listed, bool productStatus) {
  InstallIntoPristineCopy(at.Paths, at.UnpackRoot, at.Channel, listed, at.Product.Name, at.Product.Version,
                          productStatus);
}

}  // namespace

bool EnoughSpaceForStore(int64_t available) { return available >= minimumFreeSpace; }

bool EnoughSpaceForCopy(int64_t available, int64_t copySize) { return available >= copySize; }

RunUpdates ListRunUpdates(const config::Installation& installation, int64_t applied, int64_t userGivenTimestamp,
                          const service::Exchange& exchange, bool held) {
  const config::UpdateRepository& repo = installation.Repository;
  const config::Product& product = installation.Product;
  const std::string& channel = installation.Channel;
  RunUpdates listed;
  listed.Applied = applied;
  if (held) {
    // The new ones first: when the hold keeps back every one, nothing more
    // is needed.
    updates::UpdatesInfoResult below =
        updates::GetUpdatesInfo(repo, product.Name, product.Version, channel, applied, userGivenTimestamp, exchange);
    const bool refused = below.Listing && !below.Listing->UpdateSummaryMessage.empty();
    if (!refused && (!below.Required || below.Required->UpdatesList.empty())) return listed;
    listed.New = requireUpdates(std::move(below), nothingListedMsg);
    if (applied != -1) {
      listed.UpToApplied =
          requireUpdates(updates::GetUpdatesInfo(repo, product.Name, product.Version, channel, -1, applied, exchange),
                         fmt::format(nothingListedUpToLevelMsg, applied));
    }
    return listed;
  }
  if (applied != -1) {
    listed.UpToApplied =
        requireUpdates(updates::GetUpdatesInfo(repo, product.Name, product.Version, channel, -1, applied, exchange),
                       fmt::format(nothingListedUpToLevelMsg, applied));
  }
  listed.New = requireUpdates(
      updates::GetUpdatesInfo(repo, product.Name, product.Version, channel, applied, userGivenTimestamp, exchange),
      nothingListedMsg);
  return listed;
}

namespace {

// The levels the pristine copies stand at once they are ready for the
// merge, the updates installed into the new one, in order, and the digests
// its last copy took.
struct PristineCopies {
  int64_t From = -1;
  int64_t To = -1;
  // Where the previous copy lies: paths.Previous, or for a dry run on the
  // kept copy, that copy itself.
  std::string PreviousAt;
  std::vector<KeptUpdate> Installed;
  CopiedDigests Copied;
  // The archives' way to the disk, which overlaps the work after the
  // downloads: waited for before the product is touched.
  std::vector<updates::StoreFlush> Flushes;
  void WaitOrExit() {
    for (updates::StoreFlush& flush : Flushes) flush.WaitOrExit();
  }
};

// What rebuilding the previous copy needs before it starts: the
// installation's distribution and the updates up to the product's level.
void prepareRebuild(const config::Installation& installation, const config::RunPaths& paths, const RunUpdates& listed,
                    PristineCopies& copies, const service::Exchange& exchange) {
  const std::string& pattern = installation.Product.Pattern;
  if (fs::IsFileExistOrExit(paths.SharedZip)) {
    if (auto err = fs::LinkOrCopyFile(paths.SharedZip, paths.InstallationZip)) {
      console::HandleErrorAndExit(fmt::format("unable to copy file {}", paths.SharedZip), err);
    }
  } else {
    console::WriteErrf("{} not found in kavo-update...\n", pattern);
    product::DownloadPristineForInstallation(installation, pattern, exchange);
  }
  if (listed.UpToApplied) {
    // The previous copy must stand at the product's level: its updates
    // come quietly.
    console::WriteErr("Downloading updates needed to merge configurations...\n\n");
    copies.Flushes.push_back(downloadFor(paths, *listed.UpToApplied, false, exchange));
    console::WriteErr("Successfully downloaded the updates needed to merge configurations.\n\n");
  }
}

// Everything before the merge: the work folder emptied, the distribution
// and the archives downloaded and verified, then stored(kept) (which checks
// the space again, now that what they unpack to is known and whether the
// kept copy serves, and may end the run), the previous copy taken from the
// copy the last run kept (moved in, or for a dry run, `!keep`, read where it
// lies) or rebuilt from the distribution and the updates up to the product's
// level, and the pristine copy brought to the new level.
// The earlier versions of the text files the updates change are kept in the
// paths' TextBackup, a scratch folder the caller owns; the unpacked archives
// in a scratch folder of this run's own, which unpackScratch owns.
PristineCopies buildPristineCopies(const config::Installation& installation, const config::RunPaths& paths,
                                   const RunUpdates& listed, const std::function<void(bool kept)>& stored,
                                   std::unique_ptr<fs::TemporaryFolder>& unpackScratch, bool keep,
                                   const service::Exchange& exchange) {
  if (!EnoughSpaceForStore(fs::GetAvailableSpace(paths.Store))) console::PrintMessageAndExit(noSpaceForStoreMsg);

  // The work folder starts empty: whatever an earlier run left there,
  // unresolved conflicts included, is given up.
  PristineCopies copies;
  copies.PreviousAt = paths.Previous;
  copies.From = listed.Applied;
  copies.To = listed.New.Required.UpdatesList.back().Timestamp;
  if (listed.UpToApplied) copies.Installed = KeptUpdatesOf(*listed.UpToApplied);
  fs::DeleteDirectoriesOrExit(paths.Work);
  fs::CreateDirIfNotExistsOrExit(paths.Work);

  const std::string& md5 = installation.Product.DefaultMd5;
  KeptCopy keptCopy;
  bool kept = listed.UpToApplied && KeptCopyServes(paths, md5, *listed.UpToApplied, keptCopy);
  if (!kept) prepareRebuild(installation, paths, listed, copies, exchange);
  copies.Flushes.push_back(downloadFor(paths, listed.New, true, exchange));
  stored(kept);
  if (kept && !TakeKeptCopy(paths, keep)) {
    // The rebuild writes more than was checked for.
    kept = false;
    prepareRebuild(installation, paths, listed, copies, exchange);
    stored(kept);
  }
  if (kept && keep) {
    // The new copy starts as a clone of the previous one: only the files the
    // updates bring take room.
    copies.Copied = ClonePristineTree(paths, paths.Previous, paths.Pristine, &keptCopy);
  } else if (kept) {
    copies.PreviousAt = paths.Kept;
  } else {
    if (auto err = fs::Unpack(
            paths.InstallationZip, paths.Work, fs::UnpackFolders::AsNeeded,
            console::StepProgress("Unpacking the distribution...", console::StepProgress::Unit::Files).Hook())) {
      console::HandleErrorAndExit("unable to unzip file", err);
    }
    if (!EnoughSpaceForCopy(fs::GetAvailableSpace(paths.Work), fs::DirSizeOrExit(paths.Pristine))) {
      console::PrintErrorMessageAndExit(noSpaceForCopyMsg);
    }
    if (!listed.UpToApplied) copies.Copied = ClonePristineTree(paths, paths.Pristine, paths.Previous, nullptr);
  }

  // A folder of this run's own: other runs that share the home unpack and
  // remove theirs at the same time.
  if (auto err = fs::TemporaryFolder::MakeUnique(paths.UnpackPattern, unpackScratch)) {
    console::HandleErrorAndExit(fmt::format("unable to create directory '{}'", paths.UnpackPattern), err);
  }
  const PristineTarget at{.Paths = paths,
                          .Product = installation.Product,
                          .Channel = installation.Channel,
                          .UnpackRoot = unpackScratch->Path()};

  if (!kept && listed.UpToApplied) {
    // Rebuilt with the updates up to the product's level, quietly.
    installFor(at, *listed.UpToApplied, false);
    copies.Copied = ClonePristineTree(paths, paths.Pristine, paths.Previous, nullptr);
  }

  installFor(at, listed.New, true);
  for (KeptUpdate& update : KeptUpdatesOf(listed.New)) copies.Installed.push_back(std::move(update));
  return copies;
}

}  // namespace

std::string ApplyUpdates(config::Installation& installation, config::ConfigWriter& writer, const RunUpdates& listed,
                         config::RunJournal& journal, const std::optional<config::TakenBackup>& taken, bool details,
                         const service::Exchange& exchange) {
  const config::RunPaths paths = installation.Paths;
  // The scratch folders of the run go on every way out; the work folder
  // stays, for --continue.
  fs::TemporaryFolder backupConfScratch(paths.TextBackup);
  std::unique_ptr<fs::TemporaryFolder> unpackScratch;
  // The backup is taken by now: what is left to write is checked.
  PristineCopies copies = buildPristineCopies(
      installation, paths, listed, [&](bool kept) { RequireSpace(NeededSpace(paths, listed, false, kept)); },
      unpackScratch, true, exchange);

  const int64_t end = copies.To;
  // The archives this run stored are on disk before the product changes:
  // a run that takes this one up installs them again.
  copies.WaitOrExit();
  // From here on the product changes: the journal tells the next run. An
  // earlier run this one takes up may have merged already; what it changed
  // is changed still, so its step stays.
  journal.To = end;
  // The run's backup becomes the revert point only now: a run that ended
  // before gave it up.
  if (taken) {
    installation = product::RecordBackup(writer, *taken);
    RecordRevertPoint(taken->Path);
  }
  OpenRunRecord();
  config::WriteJournal(journal, paths.Product);
  // The commit's list is in the journal while it renames, so that the next
  // run can finish it or undo it; its old versions stay until the update log
  // is written.
  std::optional<updates::CommitFigures> measured;
  product::MergeTargets targets{.Commit = {.Begin =
                                               [&journal, &paths](const std::vector<fs::StagedBatch::Entry>& entries) {
                                                 journal.Step = config::RunStep::Committing;
                                                 journal.Commit = entries;
                                                 config::WriteJournal(journal, paths.Product);
                                               },
                                           .End =
                                               [&journal, &paths] {
                                                 journal.Step = config::RunStep::Merging;
                                                 journal.Commit.clear();
                                                 config::WriteJournal(journal, paths.Product);
                                               }},
                                .KeepOldVersions = true,
                                .Measured = [&measured](const fs::StagedBatch::Window& window) {
                                  RecordCommit(window);
                                  measured = updates::CommitFigures{.Entries = static_cast<int64_t>(window.Entries),
                                                                    .WindowMs = CommitWindowMs(window)};
                                }};
  targets.Replay =
      product::ReplayOptions{.Store = config::ResolutionStore(installation.Home), .Finish = installation.FinishReplays};
  // With --details the plan is listed before it is applied.
  product::MergeConfigs(
      paths.Previous, paths.Pristine, paths.Product, journal.Backup,
      [details](const product::MergePlan& plan) {
        if (details) console::WriteErr(product::DetailsListing(plan));
        RecordPlan(plan);
        RecordReplays(plan);
      },
      std::move(targets));
  journal.Step = config::RunStep::Reporting;
  config::WriteJournal(journal, paths.Product);
  console::SetFailureNote(console::KeywordLine(fmt::format(mergedNoteMsg, end, journal.Backup)));
  std::string summary =
      updates::GenerateReports(installation, copies.From, end, listed.New.Required, measured, exchange);
  fs::DeleteDirectoriesOrExit(config::OldVersionsFolder(paths.Product));
  config::RemoveJournal(paths.Product);
  console::SetFailureNote("");
  // The level is reached: the next run takes this copy as its previous one.
  KeepPristineCopy(paths, installation.Product.DefaultMd5, copies.Installed, copies.Copied);
  fs::DeleteDirectoriesOrExit(paths.TextBackup);
  fs::DeleteDirectoriesOrExit(unpackScratch->Path());
  return summary;
}

PlannedUpdates PlanUpdates(const config::Installation& installation, const RunUpdates& listed,
                           const service::Exchange& exchange) {
  // Nothing of the product's is written: the earlier versions of the text
  // files go to a scratch folder in the work folder, which the run empties
  // first, and the merge is only planned.
  const config::RunPaths paths = config::RunPathsOf(installation, true);
  // The figures of the run that follows: its backup, and its text backups in
  // the product; before the downloads, and once they are stored.
  std::vector<SpaceFigure> space =
      NeededSpace(installation.Paths, listed, true,
                  KeptCopyNamed(installation.Paths, installation.Product.DefaultMd5, listed.UpToApplied));
  std::vector<SpaceFigure> storedSpace;
  fs::TemporaryFolder textBackupScratch(paths.TextBackup);
  std::unique_ptr<fs::TemporaryFolder> unpackScratch;
  PristineCopies copies = buildPristineCopies(
      installation, paths, listed,
      [&](bool kept) { storedSpace = NeededSpace(installation.Paths, listed, true, kept); }, unpackScratch, false,
      exchange);

  fs::TemporaryFolder holder(paths.MergeScratch);
  fs::CreateDirIfNotExistsOrExit(paths.MergeScratch);
  PlannedUpdates planned{.From = copies.From,
                         .To = copies.To,
                         .Updates = {},
                         .Plan = {},
                         .Space = std::move(space),
                         .StoredSpace = std::move(storedSpace)};
  for (const updates::UpdateInfo& update : listed.New.Required.UpdatesList) {
    planned.Updates.push_back({update.UpdateNo, update.Timestamp});
  }
  planned.Plan = product::PlanMerge(copies.PreviousAt, paths.Pristine, paths.Product, paths.MergeScratch,
                                    product::ReplayOptions{.Store = config::ResolutionStore(installation.Home),
                                                           .Finish = installation.FinishReplays});
  // What the dry run stored is as durable as what a run stores.
  copies.WaitOrExit();
  // Its copies served the plan alone: the run that follows would have to
  // remove them first.
  fs::DeleteDirectoriesOrExit(paths.Pristine);
  fs::DeleteDirectoriesOrExit(paths.Previous);
  return planned;
}

std::string FinishReports(const config::Installation& installation, const config::RunJournal& journal,
                          const service::Exchange& exchange) {
  const config::Product& product = installation.Product;
  const ListedUpdates listed =
      requireUpdates(updates::GetUpdatesInfo(installation.Repository, product.Name, product.Version,
                                             installation.Channel, journal.From, journal.To, exchange),
                     nothingListedMsg);
  const updates::UpdateResponse& required = listed.Required;
  console::SetFailureNote(console::KeywordLine(fmt::format(mergedNoteMsg, journal.To, journal.Backup)));
  std::string summary =
      updates::GenerateReports(installation, journal.From, journal.To, required, std::nullopt, exchange);
  fs::DeleteDirectoriesOrExit(config::OldVersionsFolder(installation.ProductRoot));
  config::RemoveJournal(installation.ProductRoot);
  console::SetFailureNote("");
  return summary;
}

void InstallIntoPristineCopy(const config::RunPaths& paths, const std::string& unpackRoot, const std::string& channel,
                             const ListedUpdates& listed, const std::string& productName,
                             const std::string& productVersion, bool productStatus) {
  if (productStatus) {
    console::WriteErr("Installing updates...\n");
  } else {
    console::Logln("Installing updates...");
  }
  console::Logf("Product file to be updated: {}.\n", console::SafeText(productName));
  const updates::UpdateResponse& required = listed.Required;
  updates::UpdateSummary summary =
      updates::NewUpdateSummary(required, productName, productVersion, paths.TextBackup, channel);
  console::StepProgress installing("Installing updates...", console::StepProgress::Unit::Count);
  // The required list was made from the listing entry for entry, so the
  // two walk in step.
  for (size_t i = 0; i < required.UpdatesList.size(); ++i) {
    installing.Show(static_cast<int64_t>(i) + 1, static_cast<int64_t>(required.UpdatesList.size()));
    const updates::UpdateInfo& update = required.UpdatesList[i];
    const updates::UpdatesInfo& info = listed.Listing.Updates[i];
    console::Logf("\nProcessing update {}.\n", console::SafeText(update.Filename));
    const std::string basaltHome =
        UnzipUpdate(paths.Store, unpackRoot, update, required.PlatformName, required.PlatformVersion);
    const updates::UpdateDescriptor descriptor =
        updates::GetUpdateDescriptor(required.PlatformName, required.PlatformVersion, basaltHome, info);
    updates::InstallUpdate(descriptor, summary, paths.Pristine);
  }
  installing.End();
  updates::UpdateProductLicense(paths.Pristine);
}

std::string UnzipUpdate(const std::string& store, const std::string& unpackRoot, const updates::UpdateInfo& update,
                        const std::string& plName, const std::string& plVersion) {
  // Archives are stored under a name made from the platform version and the
  // update number, which are checked to be plain names; that name, not the
  // download address, names the scratch folder.
  const std::string archive = updates::StoredUpdatePath(store, plName, plVersion, update);
  const std::string updateName = fs::BaseName(archive);
  const std::string unpack = fs::Join(unpackRoot, plName, plVersion, updateName);
  console::Logf("Unzipping update file {} to a temporary directory {}.\n", archive, unpack);
  if (auto err = fs::UnzipFile(archive, unpack)) {
    console::HandleErrorAndExit(fmt::format("unable to unzip file '{}'", archive), err);
  }
  return fs::Join(unpack, updateName.substr(0, updateName.size() - 4), "basalt.home");
}

}  // namespace run
