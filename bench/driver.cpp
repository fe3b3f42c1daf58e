// Runs one of the tool's operations on the paths given, so that the
// benchmark script can time it against the standard tool that does the same
// job. Each operation reports and ends the process as it does in the tool.
// None needs the transfer library, so the driver is linked without it and
// its start-up is not timed with that library's (bench-download has it).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/installation.h"
#include "console/exits.h"
#include "console/interrupts.h"
#include "fs/digest.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "fs/temporaries.h"
#include "fs/unzip.h"
#include "product/backup.h"
#include "product/merge.h"

namespace {

constexpr const char* usageText =
    "usage: bench-driver OPERATION PATHS...\n"
    "  merge PREVIOUS NEW PRODUCT   carry the difference of two pristine copies into PRODUCT\n"
    "  backup PRODUCT HOME          back PRODUCT up into HOME/backup\n"
    "  unzip ARCHIVE DESTINATION    unpack a product distribution\n"
    "  size FOLDER                  the size of a folder tree\n"
    "  md5 FILE                     the MD5 digest of a file\n";

[[noreturn]] void fail(std::string_view what, const console::MaybeError& err) {
  std::cerr << "bench-driver: " << what << ": " << (err ? err->Text : "failed") << "\n";
  console::ExitProcess(1);
}

// The merge's commit says how many product paths it changed and the
// milliseconds from the first change to the last, for the window row.
void merge(const std::string& previous, const std::string& next, const std::string& product) {
  product::MergeConfigs(fs::CleanPath(previous), fs::CleanPath(next), fs::CleanPath(product), "", nullptr,
                        product::MergeTargets{.Measured = [](const fs::StagedBatch::Window& window) {
                          std::cerr << "bench-driver: commit of " << window.Entries << " entries in "
                                    << std::chrono::duration<double, std::milli>(window.Span).count() << " ms\n";
                        }});
}

void backup(const std::string& product, const std::string& home) {
  config::InPlaceConfig record;
  record.ActiveProdFolder = fs::CleanPath(product);
  record.InPlaceHome = fs::CleanPath(home);
  record.Product.Pattern = fs::BaseName(record.ActiveProdFolder);
  // The installation the backups are of, and the lock a run holds while it
  // backs the product up.
  record.UUID = "6f1c2a4e-5b3d-4c7a-9e8f-0a1b2c3d4e5f";
  const config::Installation installation = config::InstallationOf(record);
  fs::CreateDirIfNotExistsOrExit(config::ProductUpdatesFolder(installation.ProductRoot));
  if (auto err = fs::LockForProcess(config::LockFilePath(installation.ProductRoot)).Error) fail("lock", err);
  // A benchmark's backup is recorded as the run's that reached the merge:
  // config.yaml names the installation, so that the next backup finds this
  // one and links from it.
  const config::TakenBackup taken = product::Backup(installation, product::BackupRun{});
  config::ConfigWriter writer(config::ConfigFilePath(installation.ProductRoot), record);
  (void)product::RecordBackup(writer, taken);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string operation = argc > 1 ? argv[1] : "";
  const int paths = argc - 2;
  // Ctrl-C ends the run through the clean-ups, so no temporary stays.
  auto interrupts = console::HandleInterrupts([] {});
  if (operation == "merge" && paths == 3) {
    merge(argv[2], argv[3], argv[4]);
  } else if (operation == "backup" && paths == 2) {
    backup(argv[2], argv[3]);
  } else if (operation == "unzip" && paths == 2) {
    if (auto err = fs::Unzip(argv[2], argv[3])) fail("unzip", err);
  } else if (operation == "size" && paths == 1) {
    std::cout << fs::DirSizeOrExit(argv[2]) << "\n";
  } else if (operation == "md5" && paths == 1) {
    std::cout << fs::CalculateMD5OrExit(argv[2]) << "\n";
  } else {
    std::cerr << usageText;
    return 2;
  }
  interrupts->End();
  console::RunExitCleanups();
  return 0;
}
