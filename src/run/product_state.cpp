/*
 * Gathers what an installation's own files say about its product into one ProductState.
 * ReadProductState drives the rest: the update logs give the level, and the level decides whether
 * the journal still counts as an unfinished run, so the logs are read first. The conflicts file
 * and the backups are read into the same state. A log that cannot be read keeps its entry with the
 * reason, while an unreadable journal or conflicts file counts as none.
 */
#include "run/product_state.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "config/paths.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "product/resolutions.h"
#include "updates/reports.h"

namespace run {

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Small files of the tool's: read whole, or why not.
console::MaybeError readSmall(const std::string& path, std::string& content, int64_t limit = fs::MaxConfigFileSize) {
  struct stat st {};
  // A file of exactly `limit` bytes is still read. When stat fails, the read below goes ahead and
  // its result is what the caller gets.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > limit) {
    return console::Error{fmt::format("larger than {} bytes", limit)};
  }
  return fs::ReadContent(path, content);
}

// What a killed revert left beside the product; the next run of any mode
// that takes the lock deals with it.
std::vector<std::string> revertLeftovers(const std::string& product) {
  std::vector<std::string> leftovers;
  const std::string prefix = "." + fs::BaseName(product);
  for (const std::string& name : fs::ListDir(fs::DirName(product)).Names) {
    // The clamp keeps substr from throwing on names shorter than the prefix, since this runs
    // before the prefix is checked. For a product folder `shop`, `.shop.revert-1` leaves
    // `.revert-1` and is taken; `.shop2.revert-1` leaves `2.revert-1` and is not.
    const std::string_view rest = std::string_view(name).substr(std::min(name.size(), prefix.size()));
    if (name.starts_with(prefix) && (rest.starts_with(".revert-") || rest.starts_with(".replaced-"))) {
      leftovers.push_back(fs::Join(fs::DirName(product), name));
    }
  }
  return leftovers;
}

}  // namespace

std::vector<LoggedRun> LoggedRuns(const std::string& productRoot) {
  std::vector<LoggedRun> runs;
  const std::string folder = config::UpdateLogFolder(productRoot);
  if (!exists(folder)) return runs;
  for (const std::string& name : fs::ListDir(folder).Names) {
    LoggedRun run{.Level = updates::LevelOfLogName(name), .Name = name, .Path = fs::Join(folder, name)};
    std::string content;
    updates::UpdateLog log;
    console::MaybeError err = readSmall(run.Path, content);
    if (!err) err = updates::DecodeUpdateLog(content, log);
    if (err) {
      // The entry stays in the list with the level from its name, so a damaged log still counts in
      // LevelOf.
      run.Problem = err->Text;
    } else {
      run.Log = log;
    }
    runs.push_back(std::move(run));
  }
  std::sort(runs.begin(), runs.end(), [](const LoggedRun& a, const LoggedRun& b) {
    // The name settles equal levels, so the order does not depend on how the folder was listed.
    return a.Level != b.Level ? a.Level < b.Level : a.Name < b.Name;
  });
  return runs;
}

int64_t LevelOf(const std::vector<LoggedRun>& runs) {
  int64_t level = -1;
  for (const LoggedRun& run : runs) level = std::max(level, run.Level);
  return level;
}

std::map<std::string, product::patchFile> PendingConflicts(const std::string& conflictsFile) {
  std::map<std::string, product::patchFile> conflicts;
  std::string content;
  if (!conflictsFile.empty() && exists(conflictsFile) && !readSmall(conflictsFile, content)) {
    (void)product::ParseConflicts(content, conflicts);
  }
  return conflicts;
}

std::optional<config::RunJournal> ReadJournal(const std::string& productRoot) {
  const std::string path = config::JournalFilePath(productRoot);
  std::string content;
  config::RunJournal journal;
  // The order matters: each call returns an error when it fails, so the journal is parsed only
  // once its content was read.
  if (!exists(path) || readSmall(path, content, config::MaxJournalSize) || config::ParseJournal(content, journal)) {
    return std::nullopt;
  }
  return journal;
}

std::optional<config::RunJournal> UnfinishedRun(const std::string& productRoot, int64_t level) {
  std::optional<config::RunJournal> journal = ReadJournal(productRoot);
  // With a journal going to level 12, a logged level of 12 or more gives none, and 11 gives the
  // journal.
  if (journal && level >= journal->To) return std::nullopt;
  return journal;
}

// Far longer than a file name may be.
constexpr size_t maxPatternLine = 4096;

// The first line of product.txt when it is a product pattern, as the next
// run's registration takes it, else empty; a file of any size is read no
// further than that line.
std::string namedProduct(const std::string& productRoot) {
  std::string first;
  const auto err = fs::ReadInPieces(config::ProductTxtPath(productRoot), [&first](std::string_view piece) {
    first.append(piece.substr(0, piece.find('\n')));
    // Returning false ends the reading. Pieces `ab` and `c\nd` give `abc`; without a line break,
    // reading ends once more than maxPatternLine bytes are held.
    return piece.find('\n') == std::string_view::npos && first.size() <= maxPatternLine;
  });
  return !err && config::IsProductPattern(first) ? first : "";
}

ProductState ReadProductState(const config::Installation& installation) {
  ProductState state;
  state.Folder = installation.ProductRoot;
  state.Pattern = installation.Product.Pattern;
  if (state.Pattern.empty()) state.Named = namedProduct(state.Folder);
  state.Channel = installation.Channel;
  state.User = installation.Username;
  state.Hold = installation.Hold;
  state.Kept = product::KeptFiles(config::ResolutionStore(installation.Home), state.Folder);
  state.Runs = LoggedRuns(state.Folder);
  state.Level = LevelOf(state.Runs);
  state.Holder = fs::LockHolder(config::LockFilePath(state.Folder));
  state.History = config::ReadHistory(state.Folder);
  if (!state.Pattern.empty() && !installation.UUID.empty()) {
    state.Conflicts = PendingConflicts(config::ConflictsFile(installation));
  }
  for (const auto& [path, entry] : state.Conflicts) state.Resolved[path] = exists(entry.FinalFile);
  state.Unfinished = UnfinishedRun(state.Folder, state.Level);
  state.RevertLeftovers = revertLeftovers(state.Folder);
  state.PendingSummaries = updates::PendingSummaries(state.Folder);

  // --revert goes back to the backup any journal names, as it finds it.
  const std::optional<config::RunJournal> journal = ReadJournal(state.Folder);
  const std::string revertPoint = journal ? journal->Backup : installation.Product.LastBackUpFolder;
  for (const product::StoredBackup& backup : product::BackupsOf(installation)) {
    ListedBackup listed{.Backup = backup, .Size = std::nullopt, .Last = false};
    int64_t size = 0;
    // DirSize returns an error on failure, and Size then stays empty instead of showing 0.
    if (!fs::DirSize(backup.Path, size)) listed.Size = size;
    listed.Last = !revertPoint.empty() && fs::CleanPath(backup.Path) == fs::CleanPath(revertPoint);
    listed.Run = product::ReadBackupRun(backup.Path);
    state.Backups.push_back(std::move(listed));
  }
  return state;
}

}  // namespace run
