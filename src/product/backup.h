// The copy of the whole product folder taken before a run changes it, and
// its record in config.yaml, which `update --revert` restores from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/installation.h"
#include "fs/attributes.h"
#include "product/manifest.h"

namespace product {

// Whether a folder is one the backup makes: a folder directly below the
// home's backup store, under a name that is not hidden. Only such a folder
// is recorded or restored.
bool InBackupStore(const std::string& inPlaceHome, const std::string& folder);

// Ends the process, before anything changes, when the product's updates
// folder is a symbolic link: the backup keeps it as a link, so a revert
// would bring back a product without the tool's records.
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

// Removes what a killed run of this installation left in the backup store: a
// partial copy, and a backup half removed while pruning. Call it holding the
// product's lock; another installation's leftovers are left to it.
void RemoveStoreLeftovers(const config::Installation& installation);

// Keeps the newest `backups.keep` backups of this installation (3 when
// config.yaml does not say) and removes the older ones, saying so; never
// the one recorded as the last, nor one it cannot tell as this
// installation's. A backup that cannot be removed is said, and the run
// goes on.
void PruneBackups(const config::Installation& installation);

// Whether the backup folder still has the size recorded when it was taken:
// that of the folder as fs::DirSize counts it, or, as the tool before
// recorded it, without its manifest. A failure to measure it ends the
// process.
bool BackupSizeMatches(const std::string& backup, int64_t recorded);

// Copies the whole product tree into <InPlaceHome>/backup/<Pattern>-<ms>
// (links as links, owners, times and extended attributes kept; FIFOs,
// sockets and devices left out with a warning each), with its manifest and
// the run that took it. Files that are still the ones the newest backup of
// this installation took are hard-linked from it. The copy is made under a
// hidden name, renamed once it is whole: a failure or an interrupt removes
// it. Until RecordBackup, every way out of the process but a kill removes
// the backup too: a run that ends before it changed the product leaves the
// backups and their record as it found them. Failures end the process.
config::TakenBackup Backup(const config::Installation& installation, const BackupRun& run);

// Makes the backup the revert point: the product record names it in
// config.yaml, stored through the writer, and it stays on every way out.
// Returns the installation as it now is.
config::Installation RecordBackup(config::ConfigWriter& writer, const config::TakenBackup& backup);

// The warnings, one line each, of how many owners and extended attributes
// a copy could not be given; empty when it got them all.
std::string AttributeGapsText(const fs::AttributeGaps& gaps, const std::string& copy);

}  // namespace product
