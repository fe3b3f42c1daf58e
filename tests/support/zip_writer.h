#pragma once

#include <string>
#include <vector>

#include "archive_writer.h"

namespace support {

using ZipEntry = updatesvc::ZipEntry;

// Writes a zip archive with the entries in this order (deflated files);
// throws when it cannot.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace support
