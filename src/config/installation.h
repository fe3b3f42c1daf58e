// One installed product as a run knows it, as a value: where it lies, the
// tool's home, its UUID, the user, the channel, the registered product, the
// enabled repository, and the paths a run works with, built from them once.
// Start-up makes it from config.yaml; a step that learns a fact (the login,
// the channel, the product, the backup) returns it, and the run sequence
// stores it through the one writer of config.yaml, which hands back the
// updated value for the next step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"

namespace config {

// The paths one update run works with, built once from the installation
// and passed along, so that no step works out a folder of its own.
struct RunPaths {
  std::string Product;          // the administrator's product
  std::string Home;             // the tool's home
  std::string Store;            // <home>/updates: the update archives
  std::string UnpackPattern;    // <home>/updates/tmp-XXXXXX
  std::string Backups;          // <home>/backup
  std::string Work;             // the installation's work folder
  std::string SharedZip;        // <home>/products/<Pattern>/<Pattern>.zip
  std::string InstallationZip;  // <work>/<Pattern>.zip
  std::string Pristine;         // <work>/<Pattern>: the copy brought to the new level
  std::string Previous;         // <work>/<Pattern>-previous: the copy at the product's level
  std::string MergeScratch;     // <work>/diff
  // The pristine copy the last run left, outside the work folder:
  // <home>/products/<Pattern>/<UUID>.kept, holding the tree <Pattern> and
  // its record.
  std::string KeptFolder;
  std::string Kept;
  std::string KeptRecord;
  // Where the installer keeps the earlier versions of the text files it
  // replaces in the pristine copy: <product>/updates/backup-config-dir, or
  // for a run that only plans, <work>/config-backup, outside the product.
  std::string TextBackup;
};

struct Installation {
  std::string ProductRoot;  // the product folder config.yaml names
  std::string Home;         // the tool's home
  std::string UUID;
  std::string Username;  // empty before the first login
  std::string Channel;   // empty until one is chosen
  config::Product Product;
  UpdateRepository Repository;  // the enabled one
  // How many complete backups a run keeps (`backups.keep`), when given.
  std::optional<int64_t> BackupsKept;
  std::optional<config::Hold> Hold;
  // A file recorded resolutions resolve entirely is put in place at once
  // (`resolutions.finish`).
  bool FinishReplays = false;
  // A run from a bundle takes only one signed by a trusted key
  // (`bundles.signed-only`).
  bool SignedBundlesOnly = false;
  RunPaths Paths;
};

// The installation a validated record describes.
Installation InstallationOf(const InPlaceConfig& record);

// The paths of a run of the installation; `onlyPlan` keeps the earlier text
// versions out of the product.
RunPaths RunPathsOf(const Installation& installation, bool onlyPlan = false);

// <home>/products/<Pattern>: the distribution shared by installations of the
// product, for the registered pattern or one being registered.
std::string PatternFolder(const Installation& installation, const std::string& pattern);
// <home>/products/<Pattern>/<UUID>: the installation's work folder.
std::string WorkFolder(const Installation& installation);
std::string WorkFolder(const Installation& installation, const std::string& pattern);
// <home>/products/<Pattern>/<Pattern>.zip: the verified pristine distribution.
std::string DistributionZip(const Installation& installation, const std::string& pattern);
// <home>/products/<Pattern>/<UUID>/<Pattern>.zip: the installation's copy of it.
std::string InstallationZip(const Installation& installation, const std::string& pattern);
// <work folder>/conflicts.yaml
std::string ConflictsFile(const Installation& installation);
// <work folder>/resolved.yaml: what a --continue is putting in place, so a
// killed one can be run again.
std::string ResolvedFile(const Installation& installation);

// What a login learns: the user and the enabled repository's tokens.
struct Login {
  std::string Username;
  std::string RefreshToken;
  std::string AccessToken;
};

// A backup a run took, and its size as recorded.
struct TakenBackup {
  std::string Path;
  int64_t Size = 0;
  // Whether it holds its manifest: every backup this tool takes does.
  bool Manifest = true;
};

// The one writer of config.yaml. It holds the record as the file has it
// (repositories that are not enabled, keys the run does not use), stores one
// fact at a time, writing the whole file atomically each time, and returns
// the installation as it now is. A failed write ends the process.
class ConfigWriter {
 public:
  // Writes to `path`: the config.yaml the record was read from.
  ConfigWriter(std::string path, InPlaceConfig record);

  Installation StoreLogin(const Login& login);
  Installation StoreChannel(const std::string& channel);
  Installation StoreProduct(const config::Product& product);
  Installation StoreBackup(const TakenBackup& backup);
  // None lifts the hold.
  Installation StoreHold(const std::optional<config::Hold>& hold);

  const InPlaceConfig& Record() const { return record_; }

 private:
  Installation write();

  std::string path_;
  InPlaceConfig record_;
};

}  // namespace config
