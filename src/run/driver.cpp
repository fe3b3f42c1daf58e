#include "run/driver.h"

#include <fmt/format.h>

#include "config/journal.h"
#include "config/paths.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/temporaries.h"
#include "fs/unzip.h"
#include "product/merge.h"
#include "product/pristine.h"
#include "updates/installer.h"
#include "updates/listing.h"
#include "updates/reports.h"
#include "updates/store.h"

namespace run {

namespace {

constexpr const char* noSpaceForStoreMsg = "insufficient disk space, a minimum of 1GB is required";
constexpr const char* noSpaceForCopyMsg = "insufficient disk space.";
constexpr const char* copyFolderMsg = "unable to copy file '{}' to '{}'";
constexpr const char* nothingListedMsg = "the update service listed no updates although the check reported some";
constexpr const char* nothingListedUpToLevelMsg =
    "the update service listed no updates up to the level the product has reached ({})";

// Set at the start of ApplyUpdates: the record's product and the root of the
// local update store.
config::Product productEle;
std::string pathToUpdatesInPlaceHome;
std::string unpackRoot;
// Where the installer keeps the earlier versions of the text files it
// replaces in the pristine copy.
std::string textBackupRoot;

// The listing's updates, or the end of the run before the administrator's
// product is touched: everything after needs at least one update.
updates::UpdateResponse requireUpdates(const updates::UpdatesInfoResult& listed, const std::string& whenNone) {
  if (listed.Required && !listed.Required->UpdatesList.empty()) return *listed.Required;
  const std::string message =
      listed.Listing && !listed.Listing->UpdateSummaryMessage.empty() ? listed.Listing->UpdateSummaryMessage : whenNone;
  console::PrintErrorMessageAndExit(console::SafeText(message));
}

void copyPristine(const std::string& pristine, const std::string& previous) {
  if (auto err = fs::CopyDirectory(pristine, previous)) {
    console::HandleErrorAndExit(fmt::format(copyFolderMsg, pristine, previous), err);
  }
}

constexpr const char* mergedNoteMsg =
    "the product has been merged to level {}, but the run did not finish; the next run finishes it, and "
    "'update --revert' still goes back to the backup '{}'.";

// Downloads what the list needs and installs it into the pristine copy.
void bringPristineTo(const config::InPlaceConfig& record, const updates::UpdatesInfoResult& listed,
                     const updates::UpdateResponse& required, bool productStatus) {
  updates::downloadMissingUpdates(required, listed.PlatformName, listed.PlatformVersion, pathToUpdatesInPlaceHome,
                                  productStatus);
  updateDefaultProduct(record, required, *listed.Listing, productEle.Name, productEle.Version, productStatus);
}

}  // namespace

bool EnoughSpaceForStore(int64_t available) { return available >= minimumFreeSpace; }

bool EnoughSpaceForCopy(int64_t available, int64_t copySize) { return available >= copySize; }

namespace {

// The pristine copies ready for the merge, and the updates that brought
// the newer one to its level.
struct PristineCopies {
  std::string Previous;
  std::string Pristine;
  updates::UpdateResponse Required;
  int64_t From = -1;
  int64_t To = -1;
};

// Everything before the merge: the work folder emptied, the distribution
// unpacked twice, the previous copy brought to the product's level and the
// other to the new one. The earlier versions of the text files the updates
// change are kept in textBackupFolder, a scratch folder the caller owns;
// the unpacked archives in a scratch folder of this run's own, which
// unpackScratch owns.
PristineCopies buildPristineCopies(config::InPlaceConfig& inPlaceConfig, int64_t userGivenTimestamp,
                                   const std::string& textBackupFolder,
                                   std::unique_ptr<fs::TemporaryFolder>& unpackScratch) {
  productEle = inPlaceConfig.Product;
  pathToUpdatesInPlaceHome = config::UpdateStore(inPlaceConfig.InPlaceHome);
  unpackRoot = config::UpdateUnpackFolder(inPlaceConfig.InPlaceHome);
  textBackupRoot = textBackupFolder;
  if (!EnoughSpaceForStore(fs::GetAvailableSpace(pathToUpdatesInPlaceHome))) {
    console::PrintMessageAndExit(noSpaceForStoreMsg);
  }

  // The work folder starts empty: whatever an earlier run left there,
  // unresolved conflicts included, is given up.
  const std::string& pattern = productEle.Pattern;
  const std::string work = config::WorkFolder(inPlaceConfig);
  fs::DeleteDirectories(work);
  fs::CreateDirIfNotExists(work);

  const std::string shared = config::DistributionZip(inPlaceConfig, pattern);
  const std::string copy = config::InstallationZip(inPlaceConfig, pattern);
  if (fs::IsFileExist(shared)) {
    if (auto err = fs::CopyFile(shared, copy)) {
      console::HandleErrorAndExit(fmt::format("unable to copy file {}", shared), err);
    }
  } else {
    console::WriteErrf("{} not found in kavo-update...\n", pattern);
    product::DownloadVanilla(inPlaceConfig, pattern);
  }
  if (auto err = fs::Unzip(copy, work)) console::HandleErrorAndExit("unable to unzip file", err);

  PristineCopies copies;
  copies.Pristine = fs::Join(work, pattern);
  copies.Previous = copies.Pristine + "-previous";
  if (!EnoughSpaceForCopy(fs::GetAvailableSpace(work), fs::DirSize(copies.Pristine))) {
    console::PrintErrorMessageAndExit(noSpaceForCopyMsg);
  }
  copyPristine(copies.Pristine, copies.Previous);

  // A folder of this run's own: other runs that share the home unpack and
  // remove theirs at the same time.
  if (auto err = fs::TemporaryFolder::MakeUnique(unpackRoot, unpackScratch)) {
    console::HandleErrorAndExit(fmt::format("unable to create directory '{}'", unpackRoot), err);
  }
  unpackRoot = unpackScratch->Path();

  const int64_t applied = updates::lastAppliedUpdateTimestamp;
  const std::string& channel = inPlaceConfig.Channel;
  if (applied != -1) {
    // The previous copy must stand at the product's level: rebuild it with
    // the updates up to that level, quietly.
    console::WriteErr("Downloading updates needed to merge configurations...\n\n");
    const updates::UpdatesInfoResult upToApplied = updates::getUpdatesInfo(
        inPlaceConfig.GetEnabledRepo().second, productEle.Name, productEle.Version, channel, -1, applied);
    const updates::UpdateResponse required =
        requireUpdates(upToApplied, fmt::format(nothingListedUpToLevelMsg, applied));
    bringPristineTo(inPlaceConfig, upToApplied, required, false);
    console::WriteErr("Successfully downloaded the updates needed to merge configurations.\n\n");
    fs::DeleteDirectories(copies.Previous);
    copyPristine(copies.Pristine, copies.Previous);
  }

  const updates::UpdatesInfoResult listed = updates::getUpdatesInfo(
      inPlaceConfig.GetEnabledRepo().second, productEle.Name, productEle.Version, channel, applied, userGivenTimestamp);
  copies.Required = requireUpdates(listed, nothingListedMsg);
  copies.From = applied;
  copies.To = copies.Required.UpdatesList.back().Timestamp;
  bringPristineTo(inPlaceConfig, listed, copies.Required, true);
  return copies;
}

}  // namespace

void ApplyUpdates(config::InPlaceConfig& inPlaceConfig, int64_t userGivenTimestamp, config::RunJournal& journal) {
  // The scratch folders of the run go on every way out; the work folder
  // stays, for --continue.
  const std::string backupConfDir = config::BackupConfigFolder(inPlaceConfig.ActiveProdFolder);
  fs::TemporaryFolder backupConfScratch(backupConfDir);
  std::unique_ptr<fs::TemporaryFolder> unpackScratch;
  const PristineCopies copies = buildPristineCopies(inPlaceConfig, userGivenTimestamp, backupConfDir, unpackScratch);

  const std::string& product = inPlaceConfig.ActiveProdFolder;
  const int64_t end = copies.To;
  // From here on the product changes: the journal tells the next run. An
  // earlier run this one takes up may have merged already; what it changed
  // is changed still, so its step stays.
  journal.To = end;
  config::WriteJournal(journal, product);
  product::MergeConfigs(copies.Previous, copies.Pristine);
  journal.Step = config::RunStep::Reporting;
  config::WriteJournal(journal, product);
  console::SetFailureNote(console::KeywordLine(fmt::format(mergedNoteMsg, end, journal.Backup)));
  updates::generateReports(inPlaceConfig, copies.From, end, inPlaceConfig.GetEnabledRepo().second, copies.Required);
  config::RemoveJournal(product);
  console::SetFailureNote("");
  fs::DeleteDirectories(backupConfDir);
  fs::DeleteDirectories(unpackRoot);
}

PlannedUpdates PlanUpdates(config::InPlaceConfig& inPlaceConfig, int64_t userGivenTimestamp) {
  // Nothing of the product's is written: the earlier versions of the text
  // files go to a scratch folder in the work folder, which the run empties
  // first, and the merge is only planned.
  const std::string work = config::WorkFolder(inPlaceConfig);
  const std::string textBackup = fs::Join(work, "config-backup");
  fs::TemporaryFolder textBackupScratch(textBackup);
  std::unique_ptr<fs::TemporaryFolder> unpackScratch;
  const PristineCopies copies = buildPristineCopies(inPlaceConfig, userGivenTimestamp, textBackup, unpackScratch);

  const std::string scratch = fs::Join(work, "diff");
  fs::TemporaryFolder holder(scratch);
  fs::CreateDirIfNotExists(scratch);
  PlannedUpdates planned{.From = copies.From, .To = copies.To, .Updates = {}, .Plan = {}};
  for (const updates::UpdateInfo& update : copies.Required.UpdatesList) {
    planned.Updates.push_back({update.UpdateNo, update.Timestamp});
  }
  planned.Plan =
      product::PlanMerge(copies.Previous, fs::CleanPath(copies.Pristine), inPlaceConfig.ActiveProdFolder, scratch);
  return planned;
}

void FinishReports(config::InPlaceConfig& inPlaceConfig, const config::RunJournal& journal) {
  const config::Product& product = inPlaceConfig.Product;
  const updates::UpdatesInfoResult listed =
      updates::getUpdatesInfo(inPlaceConfig.GetEnabledRepo().second, product.Name, product.Version,
                              inPlaceConfig.Channel, journal.From, journal.To);
  const updates::UpdateResponse required = requireUpdates(listed, nothingListedMsg);
  console::SetFailureNote(console::KeywordLine(fmt::format(mergedNoteMsg, journal.To, journal.Backup)));
  updates::generateReports(inPlaceConfig, journal.From, journal.To, inPlaceConfig.GetEnabledRepo().second, required);
  config::RemoveJournal(inPlaceConfig.ActiveProdFolder);
  console::SetFailureNote("");
}

void updateDefaultProduct(const config::InPlaceConfig& inPlaceConfig, const updates::UpdateResponse& updateResp,
                          const updates::UpdatesResponse& updatesList, const std::string& pN, const std::string& pV,
                          bool productStatus) {
  if (productStatus) {
    console::WriteErr("Installing updates...\n");
  } else {
    console::Logln("Installing updates...");
  }
  console::Logf("Product file to be updated: {}.\n", console::SafeText(pN));
  const std::string productHome = fs::Join(config::WorkFolder(inPlaceConfig), productEle.Pattern);
  updates::UpdateSummary summary = updates::NewUpdateSummary(
      updateResp, pN, pV,
      textBackupRoot.empty() ? config::BackupConfigFolder(inPlaceConfig.ActiveProdFolder) : textBackupRoot,
      inPlaceConfig.Channel);
  for (const updates::UpdateInfo& update : updateResp.UpdatesList) {
    console::Logf("\nProcessing update {}.\n", console::SafeText(update.Filename));
    const std::optional<updates::UpdatesInfo> info = updates::getUpdateInfo(updatesList.Updates, update.UpdateNo);
    if (!info) {
      console::HandleErrorAndExit(fmt::format("given update information cannot be found in the update list '{}'",
                                              console::SafeText(update.UpdateNo)));
    }
    const std::string basaltHome = unzipUpdate(update, updateResp.PlatformName, updateResp.PlatformVersion);
    const updates::UpdateDescriptor descriptor = updates::GetUpdateDescriptorPartialUpdatesMini(
        updateResp.PlatformName, updateResp.PlatformVersion, basaltHome, *info);
    updates::InstallUpdateMini(descriptor, summary, productHome);
  }
  updates::UpdateProductLicense(productHome);
}

std::string unzipUpdate(const updates::UpdateInfo& update, const std::string& plName, const std::string& plVersion) {
  // Archives are stored under a name made from the platform version and the
  // update number, which are checked to be plain names; that name, not the
  // download address, names the scratch folder.
  const std::string archive = updates::StoredUpdatePath(pathToUpdatesInPlaceHome, plName, plVersion, update);
  const std::string updateName = fs::BaseName(archive);
  const std::string unpack = fs::Join(unpackRoot, plName, plVersion, updateName);
  console::Logf("Unzipping update file {} to a temporary directory {}.\n", archive, unpack);
  if (auto err = fs::UnzipFile(archive, unpack)) {
    console::HandleErrorAndExit(fmt::format("unable to unzip file '{}'", archive), err);
  }
  return fs::Join(unpack, updateName.substr(0, updateName.size() - 4), "basalt.home");
}

}  // namespace run
