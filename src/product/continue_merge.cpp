#include "product/continue_merge.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "console/exits.h"
#include "fs/files.h"
#include "fs/staged_batch.h"
#include "product/conflicts.h"

namespace product {

namespace {

constexpr const char* notResolvedMsg =
    "conflicts for file {} is not resolved. \nPlease resolve the conflicts and run the update command with --continue "
    "flag.";
constexpr const char* cannotCopyMsg = "unable to copy file '{}' to '{}'";
constexpr const char* mergedMsg = "successfully merged conflicts.\n";

}  // namespace

void ContinueMerge() {
  const config::InPlaceConfig& record = config::GetInPlaceConfig();
  const std::string conflictsFile = config::ConflictsFile(record);
  const auto entries = LoadConfigFile(conflictsFile);
  RequireInsideProduct(entries, record.ActiveProdFolder, conflictsFile);

  for (const auto& [name, entry] : entries) {
    if (!fs::IsFileExist(entry.FinalFile)) {
      console::PrintErrorMessageAndExit(fmt::format(notResolvedMsg, ResolvedTarget(entry.FinalFile)));
    }
  }

  // Every resolved file is copied beside its target before the first one is
  // put in place, so a copy that fails leaves the product as it was, and a
  // repeated --continue finds every ".final" file still there.
  std::vector<std::string> finalFiles;
  fs::StagedBatch batch;
  for (const auto& [name, entry] : entries) {
    const std::string target = ResolvedTarget(entry.FinalFile);
    if (auto err = batch.Stage(entry.FinalFile, target)) {
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, entry.FinalFile, target), err);
    }
    finalFiles.push_back(entry.FinalFile);
  }
  if (auto failure = batch.Commit()) {
    console::HandleErrorAndExit(fmt::format(cannotCopyMsg, finalFiles[failure->Index], failure->Target),
                                failure->Error);
  }
  for (const auto& [name, entry] : entries) {
    fs::DeleteFileIfExists(entry.FinalFile);
    fs::DeleteFileIfExists(entry.OldFile);
    fs::DeleteFileIfExists(entry.UpdatedFile);
    fs::DeleteFileIfExists(entry.DiffFile);
  }
  if (!entries.empty()) fs::DeleteFileIfExists(conflictsFile);
  console::PrintMessageAndGracefullyExit(mergedMsg);
}

}  // namespace product
