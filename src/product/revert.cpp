#include "product/revert.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/history.h"
#include "config/journal.h"
#include "console/exits.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/atomic_file.h"
#include "fs/attributes.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "fs/temporaries.h"
#include "product/backup.h"
#include "product/manifest.h"

namespace product {

namespace {

constexpr const char* noBackupMsg = "no backup has been taken";
constexpr const char* revertingMsg = "Reverting to the last backup state {} \n";
constexpr const char* backupDeletedMsg = "backup has been deleted {}";
constexpr const char* backupModifiedMsg = "cannot revert because the backup folder {} has been modified.";
constexpr const char* cannotRevertMsg = "unable to revert to the backup '{}'. The product has not been changed.";
constexpr const char* movedAsideMsg = "unable to revert to the backup '{}'. The product folder has been kept as '{}'.";
constexpr const char* leftoverMsg = "unable to delete the file, '{}'. Please delete the file manually.";
constexpr const char* revertedMsg = "Successfully reverted to the previous state.\n";
constexpr const char* newFolderMsg =
    "The product folder {} is a new folder now: a shell whose current folder was inside it must 'cd' into it "
    "again.\n";
constexpr const char* revertingToMsg = "Reverting to the backup state {} \n";
constexpr const char* notABackupMsg =
    "cannot revert: '{}' is not one of this installation's backups; 'update --status' lists them.";
constexpr const char* unverifiedMsg =
    "the backup '{}' has no manifest (an earlier version of the tool took it): it could not be verified.";
constexpr const char* manifestGoneMsg =
    "cannot revert: the backup '{}' was taken with a manifest, which is gone: it cannot be verified. The product "
    "has not been changed.";
constexpr const char* manifestUnreadableMsg =
    "cannot revert: the manifest of the backup '{}' cannot be read. The product has not been changed.";
constexpr const char* notAsRecordedMsg =
    "cannot revert: the backup '{}' is not as its manifest records: {}. The product has not been changed.";
constexpr const char* finishedMsg = "a revert to the backup '{}' was interrupted; it has been finished.";
constexpr const char* unfinishedCopyMsg =
    "a revert was interrupted before it changed the product; its unfinished copy '{}' has been removed.";
constexpr const char* outsideStoreMsg =
    "cannot revert: the backup '{}' is not a folder of the backup store '{}', where every backup is taken.";
constexpr const char* noRecordsMsg = "the backup holds no regular file '{}': the product would lose the tool's records";
constexpr const char* unsyncedMsg =
    "the folder '{}' could not be synced: the revert is done, but may not survive a power loss.";
constexpr const char* replacedNoteMsg =
    "the product has been replaced by the backup '{}', but the revert could not finish; the next run of the tool "
    "finishes it.";
constexpr const char* holdSetMsg =
    "Updates at level {} and above are held, so that no run applies again what the revert took away. 'update "
    "--unhold' lifts the hold; 'update --ignore-hold' ignores it for one run.\n";
constexpr const char* replacedFolderMsg = "the folder '{}' that a revert replaced has been removed.";

// Beside the product "<folder>", a revert keeps ".<folder>.revert-<i>-<t>":
// first the copy of the backup, and once the two are exchanged, the old
// product. <i> is the inode of the product folder when the revert began, so
// the next run can tell which of the two it holds. The old product is renamed
// to ".<folder>.replaced-<t>" once nothing needs it any more. <t> is the time
// in milliseconds.
constexpr std::string_view stagingInfix = ".revert-";
constexpr std::string_view retiredInfix = ".replaced-";

std::string besideProduct(const std::string& product, std::string_view infix, const std::string& rest) {
  return fs::Join(fs::DirName(product), "." + fs::BaseName(product) + std::string(infix) + rest);
}

bool isNumber(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Makes a rename or an exchange in the folder durable. The product is the
// backup's copy by then, so a failure is told and the revert goes on.
void syncFolder(const std::string& folder) {
  if (auto err = fs::SyncFolder(folder)) {
    console::WriteErr(console::KeywordLine(fmt::format(unsyncedMsg, folder), err));
  }
}

// Makes a full copy of the listed backup beside the product (on the same
// file system, so it can be renamed into place), every entry with its
// owner, bits, times and attributes, and checks that it holds as many bytes
// as the backup.
console::MaybeError stageBackup(const std::string& backUp, const fs::TreeListing& tree, const std::string& staging,
                                fs::TreeCopyPlan* plan) {
  int64_t copied = 0;
  if (auto err = fs::CopyListedTree(
          backUp, tree, staging, copied, plan,
          console::StepProgress("Copying the backup...", console::StepProgress::Unit::Bytes).Hook())) {
    return err;
  }
  const int64_t expected = tree.CopiedSize;
  if (auto err = fs::DirSize(staging, copied)) return err;
  if (copied != expected) {
    return console::Error{fmt::format("the copy holds {} bytes, the backup {} bytes", copied, expected)};
  }
  return std::nullopt;
}

// Without its config.yaml the copy would be a product the tool cannot work
// on: no later run could even finish what this one leaves.
console::MaybeError holdsRecords(const std::string& staging) {
  const std::string path = config::ConfigFilePath(staging);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::nullopt;
  return console::Error{fmt::format(noRecordsMsg, "updates/" + std::string(config::configFileName))};
}

// The tool's folder of the product gets back the times the backup holds,
// once the revert has written into it.
console::MaybeError keepRecordsFolderTimes(const std::string& root, const fs::TreeListing& tree) {
  const std::string folder = config::ProductUpdatesFolder(root);
  const std::string relative = config::ProductUpdatesFolder("/");
  for (const fs::TreeListing::Entry& entry : tree.Entries) {
    if (entry.Relative == relative && entry.Type == DT_DIR) {
      return fs::SetTimes(folder, entry.AccessedNs, entry.ModifiedNs);
    }
  }
  return std::nullopt;
}

// Once the copy is the product, a run started from it takes the lock on the
// copy's lock file, not on the one this process holds: this process holds
// that one too, so no run starts until the revert is finished.
console::MaybeError lockCopy(const std::string& staging) {
  if (!fs::IsFileExistOrExit(config::ProductUpdatesFolder(staging))) return std::nullopt;
  const fs::LockResult lock = fs::LockForProcess(config::LockFilePath(staging));
  if (lock.Taken) return std::nullopt;
  if (lock.Error) return lock.Error;
  return console::Error{"the copy's lock file is held by process " + std::to_string(lock.Holder)};
}

// Puts the staged copy in the product's place. Exchanging the two folders in
// one step means the product folder exists at every moment, so a kill leaves
// either the old product or the backup's copy in place. Where the file system
// cannot exchange, two renames do, and the old product is at `retired`.
console::MaybeError swapIn(const std::string& staging, const std::string& product, const std::string& retired,
                           bool& exchanged) {
  exchanged = false;
  if (auto err = fs::SyncFileSystem(staging)) return err;
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, product.c_str(), RENAME_EXCHANGE) == 0) {
    exchanged = true;
    syncFolder(fs::DirName(product));
    return std::nullopt;
  }
  if (errno != EINVAL && errno != ENOSYS) return console::SystemError("exchange " + staging + " and", product, errno);
  if (::rename(product.c_str(), retired.c_str()) != 0) {
    return console::SystemError("rename " + product + " to", retired, errno);
  }
  if (::rename(staging.c_str(), product.c_str()) != 0) {
    const console::Error err = console::SystemError("rename " + staging + " to", product, errno);
    // Whether the product is back, the caller sees from its place.
    (void)::rename(retired.c_str(), product.c_str());
    return err;
  }
  syncFolder(fs::DirName(product));
  return std::nullopt;
}

// Removes a folder a revert left; when it cannot, says so and returns false.
bool removeLeftover(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return true;
  console::WriteErr(console::KeywordLine(fmt::format(leftoverMsg, console::SafeText(path)),
                                         console::Error{"remove " + path + ": " + ec.message()}));
  return false;
}

// Removes what a killed revert left, saying so.
void removeAndSay(const std::string& path, const std::string& doneMsg) {
  if (removeLeftover(path)) console::WriteErr(console::KeywordLine(doneMsg));
}

// The copy of the backup names the backup it was made from until the revert
// is finished, for a run that finishes a killed one: the old product's
// record names only the last backup, and --revert-to may have chosen
// another. The tool's own folder holds it, so nothing of the product's can
// have its name.
std::string revertSourcePath(const std::string& productRoot) {
  return fs::Join(config::ProductUpdatesFolder(productRoot), "revert-source");
}

// The backup a finished exchange came from, when the copy names one of the
// store's folders; otherwise `recorded`.
std::string revertSource(const config::Installation& installation, const std::string& productRoot,
                         const std::string& recorded) {
  const std::string path = revertSourcePath(productRoot);
  struct stat st {};
  std::string content;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096 || fs::ReadContent(path, content)) {
    return recorded;
  }
  if (content.ends_with('\n')) content.pop_back();
  return InBackupStore(installation.Home, content) ? content : recorded;
}

// What is left of a revert once the backup's copy is the product: the work
// folder starts empty, the product record is cleared, and the old product,
// now at `oldProduct`, goes. The installation and the writer's record are
// the ones the old product held.
void finishRevert(const config::Installation& installation, config::ConfigWriter& writer, const std::string& product,
                  const std::string& oldProduct, const std::string& retired,
                  const std::optional<config::Hold>& hold = std::nullopt) {
  const std::string pathToUUID = config::WorkFolder(installation);
  fs::DeleteDirectoriesOrExit(pathToUUID);
  fs::CreateDirIfNotExistsOrExit(pathToUUID);

  if (hold) (void)writer.StoreHold(hold);
  (void)writer.StoreProduct(config::Product{});
  // Left behind, it is only a stale note in the tool's folder.
  (void)::unlink(revertSourcePath(product).c_str());

  // Under its second name the old product is only clutter, whatever happens
  // to it from here on; under the first the next run would finish again.
  std::string clutter = retired;
  if (oldProduct != retired && ::rename(oldProduct.c_str(), retired.c_str()) != 0) clutter = oldProduct;
  removeLeftover(clutter);
}

// The history records every run, those the revert undoes included: the
// copy takes the product's records, not the older ones the backup holds.
console::MaybeError carryHistory(const std::string& product, const std::string& staging) {
  const std::string from = config::HistoryFolder(product);
  const std::string to = config::HistoryFolder(staging);
  std::error_code ec;
  std::filesystem::remove_all(to, ec);
  if (ec) return console::Error{"remove " + to + ": " + ec.message()};
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  const fs::Listing listing = fs::ListDir(from);
  if (listing.Error) return listing.Error;
  if (auto err = fs::MakeFoldersOwnedAsParent(to)) return err;
  for (const std::string& name : listing.Names) {
    const std::string path = fs::Join(from, name);
    std::string content;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > config::maxRecordFileSize) continue;
    if (auto err = fs::ReadContent(path, content)) return err;
    if (auto err = fs::WriteFileAtomically(fs::Join(to, name), content, 0644)) return err;
  }
  return std::nullopt;
}

// Puts the backup in the product's place, once it has passed every check:
// the recorded size (when there is one), and its manifest, against which its
// tree is checked before the copy starts and the copy's content before the
// copy becomes the product.
[[noreturn]] void revertTo(const config::Installation& installation, config::ConfigWriter& writer,
                           const std::string& backUp, std::optional<int64_t> recordedSize, bool recordedManifest,
                           const char* announceMsg, int64_t level, const HoldAfterRevert& holdAfter) {
  config::RunRecord record{.Started = config::NowMilliseconds(),
                           .Mode = "revert",
                           .Result = config::revertedResult,
                           .SystemUser = config::CurrentSystemUser(),
                           .Account = installation.Username,
                           .Product = installation.Product.Pattern,
                           .Channel = installation.Channel,
                           .From = level,
                           .Backup = backUp};
  // The folder's name comes from config.yaml.
  const std::string shownBackUp = console::SafeText(backUp);
  // Any folder of the right size would otherwise be put in the product's place.
  if (!InBackupStore(installation.Home, backUp)) {
    console::PrintErrorMessageAndExit(fmt::format(outsideStoreMsg, backUp, config::BackupStore(installation.Home)));
  }
  // A note beside the revert the user asked for: the revert goes on without it.
  (void)console::WriteOut(fmt::format(fmt::runtime(announceMsg), shownBackUp));
  if (fs::IsFolderEmptyOrExit(backUp)) console::PrintMessageAndExit(fmt::format(backupDeletedMsg, shownBackUp));
  if (recordedSize && !BackupSizeMatches(backUp, *recordedSize)) {
    console::PrintMessageAndExit(fmt::format(backupModifiedMsg, shownBackUp));
  }
  // The journal or config.yaml may name any folder of the store: only one
  // of this installation's backups is ever restored.
  // One without config.yaml names no installation; the check of the tool's
  // records below refuses it.
  bool ours = false;
  for (const StoredBackup& backup : BackupsOf(installation)) ours = ours || fs::CleanPath(backup.Path) == backUp;
  struct stat configStat {};
  if (!ours && ::lstat(config::ConfigFilePath(backUp).c_str(), &configStat) == 0) {
    console::PrintErrorMessageAndExit(fmt::format(notABackupMsg, shownBackUp));
  }

  Manifest manifest;
  bool verified = false;
  if (auto err = ReadManifest(backUp, manifest, verified)) {
    console::HandleErrorAndExit(fmt::format(manifestUnreadableMsg, backUp), err);
  }
  fs::TreeListing tree;
  if (auto err = fs::ListTree(backUp, tree)) console::HandleErrorAndExit(fmt::format(cannotRevertMsg, backUp), err);
  LeaveOutManifest(tree);
  // Its record says it was written with one: without it, nothing it holds
  // can be trusted.
  if (!verified && recordedManifest) console::PrintErrorMessageAndExit(fmt::format(manifestGoneMsg, backUp));
  if (!verified) {
    console::WriteErr(console::KeywordLine(fmt::format(unverifiedMsg, backUp)));
  } else if (const std::optional<std::string> difference = FirstDifference(manifest, tree)) {
    console::PrintErrorMessageAndExit(fmt::format(notAsRecordedMsg, backUp, *difference));
  }
  // An earlier tool carried a run's journal into its backups; put back, it
  // would have the next run finish the run this revert undoes.
  LeaveOutRunScratch(tree);

  const std::string product = installation.ProductRoot;
  // Read from the product's update logs, before the backup replaces them.
  const std::optional<config::Hold> hold = holdAfter ? holdAfter(backUp) : std::nullopt;
  struct stat productStat {};
  if (::lstat(product.c_str(), &productStat) != 0) {
    console::HandleErrorAndExit(fmt::format(cannotRevertMsg, backUp), console::SystemError("stat", product, errno));
  }
  const std::string stamp = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string staging = besideProduct(product, stagingInfix, std::to_string(productStat.st_ino) + "-" + stamp);
  const std::string retired = besideProduct(product, retiredInfix, stamp);

  fs::TemporaryFolder stagingFolder(staging);
  // The digests are taken as the bytes go by, so the backup is read once.
  fs::TreeCopyPlan plan;
  plan.Digest = verified;
  console::MaybeError err = stageBackup(backUp, tree, staging, &plan);
  if (!err && verified) {
    if (const std::optional<std::string> changed = FirstChangedContent(manifest, tree, plan.Digests)) {
      console::PrintErrorMessageAndExit(fmt::format(notAsRecordedMsg, backUp, *changed));
    }
  }
  if (!err) console::WriteErr(AttributeGapsText(plan.Gaps, product));
  if (!err) err = holdsRecords(staging);
  // The revert's own record goes in with the copy: once the copy is the
  // product, it has been reverted.
  if (manifest.Run) record.To = manifest.Run->From;
  record.Ended = config::NowMilliseconds();
  if (!err) err = carryHistory(product, staging);
  if (!err) err = config::WriteRunRecord(staging, record);
  if (!err) err = fs::WriteFileAtomically(revertSourcePath(staging), backUp + "\n", 0644);
  if (!err) err = keepRecordsFolderTimes(staging, tree);
  if (!err) err = lockCopy(staging);
  bool exchanged = false;
  if (!err) err = swapIn(staging, product, retired, exchanged);
  if (err && fs::IsFileExistOrExit(product)) console::HandleErrorAndExit(fmt::format(cannotRevertMsg, backUp), err);
  if (err) console::HandleErrorAndExit(fmt::format(movedAsideMsg, backUp, retired), err);
  // Exchanged, the old product is under the staging name: should this run
  // end early, the next one finishes from it.
  stagingFolder.Keep();

  // Should config.yaml not be written now (a full disk), the product is the
  // backup's already, and the next run finishes from the old one.
  console::SetFailureNote(console::KeywordLine(fmt::format(replacedNoteMsg, console::SafeText(backUp))));
  finishRevert(installation, writer, product, exchanged ? staging : retired, retired, hold);
  console::SetFailureNote("");
  // What the revert wrote into the tool's folder changed its times.
  (void)keepRecordsFolderTimes(product, tree);
  // A shell's current folder is the old folder, which is gone.
  const std::string newFolder = console::Shown(newFolderMsg, product);
  const std::string held = hold ? fmt::format(holdSetMsg, hold->Level) : std::string();
  console::PrintMessageAndGracefullyExit({revertedMsg, newFolder, held});
}

// Whether a name from the command line is one plain folder name.
bool plainName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && !console::HasControlCharacters(name);
}

}  // namespace

void RevertToLastBackup(const config::Installation& installation, config::ConfigWriter& writer, int64_t level,
                        const HoldAfterRevert& holdAfter) {
  // A run that stopped on the way left the product half-updated and its
  // journal names the backup taken before it: that is the state to go back
  // to. The journal goes with the product folder it lies in.
  const std::optional<config::RunJournal> journal = config::LoadJournal(installation.ProductRoot);
  const std::string& recorded = journal ? journal->Backup : installation.Product.LastBackUpFolder;
  const int64_t recordedSize = journal ? journal->BackupSize : installation.Product.LastBackUpSize;
  const bool recordedManifest = journal ? journal->BackupManifest : installation.Product.LastBackUpManifest;
  const std::string backUp = recorded.empty() ? std::string() : fs::CleanPath(recorded);
  if (backUp.empty()) console::PrintMessageAndExit(noBackupMsg);
  revertTo(installation, writer, backUp, recordedSize, recordedManifest, revertingMsg, level, holdAfter);
}

void RevertToBackup(const config::Installation& installation, config::ConfigWriter& writer, const std::string& name,
                    int64_t level, const HoldAfterRevert& holdAfter) {
  std::optional<std::string> chosen;
  if (plainName(name)) {
    for (const StoredBackup& backup : BackupsOf(installation)) {
      if (fs::BaseName(backup.Path) == name) chosen = fs::CleanPath(backup.Path);
    }
  }
  if (!chosen) console::PrintErrorMessageAndExit(fmt::format(notABackupMsg, name));
  // The size recorded for the revert point still counts when that is the
  // backup chosen.
  const std::optional<config::RunJournal> journal = config::LoadJournal(installation.ProductRoot);
  const std::string revertPoint = journal ? journal->Backup : installation.Product.LastBackUpFolder;
  std::optional<int64_t> recordedSize;
  bool recordedManifest = false;
  if (!revertPoint.empty() && fs::CleanPath(revertPoint) == *chosen) {
    recordedSize = journal ? journal->BackupSize : installation.Product.LastBackUpSize;
    recordedManifest = journal ? journal->BackupManifest : installation.Product.LastBackUpManifest;
  }
  revertTo(installation, writer, *chosen, recordedSize, recordedManifest, revertingToMsg, level, holdAfter);
}

void RecoverInterruptedRevert(const std::string& product) {
  struct stat productStat {};
  if (::lstat(product.c_str(), &productStat) != 0) return;
  const std::string parent = fs::DirName(product);
  const std::string prefix = "." + fs::BaseName(product);
  const fs::Listing listing = fs::ListDir(parent);
  for (const std::string& name : listing.Names) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::string path = fs::Join(parent, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;

    if (rest.starts_with(retiredInfix) && isNumber(rest.substr(retiredInfix.size()))) {
      removeAndSay(path, fmt::format(replacedFolderMsg, console::SafeText(path)));
      continue;
    }
    if (!rest.starts_with(stagingInfix)) continue;
    const std::string_view tail = rest.substr(stagingInfix.size());
    // A copy named by the time alone was made by a tool that renamed it into
    // place: under that name it never held the product.
    if (isNumber(tail)) {
      removeAndSay(path, fmt::format(unfinishedCopyMsg, console::SafeText(path)));
      continue;
    }
    const size_t dash = tail.find('-');
    if (dash == std::string_view::npos || !isNumber(tail.substr(0, dash)) || !isNumber(tail.substr(dash + 1))) continue;
    ino_t inode = 0;
    const std::string_view digits = tail.substr(0, dash);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec != std::errc{}) continue;

    if (productStat.st_ino == inode) {
      removeAndSay(path, fmt::format(unfinishedCopyMsg, console::SafeText(path)));
    } else if (st.st_ino == inode && st.st_dev == productStat.st_dev) {
      // The old product: the exchange was done, the rest of the revert not.
      const config::InPlaceConfig record = config::LoadInPlaceConfig(config::ProductUpdatesFolder(path));
      const config::Installation installation = config::InstallationOf(record);
      config::ConfigWriter writer(config::ConfigFilePath(product), record);
      const std::string backUp = revertSource(installation, product, record.Product.LastBackUpFolder);
      finishRevert(installation, writer, product, path,
                   besideProduct(product, retiredInfix, std::string(tail.substr(dash + 1))));
      console::WriteErr(console::KeywordLine(fmt::format(finishedMsg, console::SafeText(backUp))));
    }
  }
}

}  // namespace product
