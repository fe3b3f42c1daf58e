// `update --revert` and `update --revert-to`: put the product folder back
// into the state of its last recorded backup, or of one chosen by name.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/installation.h"

namespace product {

// The hold a revert to the given backup sets, found while the product is
// still the one it replaces; an empty function (--no-hold) sets none.
using HoldAfterRevert = std::function<std::optional<config::Hold>(const std::string& backup)>;

// Refuses, changing nothing, without a recorded backup or when the backup
// folder is gone, empty, changed in size or not as its manifest records (a
// backup without one is said to be unverified). Otherwise the backup is
// copied beside the product and swapped in by renaming, so a failure at any
// point leaves the product as it was; then the work folder starts empty and
// the product record is cleared. The revert goes on record in the
// product's history (which the copy takes over from the product, so that
// it keeps the runs the revert undoes), from `level`, the level the update
// logs give before it. The hold, when `holdAfter` finds one, is stored with
// the cleared record and said in a line. Ends the process.
[[noreturn]] void RevertToLastBackup(const config::Installation& installation, config::ConfigWriter& writer,
                                     int64_t level, const HoldAfterRevert& holdAfter = {});

// The same for the backup of this installation that has the folder name
// given (as --status lists them); any other name is refused before anything
// changes. Ends the process.
[[noreturn]] void RevertToBackup(const config::Installation& installation, config::ConfigWriter& writer,
                                 const std::string& name, int64_t level, const HoldAfterRevert& holdAfter = {});

// Finds what a revert of the product that was killed left beside it and
// deals with it, in a keyword line each: a copy of the backup that never
// became the product is removed; when the copy is the product already, the
// revert is finished from the old product's config.yaml (work folder
// emptied, product record cleared, old product removed); a replaced product
// folder is removed. Anything else is left alone. Call it holding the
// product's lock, before config.yaml is read.
void RecoverInterruptedRevert(const std::string& product);

}  // namespace product
