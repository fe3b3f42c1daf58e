// config.yaml: what the tool remembers about one installed product between
// runs. One record per process mirrors the file; every step that changes it
// writes the file back with WriteConfigFile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "config/paths.h"
#include "console/error.h"

namespace config {

struct UpdateRepository {
  bool Enabled = false;
  std::string Name;
  std::string URL;
  std::string TokenURL;
  std::string AppKey;
  std::string RefreshToken;
  std::string AccessToken;

  bool operator==(const UpdateRepository&) const = default;
};

struct Product {
  std::string Pattern;
  std::string Name;
  std::string Version;
  std::string KernelVersion;
  std::string LastBackUpFolder;
  int64_t LastBackUpSize = 0;
  std::string DefaultMd5;

  // No product registered: every text empty and the size 0.
  bool IsEmpty() const;

  bool operator==(const Product&) const = default;
};

struct InPlaceConfig {
  std::string Username;
  std::string Channel;
  std::string ActiveProdFolder;
  std::string InPlaceHome;
  std::string UUID;
  std::map<std::string, UpdateRepository> Repositories;
  config::Product Product;
  // How many complete backups of this installation a run keeps
  // (`backups.keep`); written back only when config.yaml names it.
  std::optional<int64_t> BackupsKept;

  // The load-time checks of the repositories; ends the process on failure.
  void Validate() const;
  // The same checks: the message of the first that fails, none when all pass.
  [[nodiscard]] std::optional<std::string> Problem() const;
  // The enabled repository's key and record; empty when none is enabled.
  std::pair<std::string, UpdateRepository> GetEnabledRepo() const;

  // Every field, so a field added later cannot be left out of a comparison.
  bool operator==(const InPlaceConfig&) const = default;
};

inline constexpr int64_t DefaultBackupsKept = 3;

inline constexpr const char* DefaultRepositoryKey = "kavo";
inline constexpr const char* DefaultRepositoryName = "KAVO Update Repository";

InPlaceConfig& GetInPlaceConfig();

// Lays out the zu-rerev home: the folder itself, then products, backup and
// updates below it. Existing folders are left as they are.
void CreateInPlaceHomeAndFolders(const std::string& inPlaceHome);

// Reads, parses and validates config.yaml in the given updates folder into
// the process-wide record and returns a copy.
InPlaceConfig LoadInPlaceConfig(const std::string& updatesFolder);

// Parses config.yaml's text into out, unvalidated; the reader's message comes
// back for text that is not YAML or not of the record's shape.
console::MaybeError ParseInPlaceConfig(const std::string& content, InPlaceConfig& out);

// Builds the first record for a product and writes it to
// <productRoot>/updates/config.yaml.
InPlaceConfig CreateConfigFile(const std::string& productRoot, const std::string& inPlaceHome);

// Writes the record to the path (owner-only permission bits), replacing the
// old file only once the new one is complete.
void WriteConfigFile(const InPlaceConfig& record, const std::string& path);

void ValidateEnabledRepo(const UpdateRepository& repo);
// ValidateEnabledRepo's message, none for a usable repository.
[[nodiscard]] std::optional<std::string> EnabledRepoProblem(const UpdateRepository& repo);

// The YAML text of a record, as WriteConfigFile stores it.
std::string ToYaml(const InPlaceConfig& record);

// Of the installation the record describes.

// <home>/products/<Pattern>: the distribution shared by installations of the product.
std::string PatternFolder(const InPlaceConfig& record);
// The same for a pattern not yet in the record (registration).
std::string PatternFolder(const InPlaceConfig& record, const std::string& pattern);
// <home>/products/<Pattern>/<UUID>: the installation's work folder.
std::string WorkFolder(const InPlaceConfig& record);
std::string WorkFolder(const InPlaceConfig& record, const std::string& pattern);
// <home>/products/<Pattern>/<Pattern>.zip: the verified pristine distribution.
std::string DistributionZip(const InPlaceConfig& record, const std::string& pattern);
// <home>/products/<Pattern>/<UUID>/<Pattern>.zip: the installation's copy of it.
std::string InstallationZip(const InPlaceConfig& record, const std::string& pattern);
// <work folder>/conflicts.yaml
std::string ConflictsFile(const InPlaceConfig& record);
// <work folder>/resolved.yaml: what a --continue is putting in place, so a
// killed one can be run again.
std::string ResolvedFile(const InPlaceConfig& record);

// The paths one update run works with, built once from the record and
// passed along, so that no step works out a folder of its own.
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
  // Where the installer keeps the earlier versions of the text files it
  // replaces in the pristine copy: <product>/updates/backup-config-dir, or
  // for a run that only plans, <work>/config-backup, outside the product.
  std::string TextBackup;
};
RunPaths RunPathsOf(const InPlaceConfig& record, bool onlyPlan = false);

}  // namespace config
