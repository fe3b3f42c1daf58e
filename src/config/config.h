// config.yaml: what the tool remembers about one installed product between
// runs, as a record that mirrors the file. A run works with the
// installation value made from it (config/installation), and writes the
// file only through the installation's writer.
#pragma once

#include <cstddef>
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
  // Whether the backup was written with its manifest (`last.backup.manifest`,
  // written only when true): one that should have one and has none has been
  // tampered with.
  bool LastBackUpManifest = false;

  // No product registered: every text empty and the size 0.
  bool IsEmpty() const;

  bool operator==(const Product&) const = default;
};

// "Nothing at or above this level": what the administrator set with
// --hold, or a revert set at the first level it took away. Times are
// milliseconds since the epoch.
struct Hold {
  int64_t Level = 0;
  int64_t Since = 0;
  std::optional<int64_t> Until = std::nullopt;  // none: until it is lifted
  std::string Reason;
  // How many updates above it the last held run found; none before one ran.
  std::optional<int64_t> NewerAvailable = std::nullopt;

  bool operator==(const Hold&) const = default;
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
  std::optional<config::Hold> Hold;  // `hold`
  // Whether a file every conflict of which recorded resolutions resolve is
  // put in place without a --continue (`resolutions.finish`).
  std::optional<bool> FinishReplays;
  // Whether a run from a bundle takes only a bundle signed by a trusted key
  // (`bundles.signed-only`); written back only when config.yaml names it.
  std::optional<bool> SignedBundlesOnly;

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
inline constexpr size_t MaxHoldReasonBytes = 200;

inline constexpr const char* DefaultRepositoryKey = "kavo";
inline constexpr const char* DefaultRepositoryName = "KAVO Update Repository";

// Lays out the zu-rerev home: the folder itself, then products, backup and
// updates below it. Existing folders are left as they are.
void CreateInPlaceHomeAndFolders(const std::string& inPlaceHome);

// Reads, parses and validates config.yaml in the given updates folder.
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

}  // namespace config
