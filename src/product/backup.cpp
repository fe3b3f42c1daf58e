#include "product/backup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "console/exits.h"
#include "console/output.h"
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
  if (auto err = fs::CopyListedTree(pathToProduct, tree, partial, sizeOfCopy)) {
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
