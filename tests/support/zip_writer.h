#pragma once

#include <optional>
#include <string>
#include <vector>

namespace support {

struct ZipEntry {
  std::string Name;  // a trailing "/" makes a folder entry
  std::string Content;
  std::optional<unsigned> Mode;  // Unix permission bits; none: no Unix attributes
};

// Writes a zip archive with the entries in this order (deflated files).
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace support
