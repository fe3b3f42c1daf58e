#include "support/zip_writer.h"

#include <stdexcept>

namespace support {

namespace {
// 2024-01-01 00:00:00 UTC: fixtures come out the same on every run.
constexpr time_t fixtureTime = 1704067200;
}  // namespace

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  if (auto err = updatesvc::WriteZip(path, entries, fixtureTime)) throw std::runtime_error(*err);
}

}  // namespace support
