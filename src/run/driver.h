// Applying the updates: two pristine copies of the product's distribution
// are built in the installation's work folder, the previous one at the
// level the product has now and the other brought to the new level by
// installing the new updates into it; the merge then carries their
// difference into the administrator's product, and the reports close the
// run. The administrator's files are touched only by the merge, after every
// download and installation has succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/installation.h"
#include "config/journal.h"
#include "config/paths.h"
#include "product/backup.h"
#include "product/merge.h"
#include "run/listed.h"
#include "run/space.h"
#include "service/exchange.h"
#include "updates/records.h"

namespace run {

// The store needs this much free space before a run copies or downloads
// anything.
inline constexpr int64_t minimumFreeSpace = int64_t{1} << 30;

// The two free-space gates: room for the store, and room for one more copy
// of the pristine product.
bool EnoughSpaceForStore(int64_t available);
bool EnoughSpaceForCopy(int64_t available, int64_t copySize);

// Lists, once for the whole run, the updates up to the applied level (when
// there is one) and those after it, up to userGivenTimestamp (0: no bound).
// A listing without updates ends the process before anything is written,
// but for the new updates of a held run (`held`), where it means that
// every update lies at or above the hold: the new list is empty then, and
// nothing up to the applied level is listed.
RunUpdates ListRunUpdates(const config::Installation& installation, int64_t applied, int64_t userGivenTimestamp,
                          const service::Exchange& exchange = service::Online(), bool held = false);

// The whole application of the listed updates after the check and the
// backup. The journal of the run (a new one, or that of an earlier run this
// one takes up) is written before the merge, records when the merge is
// done, and goes once the update log is written. `taken` is the backup this
// run took (none when it takes up an earlier run's journal): it is recorded
// as the revert point through the writer right before the journal is first
// written, and the installation is left as it then is. With `details` the
// merge's plan is listed before it is applied. Returns where the PDF summary
// was stored. Ends the process on every failure.
std::string ApplyUpdates(config::Installation& installation, config::ConfigWriter& writer, const RunUpdates& listed,
                         config::RunJournal& journal, const std::optional<config::TakenBackup>& taken,
                         bool details = false, const service::Exchange& exchange = service::Online());

// An update of a plan: its number and the level it brings.
struct PlannedUpdate {
  std::string Number;
  int64_t Level = 0;
};

// What a run would do, without doing it: the levels from and to, the new
// updates in order, and the merge's plan against the product.
struct PlannedUpdates {
  int64_t From = -1;
  int64_t To = -1;
  std::vector<PlannedUpdate> Updates;
  product::MergePlan Plan;
  // What the run that follows needs on each file system, measured before
  // the dry run wrote anything, and again once the archives were stored.
  std::vector<SpaceFigure> Space;
  std::vector<SpaceFigure> StoredSpace;
  // The hold that capped the plan, with what it keeps back.
  std::optional<config::Hold> Held = std::nullopt;
};

// The application of the updates as far as the merge's plan: the pristine
// copies rebuilt in the work folder with the new updates downloaded and
// installed, then the merge planned and not applied. Nothing is written
// into the product, and the plan's scratch folder is gone on return; the
// plan itself lists every path, so --details adds nothing. Ends the process
// on every failure.
PlannedUpdates PlanUpdates(const config::Installation& installation, const RunUpdates& listed,
                           const service::Exchange& exchange = service::Online());

// What is left of an earlier run that merged the product and stopped before
// its update log: the summary and the log of the same updates, from the
// journal's level to the one it merged to. The journal goes once the log is
// written; returns where the PDF summary was stored. Ends the process on
// every failure.
std::string FinishReports(const config::Installation& installation, const config::RunJournal& journal,
                          const service::Exchange& exchange = service::Online());

// Installs the listed updates, in ascending level order, into the pristine
// copy, each unpacked below unpackRoot, then its licence notice. With
// productStatus the start is announced on standard error, otherwise in the
// verbose log.
void InstallIntoPristineCopy(const config::RunPaths& paths, const std::string& unpackRoot, const std::string& channel,
                             const ListedUpdates& listed, const std::string& productName,
                             const std::string& productVersion, bool productStatus);

// Unpacks the stored archive of the update into the run's scratch folder
// <unpackRoot>/<plName>/<plVersion>/<archive name>/ and returns the folder
// of the files it brings: <archive name without ".zip">/basalt.home inside
// it.
std::string UnzipUpdate(const std::string& store, const std::string& unpackRoot, const updates::UpdateInfo& update,
                        const std::string& plName, const std::string& plVersion);

}  // namespace run
