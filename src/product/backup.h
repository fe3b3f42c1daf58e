// The copy of the whole product folder taken before a run changes it, and
// its record in config.yaml, which `update --revert` restores from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/installation.h"

namespace product {

// Whether a folder is one the backup makes: a folder directly below the
// home's backup store, under a name that is not hidden. Only such a folder
// is recorded or restored.
bool InBackupStore(const std::string& inPlaceHome, const std::string& folder);

// Ends the process, before anything changes, when the product's updates
// folder is a symbolic link: the backup leaves links out, so a revert would
// bring back a product without the tool's records.
void RequireBackupCanHoldRecords(const std::string& productRoot);

// A complete backup of this installation in the home's store.
struct StoredBackup {
  std::string Path;
  int64_t Created = 0;  // milliseconds since the epoch, from its name
};

// The backups of this installation: folders of the store named by its
// product and the time, holding a config.yaml with its UUID; oldest first.
// A folder the tool cannot read is not counted as this installation's.
std::vector<StoredBackup> BackupsOf(const config::Installation& installation);

// Keeps the newest `backups.keep` backups of this installation (3 when
// config.yaml does not say) and removes the older ones, saying so; never
// the one recorded as the last, nor one it cannot tell as this
// installation's. A backup that cannot be removed is said, and the run
// goes on.
void PruneBackups(const config::Installation& installation);

// The size of a backup as it was recorded when the backup was taken: that of
// the product's files it holds (fs::DirSizeOrExit), its manifest left out. A
// failure to measure it ends the process.
int64_t BackupContentSize(const std::string& backup);

// Copies the product into <InPlaceHome>/backup/<Pattern>-<milliseconds> and
// returns the folder and its size, for the caller to store and then say
// with SayBackedUp. Files that are still the ones the newest backup of this
// installation took are hard-linked from it. The copy gets its manifest and
// is made under a hidden name, renamed once it is whole: a failure or an
// interrupt removes it. Failures end the process.
config::TakenBackup Backup(const config::Installation& installation);

// The line that closes a backup once it is stored.
void SayBackedUp(const config::TakenBackup& backup);

}  // namespace product
