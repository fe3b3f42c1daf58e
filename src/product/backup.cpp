#include "product/backup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "console/exits.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/atomic_file.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/temporaries.h"

namespace product {

namespace {

constexpr const char* backingUpMsg = "\nBacking up product...";
constexpr const char* backedUpMsg = "\nSuccessfully backed up to : {}\n\n";
constexpr const char* noSpaceMsg = "insufficient space in {} to create a backup";
constexpr const char* cannotCopyMsg = "unable to copy file '{}' to '{}'";
constexpr const char* sizeFailedMsg = "unable to get size of directory {}";
constexpr const char* sizeMismatchMsg = "error while creating backup";
constexpr const char* prunedMsg = "Removed the backup '{}': only the newest {} are kept.\n";
constexpr const char* cannotPruneMsg = "unable to remove the older backup '{}'.";
constexpr const char* linkedRecordsMsg =
    "the product's updates folder '{}' is a symbolic link, which a backup leaves out: a revert could not bring "
    "back the tool's records. Make it a folder and run update again.";

// The hidden name a backup is copied under: "." + the backup's name +
// ".partial-" + the installation's UUID. The UUID tells the partial copies
// of this installation, which only a run holding its lock makes, from those
// of another installation sharing the home.
constexpr std::string_view partialInfix = ".partial-";

// Removes the partial copies a killed backup of this installation left.
void removePartialLeftovers(const std::string& store, const std::string& uuid) {
  if (uuid.empty()) return;
  const std::string suffix = std::string(partialInfix) + uuid;
  const fs::Listing listing = fs::ListDir(store);
  for (const std::string& name : listing.Names) {
    if (name.starts_with(".") && name.ends_with(suffix)) fs::DeleteDirectories(fs::Join(store, name));
  }
}

int64_t nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<StoredBackup> BackupsOf(const config::InPlaceConfig& record) {
  std::vector<StoredBackup> found;
  const std::string store = config::BackupStore(record.InPlaceHome);
  const std::string prefix = record.Product.Pattern + "-";
  struct stat st {};
  if (record.Product.Pattern.empty() || ::stat(store.c_str(), &st) != 0) return found;
  for (const std::string& name : fs::ListDir(store).Names) {
    const std::string path = fs::Join(store, name);
    const std::string stamp = name.substr(std::min(name.size(), prefix.size()));
    if (!name.starts_with(prefix) || stamp.empty() || stamp.size() > 18 ||
        stamp.find_first_not_of("0123456789") != std::string::npos || !InBackupStore(record.InPlaceHome, path)) {
      continue;
    }
    const std::string config = config::ConfigFilePath(path);
    std::string content;
    config::InPlaceConfig taken;
    if (::stat(config.c_str(), &st) != 0 || st.st_size > fs::MaxConfigFileSize) continue;
    if (fs::TryReadContent(config, content) || config::ParseInPlaceConfig(content, taken)) continue;
    if (taken.UUID.empty() || taken.UUID != record.UUID) continue;
    found.push_back({path, std::stoll(stamp)});
  }
  std::sort(found.begin(), found.end(),
            [](const StoredBackup& a, const StoredBackup& b) { return a.Created < b.Created; });
  return found;
}

void PruneBackups(const config::InPlaceConfig& record) {
  const int64_t keep = std::max<int64_t>(1, record.BackupsKept.value_or(config::DefaultBackupsKept));
  const std::vector<StoredBackup> backups = BackupsOf(record);
  if (static_cast<int64_t>(backups.size()) <= keep) return;
  const std::string last = fs::CleanPath(record.Product.LastBackUpFolder);
  const size_t older = backups.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < older; ++i) {
    const std::string& path = backups[i].Path;
    if (fs::CleanPath(path) == last) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      console::WriteErr(console::KeywordLine(fmt::format(cannotPruneMsg, path), console::Error{ec.message()}));
    } else {
      console::WriteErrf(prunedMsg, path, keep);
    }
  }
}

bool InBackupStore(const std::string& inPlaceHome, const std::string& folder) {
  if (folder.empty() || inPlaceHome.empty()) return false;
  const std::string cleaned = fs::CleanPath(folder);
  const std::string name = fs::BaseName(cleaned);
  if (name.empty() || name.starts_with(".")) return false;
  if (fs::DirName(cleaned) != fs::CleanPath(config::BackupStore(inPlaceHome))) return false;
  // A link in the store could lead anywhere.
  struct stat st {};
  return ::lstat(cleaned.c_str(), &st) != 0 || !S_ISLNK(st.st_mode);
}

void RequireBackupCanHoldRecords(const std::string& productRoot) {
  const std::string updates = config::ProductUpdatesFolder(productRoot);
  struct stat st {};
  if (::lstat(updates.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    console::PrintErrorMessageAndExit(fmt::format(linkedRecordsMsg, updates));
  }
}

config::InPlaceConfig Backup(config::InPlaceConfig inPlaceConfig) {
  config::CreateInPlaceHomeAndFolders(inPlaceConfig.InPlaceHome);
  config::Product product = inPlaceConfig.Product;
  console::WriteErr(backingUpMsg);

  const std::string pathToProduct = inPlaceConfig.ActiveProdFolder;
  const std::string pathToBackUp = config::BackupStore(inPlaceConfig.InPlaceHome);
  // One walk of the product gives the size for the space check and the
  // list the copy follows.
  fs::TreeListing tree;
  if (auto err = fs::ListTree(pathToProduct, tree)) {
    console::HandleErrorAndExit(fmt::format(sizeFailedMsg, pathToProduct), err);
  }
  // A product reached through a link lists as the link alone; its copy
  // would be empty, so it fails as a copy whose size does not match would.
  if (!tree.RootIsFolder) console::PrintErrorMessageAndExit(sizeMismatchMsg);
  if (fs::GetAvailableSpace(pathToBackUp) < tree.Size) {
    console::PrintErrorMessageAndExit(fmt::format(noSpaceMsg, pathToBackUp));
  }

  const int64_t takenAt = nowMilliseconds();
  const std::string backupPackName = product.Pattern + "-" + std::to_string(takenAt);
  std::string targetPFPath = fs::Join(pathToBackUp, backupPackName);
  // A folder under a backup's name is always a whole backup: the copy is
  // made under a hidden name, which every way out but a kill removes.
  removePartialLeftovers(pathToBackUp, inPlaceConfig.UUID);
  const std::string partial =
      fs::Join(pathToBackUp, "." + backupPackName + std::string(partialInfix) + inPlaceConfig.UUID);
  fs::TemporaryFolder partialCopy(partial);
  int64_t sizeOfCopy = 0;
  if (auto err = fs::CopyListedTree(
          pathToProduct, tree, partial, sizeOfCopy,
          console::StepProgress("Copying the product...", console::StepProgress::Unit::Bytes, backingUpMsg).Hook())) {
    console::HandleErrorAndExit(fmt::format(cannotCopyMsg, pathToProduct, targetPFPath), err);
  }
  // The copy leaves symbolic links out, so they are left out of the product's
  // count here too; any other difference means the product changed while it
  // was copied.
  if (sizeOfCopy != tree.SizeWithoutLinks) console::PrintErrorMessageAndExit(sizeMismatchMsg);
  // Installations of one product share the home and may back up in the
  // same millisecond: a name another one took goes to it, and this backup
  // takes the next millisecond's. A rename never replaces a folder that
  // holds anything.
  for (int64_t at = takenAt; ::rename(partial.c_str(), targetPFPath.c_str()) != 0;) {
    if (errno != EEXIST && errno != ENOTEMPTY) {
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, pathToProduct, targetPFPath),
                                  console::SystemError("rename " + partial + " to", targetPFPath, errno));
    }
    targetPFPath = fs::Join(pathToBackUp, product.Pattern + "-" + std::to_string(++at));
  }
  partialCopy.Keep();
  if (auto err = fs::SyncFolder(pathToBackUp)) {
    console::HandleErrorAndExit(fmt::format(cannotCopyMsg, pathToProduct, targetPFPath), err);
  }

  product.LastBackUpFolder = targetPFPath;
  product.LastBackUpSize = sizeOfCopy;
  inPlaceConfig.Product = product;
  config::WriteConfigFile(inPlaceConfig, config::ConfigFilePath(pathToProduct));
  config::GetInPlaceConfig() = inPlaceConfig;
  console::WriteErrf(backedUpMsg, targetPFPath);
  return inPlaceConfig;
}

}  // namespace product
