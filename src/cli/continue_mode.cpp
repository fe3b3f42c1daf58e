/*
 * Finishes an update whose merge left conflicts, in four passes over the entries of the conflicts
 * file: check that each resolved file exists, stage a copy of each, commit the copies, then delete
 * the companions. A missing resolved file therefore stops the run before anything is staged.
 * Failure and success alike end the process, so control does not come back to the caller.
 */
#include "cli/continue_mode.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "console/exits.h"
#include "fs/atomic_file.h"
#include "fs/copy.h"
#include "fs/files.h"
#include "fs/path.h"
#include "product/conflicts.h"

namespace cli {

namespace {

constexpr const char* notResolvedMsg =
    "conflicts for file {} is not resolved. \nPlease resolve the conflicts and run the update command with --continue "
    "flag.";
constexpr const char* cannotCopyMsg = "unable to copy file '{}' to '{}'";
constexpr const char* mergedMsg = "successfully merged conflicts.\n";

}  // namespace

void ContinueMerge() {
  const config::InPlaceConfig& record = config::GetInPlaceConfig();
  const std::string conflictsFile =
      fs::Join(record.InPlaceHome, "products", record.Product.Pattern, record.UUID, product::conflictsFileName);
  const auto entries = product::LoadConfigFile(conflictsFile);

  for (const auto& [name, entry] : entries) {
    if (!fs::IsFileExist(entry.FinalFile)) {
      console::PrintErrorMessageAndExit(fmt::format(notResolvedMsg, product::ResolvedTarget(entry.FinalFile)));
    }
  }

  // Every resolved file is copied beside its target before the first one is
  // put in place, so a copy that fails leaves the product as it was.
  std::vector<fs::AtomicFile> staged(entries.size());
  // Pairs staged slots with entries by position, which holds because both passes walk the same
  // unchanged container in the same order.
  size_t i = 0;
  for (const auto& [name, entry] : entries) {
    const std::string target = product::ResolvedTarget(entry.FinalFile);
    if (auto err = fs::StageCopy(entry.FinalFile, target, staged[i++])) {
      // Ending the process does not run the destructors of local objects, so the staged files are
      // destroyed explicitly first.
      staged.clear();
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, entry.FinalFile, target), err);
    }
  }
  i = 0;
  for (const auto& [name, entry] : entries) {
    if (auto err = staged[i++].Commit()) {
      // A repeated --continue finishes the rest: every ".final" file is still there.
      staged.clear();
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, entry.FinalFile, product::ResolvedTarget(entry.FinalFile)),
                                  err);
    }
  }
  for (const auto& [name, entry] : entries) {
    fs::DeleteFileIfExists(entry.FinalFile);
    fs::DeleteFileIfExists(entry.OldFile);
    fs::DeleteFileIfExists(entry.UpdatedFile);
    fs::DeleteFileIfExists(entry.DiffFile);
  }
  // Without entries the conflicts file is left alone, yet the success message is still printed.
  if (!entries.empty()) fs::DeleteFileIfExists(conflictsFile);
  console::PrintMessageAndGracefullyExit(mergedMsg);
}

}  // namespace cli
