#include "product/backup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "console/exits.h"
#include "console/output.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "fs/path.h"

namespace product {

namespace {

constexpr const char* backingUpMsg = "\nBacking up product...";
constexpr const char* backedUpMsg = "\nSuccessfully backed up to : {}\n\n";
constexpr const char* noSpaceMsg = "insufficient space in {} to create a backup";
constexpr const char* cannotCopyMsg = "unable to copy file '{}' to '{}'";
constexpr const char* sizeFailedMsg = "unable to get size of directory {}";
constexpr const char* sizeMismatchMsg = "error while creating backup";

int64_t nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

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

  // Installations of one product share the home and may back up in the
  // same millisecond: each claims a folder of its own, under the next
  // millisecond's name when that one is taken.
  std::string targetPFPath;
  for (int64_t at = nowMilliseconds();; ++at) {
    targetPFPath = fs::Join(pathToBackUp, product.Pattern + "-" + std::to_string(at));
    if (::mkdir(targetPFPath.c_str(), 0700) == 0) break;
    if (errno != EEXIST) {
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, pathToProduct, targetPFPath),
                                  console::SystemError("mkdir", targetPFPath, errno));
    }
  }
  int64_t sizeOfCopy = 0;
  if (auto err = fs::CopyListedTreeInto(pathToProduct, tree, targetPFPath, sizeOfCopy)) {
    console::HandleErrorAndExit(fmt::format(cannotCopyMsg, pathToProduct, targetPFPath), err);
  }
  // The copy leaves symbolic links out, so they are left out of the product's
  // count here too; any other difference means the product changed while it
  // was copied.
  if (sizeOfCopy != tree.SizeWithoutLinks) console::PrintErrorMessageAndExit(sizeMismatchMsg);

  product.LastBackUpFolder = targetPFPath;
  product.LastBackUpSize = sizeOfCopy;
  inPlaceConfig.Product = product;
  config::WriteConfigFile(inPlaceConfig, config::ConfigFilePath(pathToProduct));
  config::GetInPlaceConfig() = inPlaceConfig;
  console::WriteErr(fmt::format(backedUpMsg, console::SafeText(targetPFPath)));
  return inPlaceConfig;
}

}  // namespace product
