/*
 * Builds each path by joining fixed names onto one of two roots that the caller passes in: the
 * product's root or the tool's home. The functions call one another instead of repeating a
 * folder's name, so renaming a folder in one place moves everything below it. They keep no state
 * and can be called in any order.
 */
#include "config/paths.h"

#include "console/output.h"
#include "fs/path.h"

namespace config {

std::string ProductUpdatesFolder(const std::string& productRoot) { return fs::Join(productRoot, "updates"); }

std::string ProductBinFolder(const std::string& productRoot) { return fs::Join(productRoot, "bin"); }

std::string ToolExecutable(const std::string& productRoot) {
  return fs::Join(ProductBinFolder(productRoot), toolExecutableName);
}

// The tool's own names come from the path functions themselves, so a changed layout is followed
// here without an edit. "/updates/tev/a" loses its slash and matches by the prefix "updates/",
// while "updates-old/a" matches nothing because the prefix ends in a slash.
bool IsToolOwnFile(std::string_view relative) {
  std::string name = fs::CleanPath(relative);
  if (name.starts_with('/')) name.erase(0, 1);
  // The same layout below an empty root gives the relative names.
  const std::string updates = ProductUpdatesFolder("");
  return name == ToolExecutable("") || name == updates || name.starts_with(updates + "/");
}

std::string ConfigFilePath(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), configFileName);
}

std::string LockFilePath(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), "update.lock");
}

std::string ProductTxtPath(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), "product.txt");
}

std::string UpdateLogFolder(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), "tev");
}

std::string SummaryFolder(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), "summary");
}

std::string PendingSummaryFolder(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), "summary-pending");
}

std::string OldVersionsFolder(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), "old-versions");
}

std::string HistoryFolder(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), "history");
}

std::string JournalFilePath(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), "run-journal.yaml");
}

std::string BackupConfigFolder(const std::string& productRoot) {
  return fs::Join(ProductUpdatesFolder(productRoot), "backup-config-dir");
}

std::string InPlaceHomeIn(const std::string& userHome) { return fs::Join(userHome, ".kavo-updates"); }

std::string ProductStore(const std::string& inPlaceHome) { return fs::Join(inPlaceHome, "products"); }

std::string BackupStore(const std::string& inPlaceHome) { return fs::Join(inPlaceHome, "backup"); }

std::string ResolutionStore(const std::string& inPlaceHome) { return fs::Join(inPlaceHome, "resolutions"); }

std::string TrustedKeysFolder(const std::string& inPlaceHome) { return fs::Join(inPlaceHome, "trusted-keys"); }

std::string UpdateStore(const std::string& inPlaceHome) { return fs::Join(inPlaceHome, "updates"); }

// mkdtemp needs the name to end in exactly six X, so nothing may be appended after them. The
// prefix becomes a std::string first because two character pointers cannot be added.
std::string ToolUpdateFolder(const std::string& inPlaceHome) {
  return fs::Join(UpdateStore(inPlaceHome), std::string(toolUpdateFolderPrefix) + "XXXXXX");
}

// Shares its parent with ToolUpdateFolder; only the prefix tells the two kinds of scratch folder
// apart.
std::string UpdateUnpackFolder(const std::string& inPlaceHome) {
  return fs::Join(UpdateStore(inPlaceHome), std::string(updateUnpackFolderPrefix) + "XXXXXX");
}

std::string HomeRunsLockPath(const std::string& inPlaceHome) { return fs::Join(inPlaceHome, "runs.lock"); }

// An empty pattern or "." would name the store itself, ".." its parent, and a "/" something
// deeper. "..a" passes, since only the whole name is compared.
bool IsProductPattern(std::string_view pattern) {
  return !pattern.empty() && pattern != "." && pattern != ".." && pattern.find('/') == std::string_view::npos &&
         !console::HasControlCharacters(pattern);
}

}  // namespace config
