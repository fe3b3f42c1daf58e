// Unpacking zip archives, with a guard against entries whose names climb out
// of the destination. Both return the first error met. Entries that are
// neither files nor folders (symbolic links, devices, FIFOs) are never
// written: they are left out, with a line in the verbose log.
#pragma once

#include <string>

#include "console/error.h"

namespace fs {

// Creates the destination (0755) first; folder entries get their own
// permission bits, missing parents of files 0755. Serves update archives and
// the tool's own new version.
console::MaybeError UnzipFile(const std::string& archive, const std::string& destination);

// Creates folders only as entries need them, always 0777 less the mask.
// Serves the pristine product distribution.
console::MaybeError Unzip(const std::string& archive, const std::string& destination);

}  // namespace fs
