// Writes zip archives: the service's demo distributions, and the archives
// the tests build.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace updatesvc {

struct ZipEntry {
  std::string Name;  // a trailing "/" makes a folder entry
  std::string Content;
  std::optional<unsigned> Mode;  // Unix permission bits; none: no Unix attributes
};

// Writes the archive with the entries in this order (files deflated), each
// stamped with `modified`, so that the same entries give the same bytes.
// The error text on failure, and then no archive is left at `path`.
std::optional<std::string> WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, time_t modified);

}  // namespace updatesvc
