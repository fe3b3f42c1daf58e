#include "product/revert.h"

#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "console/exits.h"
#include "console/output.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/temporaries.h"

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

// Makes a full copy of the backup beside the product (on the same file
// system, so it can be renamed into place) and checks that it holds as many
// bytes as the backup. The copy leaves symbolic links out, so they are left
// out of both counts.
console::MaybeError stageBackup(const std::string& backUp, const std::string& staging) {
  if (auto err = fs::CopyDirectory(backUp, staging)) return err;
  int64_t expected = 0;
  int64_t copied = 0;
  if (auto err = fs::TreeSize(backUp, expected, false)) return err;
  if (auto err = fs::TreeSize(staging, copied, false)) return err;
  if (copied != expected) {
    return console::Error{fmt::format("the copy holds {} bytes, the backup {} bytes", copied, expected)};
  }
  return std::nullopt;
}

}  // namespace

void RevertToLastBackup() {
  config::InPlaceConfig record = config::GetInPlaceConfig();
  const std::string& recorded = record.Product.LastBackUpFolder;
  const std::string backUp = recorded.empty() ? std::string() : fs::CleanPath(recorded);
  if (backUp.empty()) console::PrintMessageAndExit(noBackupMsg);

  console::WriteOut(fmt::format(revertingMsg, backUp));
  if (fs::IsFolderEmpty(backUp)) console::PrintMessageAndExit(fmt::format(backupDeletedMsg, backUp));
  const int64_t recordedSize = record.Product.LastBackUpSize;
  if (fs::DirSize(backUp) != recordedSize) console::PrintMessageAndExit(fmt::format(backupModifiedMsg, backUp));

  const std::string product = record.ActiveProdFolder;
  const std::string stamp = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string staging = fs::Join(fs::DirName(product), "." + fs::BaseName(product) + ".revert-" + stamp);
  const std::string retired = fs::Join(fs::DirName(product), "." + fs::BaseName(product) + ".replaced-" + stamp);

  fs::TemporaryFolder stagingFolder(staging);
  console::MaybeError err = stageBackup(backUp, staging);
  if (!err && ::rename(product.c_str(), retired.c_str()) != 0) {
    err = console::SystemError("rename " + product + " to", retired, errno);
  }
  if (!err && ::rename(staging.c_str(), product.c_str()) != 0) {
    err = console::SystemError("rename " + staging + " to", product, errno);
    if (::rename(retired.c_str(), product.c_str()) != 0) {
      console::HandleErrorAndExit(fmt::format(movedAsideMsg, backUp, retired), err);
    }
  }
  if (err) console::HandleErrorAndExit(fmt::format(cannotRevertMsg, backUp), err);
  stagingFolder.Keep();  // it is the product now
  // The product is back; the replaced folder is only clutter from here on.
  fs::TemporaryFolder retiredFolder(retired);

  const std::string pathToUUID = config::WorkFolder(record);
  fs::DeleteDirectories(pathToUUID);
  fs::CreateDirIfNotExists(pathToUUID);

  record.Product = config::Product{};
  config::WriteConfigFile(record, config::ConfigFilePath(product));
  config::GetInPlaceConfig() = record;

  retiredFolder.Keep();  // removed here, where a failure is reported
  std::error_code ec;
  std::filesystem::remove_all(retired, ec);
  if (ec) {
    console::WriteErr(console::KeywordLine(fmt::format(leftoverMsg, retired),
                                           console::Error{"remove " + retired + ": " + ec.message()}));
  }
  console::PrintMessageAndGracefullyExit(revertedMsg);
}

}  // namespace product
