// The installation's state as the tool's own files record it, read without a
// request, a lock or a file written: what --status prints and what the
// run's JSON document reads back once the run has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/history.h"
#include "config/installation.h"
#include "config/journal.h"
#include "console/error.h"
#include "product/backup.h"
#include "product/conflicts.h"
#include "updates/update_log.h"

namespace run {

// One update log: its level (from its name) and what it records, or why it
// cannot be read.
struct LoggedRun {
  int64_t Level = 0;
  std::string Name;
  std::string Path;
  std::optional<updates::UpdateLog> Log = std::nullopt;
  std::string Problem{};
};

// Every update log of the product, oldest level first; one that cannot be
// read is told, not fatal.
std::vector<LoggedRun> LoggedRuns(const std::string& productRoot);

// The largest level among the logs, -1 when there are none.
int64_t LevelOf(const std::vector<LoggedRun>& runs);

// The conflicts a conflicts file lists; none when it is missing or cannot be
// read.
std::map<std::string, product::patchFile> PendingConflicts(const std::string& conflictsFile);

// The product's run journal as it is; none when missing or unreadable.
std::optional<config::RunJournal> ReadJournal(const std::string& productRoot);

// The product's run journal when it names a run that did not finish: one
// whose level an update log already records only missed removing it.
std::optional<config::RunJournal> UnfinishedRun(const std::string& productRoot, int64_t level);

// A time in RFC 3339 form, UTC, as the history writes it.
using config::RFC3339UTC;

// A backup of this installation with its size (none when it cannot be
// measured) and whether --revert restores it.
struct ListedBackup {
  product::StoredBackup Backup;
  std::optional<int64_t> Size;
  bool Last = false;
  // The run that took it, as its manifest names it; none for a backup of an
  // earlier tool.
  std::optional<product::BackupRun> Run = std::nullopt;
};

// The whole state of an installation whose config.yaml was loaded.
struct ProductState {
  std::string Folder;
  std::string Pattern;  // empty before registration
  // Before registration (and after a revert, until the next run registers
  // the product again): the product updates/product.txt names, when it
  // names one.
  std::string Named;
  int64_t Level = -1;
  std::string Channel;
  std::string User;
  std::optional<pid_t> Holder;  // a run holding the lock; 0 when its process is not known
  std::map<std::string, product::patchFile> Conflicts;
  std::map<std::string, bool> Resolved;  // by conflict path: whether its .final exists
  std::optional<config::RunJournal> Unfinished;
  std::vector<std::string> RevertLeftovers;
  std::vector<ListedBackup> Backups;
  std::vector<LoggedRun> Runs;
  std::optional<config::Hold> Hold = std::nullopt;
  // The files whose conflicts keep the administrator's lines
  // (--continue --keep-mine), with their regions.
  std::vector<std::pair<std::string, size_t>> Kept = {};
  // The records of the last runs, newest first.
  config::History History;
  // The summary requests runs from a bundle left, in level order.
  std::vector<std::string> PendingSummaries;
};

ProductState ReadProductState(const config::Installation& installation);

}  // namespace run
