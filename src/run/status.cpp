/*
 * Collects what the tool's records tell about one product and prints it as a single report, then
 * ends the process with status 0. ShowStatus builds the text section by section in memory and
 * writes it once. The update logs, read first, supply both the product's level and the closing
 * list of runs. The journal, when it can be read and parsed, supplies the unfinished run and also
 * decides which backup is marked as the revert point.
 */
#include "run/status.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/journal.h"
#include "config/paths.h"
#include "console/bytes.h"
#include "console/exits.h"
#include "console/output.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "product/backup.h"
#include "product/conflicts.h"
#include "updates/update_log.h"

namespace run {

namespace {

// A symbolic link is not followed, so one whose target is gone still exists here. Any failure of
// lstat, a denied search of the folder included, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Small files of the tool's: read whole, or why not.
console::MaybeError readSmall(const std::string& path, std::string& content) {
  struct stat st {};
  // A file of exactly the limit is still read. When stat itself fails, the size test is passed
  // over and the read below gives the reason.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > fs::MaxConfigFileSize) {
    return console::Error{fmt::format("larger than {} bytes", fs::MaxConfigFileSize)};
  }
  return fs::TryReadContent(path, content);
}

// One log file: either Log is set or Problem says why it is not. Level comes from the file's name,
// so it is there for an unreadable log too.
struct LoggedRun {
  int64_t Level = 0;
  std::string Name;
  std::optional<updates::UpdateLog> Log = std::nullopt;
  std::string Problem = "";
};

// Every update log, oldest level first; one that cannot be read is told,
// not fatal.
std::vector<LoggedRun> loggedRuns(const std::string& product) {
  std::vector<LoggedRun> runs;
  const std::string folder = config::UpdateLogFolder(product);
  if (!exists(folder)) return runs;
  for (const std::string& name : fs::ListDir(folder).Names) {
    LoggedRun run{.Level = updates::LevelOfLogName(name), .Name = name};
    std::string content;
    updates::UpdateLog log;
    console::MaybeError err = readSmall(fs::Join(folder, name), content);
    // Decoding is tried only after a successful read, so the read's error is the one kept.
    if (!err) err = updates::DecodeUpdateLog(content, log);
    if (err) {
      run.Problem = err->Text;
    } else {
      run.Log = log;
    }
    runs.push_back(std::move(run));
  }
  std::sort(runs.begin(), runs.end(), [](const LoggedRun& a, const LoggedRun& b) {
    // The name breaks ties between equal levels, which makes the order independent of how the
    // folder was listed.
    return a.Level != b.Level ? a.Level < b.Level : a.Name < b.Name;
  });
  return runs;
}

std::string levelText(int64_t level) {
  // A negative level is what remains of the -1 ShowStatus starts from when no log raised it; 0
  // would be shown as a level.
  return level < 0 ? "none (no update applied)" : fmt::format("{} ({})", level, updates::FormatUTC(level));
}

}  // namespace

void ShowStatus(bool configExists, const std::string& productRoot) {
  // This is an answer and not a failure, hence status 0, and it is given before the configuration
  // record is asked for.
  if (!configExists) {
    (void)console::WriteOutf("The tool has not run on the product in '{}' yet: it has no updates/config.yaml.\n",
                             productRoot);
    console::ExitProcess(0);
  }
  const config::InPlaceConfig& record = config::GetInPlaceConfig();
  const std::string& product = record.ActiveProdFolder;
  std::string out;
  const std::string pattern = record.Product.Pattern;
  out += pattern.empty() ? console::Shown("Product: not registered yet, in {}\n", product)
                         : console::Shown("Product: {} in {}\n", pattern, product);

  const std::vector<LoggedRun> runs = loggedRuns(product);
  int64_t level = -1;
  // Unreadable logs count as well: with logs of levels 100 and 200, the second one damaged, the
  // level is 200.
  for (const LoggedRun& run : runs) level = std::max(level, run.Level);
  out += "Level: " + levelText(level) + "\n";
  out += record.Channel.empty() ? std::string("Channel: not chosen yet\n")
                                : console::Shown("Channel: {}\n", record.Channel);
  out += record.Username.empty() ? std::string("User: none stored\n") : console::Shown("User: {}\n", record.Username);

  // There are three answers: no value when nobody holds the lock, a positive process number, or
  // another value when it is held but there is no process to name.
  const std::optional<pid_t> holder = fs::LockHolder(config::LockFilePath(product));
  out += !holder       ? std::string("Running: no\n")
         : *holder > 0 ? fmt::format("Running: yes, process {}\n", *holder)
                       : std::string("Running: yes\n");

  std::map<std::string, product::patchFile> conflicts;
  // The path of the conflicts file is asked for only once the record has both a pattern and a
  // UUID, the same condition refusePendingConflicts uses.
  if (!pattern.empty() && !record.UUID.empty()) {
    std::string content;
    if (!readSmall(config::ConflictsFile(record), content)) (void)product::ParseConflicts(content, conflicts);
  }
  out += fmt::format("Conflicts: {}\n", conflicts.empty() ? "none" : std::to_string(conflicts.size()) + " pending");
  for (const auto& [path, entry] : conflicts) {
    // A conflict counts as resolved as soon as its final file exists; the content is not looked
    // at.
    out += console::Shown("  {} (resolved: {})\n", path, exists(entry.FinalFile) ? "yes" : "no");
  }

  std::optional<config::RunJournal> journal;
  {
    std::string content;
    config::RunJournal read;
    // Both calls return an error or nothing, so journal is set only when reading and parsing
    // succeeded, and a partly parsed one is never used.
    if (!readSmall(config::JournalFilePath(product), content) && !config::ParseJournal(content, read)) journal = read;
  }
  if (journal) {
    out += console::Shown("Unfinished run: started {}, to level {}, stopped {}; the next run finishes it\n",
                          updates::FormatUTC(journal->Started), journal->To,
                          journal->Step == config::RunStep::Merging ? "while it merged the updates"
                                                                    : "after the merge, before its update log");
  } else {
    out += "Unfinished run: none\n";
  }
  // What a killed revert left beside the product; the next run of any mode
  // that takes the lock deals with it.
  std::vector<std::string> revertLeftovers;
  const std::string prefix = "." + fs::BaseName(product);
  for (const std::string& name : fs::ListDir(fs::DirName(product)).Names) {
    // The start is capped at the name's length because substr throws beyond the end. For a product
    // folder "shop" the prefix is ".shop": ".shop.revert-1" leaves ".revert-1" and matches, while
    // ".shopping.revert-1" leaves "ping.revert-1" and does not. The cut goes by length alone, so
    // the prefix itself is tested as well.
    const std::string_view rest = std::string_view(name).substr(std::min(name.size(), prefix.size()));
    if (name.starts_with(prefix) && (rest.starts_with(".revert-") || rest.starts_with(".replaced-"))) {
      revertLeftovers.push_back(fs::Join(fs::DirName(product), name));
    }
  }
  out += revertLeftovers.empty() ? std::string("Interrupted revert: none\n")
                                 : std::string("Interrupted revert: the next run deals with what it left:\n");
  for (const std::string& path : revertLeftovers) out += console::Shown("  {}\n", path);
  // The journal's backup goes before the record's, as in unfinishedRun, which copies it into the
  // record when the two differ.
  const std::string revertPoint = journal ? journal->Backup : record.Product.LastBackUpFolder;

  const std::vector<product::StoredBackup> backups = product::BackupsOf(record);
  out += fmt::format("Backups: {}\n", backups.empty() ? "none" : std::to_string(backups.size()));
  for (const product::StoredBackup& backup : backups) {
    int64_t size = 0;
    // A backup that cannot be measured stays in the list, with its size unknown.
    const std::string shownSize =
        fs::TryDirSize(backup.Path, size) ? std::string("size unknown") : console::ConvertBytesToReadableFormat(size);
    // Both paths are cleaned before the comparison, so that two spellings of one folder still
    // match.
    out += console::Shown("  {} ({}, {}){}\n", backup.Path, shownSize, updates::FormatUTC(backup.Created),
                          fs::CleanPath(backup.Path) == fs::CleanPath(revertPoint) ? ", restored by --revert" : "");
  }

  out += fmt::format("Runs: {}\n", runs.empty() ? "none" : std::to_string(runs.size()));
  for (const LoggedRun& run : runs) {
    if (!run.Log) {
      out += console::Shown("  {}: unreadable ({})\n", run.Name, run.Problem);
      continue;
    }
    const updates::UpdateLog& log = *run.Log;
    std::string numbers;
    // The separator is added before each number but the first, so 7 and 8 become "7 8".
    for (const std::string& number : log.InstalledUpdates) numbers += (numbers.empty() ? "" : " ") + number;
    out += console::Shown("  level {}, {}, updates {}, channel {}, user {}\n", run.Level, log.Date, numbers,
                          log.Channel, log.Username);
  }
  // Nothing of the report has been written up to here, so a step above that ends the process
  // leaves no partial report.
  if (auto err = console::WriteOut(out)) console::HandleErrorAndExit(console::unableToWriteOutputMsg, err);
  console::ExitProcess(0);
}

}  // namespace run
