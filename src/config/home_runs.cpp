#include "config/home_runs.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "config/paths.h"
#include "console/exits.h"
#include "fs/files.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "fs/staged_batch.h"

namespace config {

namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders below `folder` (links to folders are not followed).
std::vector<std::string> foldersIn(const std::string& folder) {
  std::vector<std::string> folders;
  for (const std::string& name : fs::ListDir(folder).Names) {
    const std::string path = fs::Join(folder, name);
    if (isFolder(path)) folders.push_back(path);
  }
  return folders;
}

// Runs only while no other run holds the home: nothing found is live.
void removeLeftovers(const std::string& inPlaceHome) {
  const std::string store = UpdateStore(inPlaceHome);
  for (const std::string& name : fs::ListDir(store).Names) {
    const std::string path = fs::Join(store, name);
    // Best effort, as the exit clean-ups are: what stays is found again.
    std::error_code ec;
    if (IsRunScratchName(name) && isFolder(path)) std::filesystem::remove_all(path, ec);
  }
  // The downloads that were on their way into the stores: a distribution
  // in products/<Pattern>, an update archive in updates/<platform>/<version>.
  for (const std::string& pattern : foldersIn(ProductStore(inPlaceHome))) {
    fs::StagedBatch::RemoveLeftoversIn(pattern);
  }
  for (const std::string& platform : foldersIn(store)) {
    for (const std::string& version : foldersIn(platform)) fs::StagedBatch::RemoveLeftoversIn(version);
  }
}

}  // namespace

bool IsRunScratchName(std::string_view name) {
  for (const std::string_view prefix : {toolUpdateFolderPrefix, updateUnpackFolderPrefix}) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    bool letters = true;
    for (const char c : name.substr(prefix.size())) {
      letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    if (letters) return true;
  }
  return false;
}

void JoinHomeRuns(const std::string& inPlaceHome) {
  const std::string lock = HomeRunsLockPath(inPlaceHome);
  if (auto err = fs::ShareForProcess(lock, [&] { removeLeftovers(inPlaceHome); })) {
    console::HandleErrorAndExit("unable to lock the tool's home for this run.", err);
  }
}

}  // namespace config
