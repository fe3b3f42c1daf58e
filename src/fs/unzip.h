// Unpacking zip archives, with a guard against entries whose names climb out
// of the destination. Both return the first error met. Entries that are
// neither files nor folders (symbolic links, devices, FIFOs) are never
// written: they are left out, with a line in the verbose log.
#pragma once

#include <cstdint>
#include <string>

#include "console/error.h"
#include "console/progress.h"

namespace fs {

// How the folders of an unpacked archive are made.
enum class UnpackFolders {
  WithTheirModes,  // the destination first (0755), folder entries with their own bits, parents 0755
  AsNeeded,        // only as entries need them, always 0777 less the mask
};

// Unpacks the archive into the destination, folders as asked. `progress`
// hears the entries done so far, of all.
console::MaybeError Unpack(const std::string& archive, const std::string& destination, UnpackFolders folders,
                           const console::ProgressHook& progress = nullptr);

// What the archive unpacks to, as its central directory gives the entries'
// sizes, without reading their data.
console::MaybeError UnpackedSize(const std::string& archive, int64_t& size);

// Unpack with the folders' own modes. Creates the destination (0755) first; folder entries get their own
// permission bits, missing parents of files 0755. Serves update archives and
// the tool's own new version.
console::MaybeError UnzipFile(const std::string& archive, const std::string& destination);

// Unpack with folders made as needed: only as entries need them, always 0777
// less the mask.
// Serves the pristine product distribution.
console::MaybeError Unzip(const std::string& archive, const std::string& destination);

}  // namespace fs
