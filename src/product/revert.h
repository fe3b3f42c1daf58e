// `update --revert`: puts the product folder back into the state of its last
// recorded backup.
#pragma once

#include <string>

namespace product {

// Refuses, changing nothing, without a recorded backup or when the backup
// folder is gone, empty or changed in size. Otherwise the backup is copied
// beside the product and swapped in by renaming, so a failure at any point
// leaves the product as it was; then the work folder starts empty and the
// product record is cleared. Ends the process.
[[noreturn]] void RevertToLastBackup();

// Finds what a revert of the product that was killed left beside it and
// deals with it, in a keyword line each: a copy of the backup that never
// became the product is removed; when the copy is the product already, the
// revert is finished from the old product's config.yaml (work folder
// emptied, product record cleared, old product removed); a replaced product
// folder is removed. Anything else is left alone. Call it holding the
// product's lock, before config.yaml is read.
void RecoverInterruptedRevert(const std::string& product);

}  // namespace product
