// `update --revert`: puts the product folder back into the state of its last
// recorded backup.
#pragma once

namespace product {

// Refuses, changing nothing, without a recorded backup or when the backup
// folder is gone, empty or changed in size. Otherwise the backup is copied
// beside the product and swapped in by renaming, so a failure at any point
// leaves the product as it was; then the work folder starts empty and the
// product record is cleared. Ends the process.
[[noreturn]] void RevertToLastBackup();

}  // namespace product
