/*
 * Derives the value a run works with from a config.yaml record, and from that value the folders
 * and files of the run. The path helpers nest: the pattern folder holds the work folder, which
 * holds the installation's zip and the two YAML files. Each store method of the writer changes its
 * held record, writes it out and rebuilds the installation from it, so a caller has to go on with
 * the returned value; one handed out earlier keeps the old facts and paths.
 */
#include "config/installation.h"

#include <utility>

#include "config/paths.h"
#include "fs/path.h"

namespace config {

Installation InstallationOf(const InPlaceConfig& record) {
  Installation installation{.ProductRoot = record.ActiveProdFolder,
                            .Home = record.InPlaceHome,
                            .UUID = record.UUID,
                            .Username = record.Username,
                            .Channel = record.Channel,
                            .Product = record.Product,
                            .Repository = record.GetEnabledRepo().second,
                            .BackupsKept = record.BackupsKept,
                            .Hold = record.Hold,
                            .FinishReplays = record.FinishReplays.value_or(false),
                            .SignedBundlesOnly = record.SignedBundlesOnly.value_or(false),
                            .Paths = {}};
  // The paths are built from the product root, home, UUID and pattern, so those fields have to be
  // filled first. This call plans nothing: a run that only plans needs RunPathsOf again with
  // `onlyPlan` set.
  installation.Paths = RunPathsOf(installation);
  return installation;
}

std::string PatternFolder(const Installation& installation, const std::string& pattern) {
  return fs::Join(ProductStore(installation.Home), pattern);
}

std::string WorkFolder(const Installation& installation, const std::string& pattern) {
  return fs::Join(PatternFolder(installation, pattern), installation.UUID);
}

std::string WorkFolder(const Installation& installation) {
  return WorkFolder(installation, installation.Product.Pattern);
}

std::string DistributionZip(const Installation& installation, const std::string& pattern) {
  return fs::Join(PatternFolder(installation, pattern), pattern + ".zip");
}

std::string InstallationZip(const Installation& installation, const std::string& pattern) {
  return fs::Join(WorkFolder(installation, pattern), pattern + ".zip");
}

std::string ConflictsFile(const Installation& installation) {
  return fs::Join(WorkFolder(installation), conflictsFileName);
}

std::string ResolvedFile(const Installation& installation) {
  return fs::Join(WorkFolder(installation), resolvedFileName);
}

RunPaths RunPathsOf(const Installation& installation, bool onlyPlan) {
  const std::string& pattern = installation.Product.Pattern;
  const std::string& home = installation.Home;
  RunPaths paths;
  paths.Product = installation.ProductRoot;
  paths.Home = home;
  paths.Store = UpdateStore(home);
  paths.UnpackPattern = UpdateUnpackFolder(home);
  paths.Backups = BackupStore(home);
  paths.Work = WorkFolder(installation);
  paths.SharedZip = DistributionZip(installation, pattern);
  paths.InstallationZip = InstallationZip(installation, pattern);
  paths.Pristine = fs::Join(paths.Work, pattern);
  paths.Previous = paths.Pristine + "-previous";
  paths.MergeScratch = fs::Join(paths.Work, "diff");
  // The suffix is added to the name, not joined as a folder: a work folder ending in /u1 gives
  // /u1.kept beside it, so removing the work folder leaves the kept copy alone.
  paths.KeptFolder = paths.Work + ".kept";
  paths.Kept = fs::Join(paths.KeptFolder, pattern);
  paths.KeptRecord = fs::Join(paths.KeptFolder, "record");
  paths.TextBackup = onlyPlan ? fs::Join(paths.Work, "config-backup") : BackupConfigFolder(installation.ProductRoot);
  return paths;
}

ConfigWriter::ConfigWriter(std::string path, InPlaceConfig record)
    : path_(std::move(path)), record_(std::move(record)) {}

Installation ConfigWriter::StoreLogin(const Login& login) {
  record_.Username = login.Username;
  auto [key, repo] = record_.GetEnabledRepo();
  repo.RefreshToken = login.RefreshToken;
  repo.AccessToken = login.AccessToken;
  // Puts the entry with the new tokens back under its own key; the other repositories stay as they
  // were.
  record_.Repositories[key] = repo;
  return write();
}

Installation ConfigWriter::StoreChannel(const std::string& channel) {
  record_.Channel = channel;
  return write();
}

Installation ConfigWriter::StoreProduct(const config::Product& product) {
  // Replaces the whole product, the last backup's fields that StoreBackup sets included, so the
  // caller passes them along or they are lost. A new pattern also changes the paths in the
  // returned installation.
  record_.Product = product;
  return write();
}

Installation ConfigWriter::StoreBackup(const TakenBackup& backup) {
  record_.Product.LastBackUpFolder = backup.Path;
  record_.Product.LastBackUpSize = backup.Size;
  record_.Product.LastBackUpManifest = backup.Manifest;
  return write();
}

Installation ConfigWriter::StoreHold(const std::optional<config::Hold>& hold) {
  record_.Hold = hold;
  return write();
}

// The file is written before the installation is rebuilt, so the next step gets a new fact only
// once the write has returned.
Installation ConfigWriter::write() {
  WriteConfigFile(record_, path_);
  return InstallationOf(record_);
}

}  // namespace config
