// Where everything of one installation lies: in the product's `updates`
// folder and in the tool's home. Every other module takes its paths from
// here, so the layout is written down once.
#pragma once

#include <string>
#include <string_view>

namespace config {

// In the product.

// <product>/bin: the tool itself, with the product's own programs.
std::string ProductBinFolder(const std::string& productRoot);
// <product>/bin/update: the tool's executable.
std::string ToolExecutable(const std::string& productRoot);
// <product>/updates: the tool's state inside the product.
std::string ProductUpdatesFolder(const std::string& productRoot);
// <product>/updates/config.yaml
std::string ConfigFilePath(const std::string& productRoot);
// <product>/updates/update.lock: held by the run that works on the product.
std::string LockFilePath(const std::string& productRoot);
// <product>/updates/product.txt: names the product before it is registered.
std::string ProductTxtPath(const std::string& productRoot);
// <product>/updates/tev: one update log per run that applied updates.
std::string UpdateLogFolder(const std::string& productRoot);
// <product>/updates/history: one record per run, what it did (the last
// runs only), beside the update logs.
std::string HistoryFolder(const std::string& productRoot);
// <product>/updates/summary: the PDF summaries of the runs.
std::string SummaryFolder(const std::string& productRoot);
// <product>/updates/summary-pending: the summary requests of runs from a
// bundle, each the exact body a connected run sends.
std::string PendingSummaryFolder(const std::string& productRoot);
// <product>/updates/run-journal.yaml: kept while an update run changes the
// product, so the next run knows where it stopped.
std::string JournalFilePath(const std::string& productRoot);
// <product>/updates/old-versions: what the merge's commit moved out of the
// product, kept until the update log is written so that a commit cut short
// can be rolled back.
std::string OldVersionsFolder(const std::string& productRoot);
// <product>/updates/backup-config-dir: the earlier versions of the text files
// an update run changes, kept while it runs.
std::string BackupConfigFolder(const std::string& productRoot);

// Whether a name relative to the product's root is one of the tool's own
// files, which only the tool writes: its executable, or the product's
// updates folder or anything below it. The name is compared cleaned, and a
// leading "/" stands for the product's root.
bool IsToolOwnFile(std::string_view relative);

// In the tool's home.

// <user's home>/.kavo-updates
std::string InPlaceHomeIn(const std::string& userHome);
// <home>/products: the pristine distributions and the installations' work folders.
std::string ProductStore(const std::string& inPlaceHome);
// <home>/backup: one copy of the product per run that changed it.
std::string BackupStore(const std::string& inPlaceHome);
// <home>/resolutions: the conflict resolutions --continue recorded.
std::string ResolutionStore(const std::string& inPlaceHome);
// <home>/updates: the local store of update archives.
std::string UpdateStore(const std::string& inPlaceHome);
// <home>/updates/client-XXXXXX: the pattern of the folder, one per run, where
// a newer tool is unpacked (mkdtemp fills in the letters).
std::string ToolUpdateFolder(const std::string& inPlaceHome);
// <home>/updates/tmp-XXXXXX: the pattern of the folder, one per run, where
// update archives are unpacked.
std::string UpdateUnpackFolder(const std::string& inPlaceHome);
// <home>/trusted-keys: the Ed25519 public keys (PEM files ending in
// ".pem") whose signatures a run from a bundle trusts, placed there by the
// administrator.
std::string TrustedKeysFolder(const std::string& inPlaceHome);
// <home>/runs.lock: held shared by every update run that uses the home, so
// that a run can tell whether the scratch things it finds there are another
// live run's or what a killed run left.
std::string HomeRunsLockPath(const std::string& inPlaceHome);

// Whether a product pattern can name the product's folder in the store: one
// file name, not "." or "..", without "/" or a control character.
bool IsProductPattern(std::string_view pattern);

inline constexpr const char* toolExecutableName = "update";
inline constexpr const char* configFileName = "config.yaml";
inline constexpr const char* conflictsFileName = "conflicts.yaml";
inline constexpr const char* resolvedFileName = "resolved.yaml";
// The scratch folders of runs in <home>/updates: these prefixes and six
// letters or digits.
inline constexpr const char* toolUpdateFolderPrefix = "client-";
inline constexpr const char* updateUnpackFolderPrefix = "tmp-";

}  // namespace config
