// A bundle request: what a host without a way to the update service writes
// for the connected host that makes its bundle: the product, the channel,
// the level it stands at, and what its stores already hold (the
// distribution's MD5, each stored archive's name and MD5), so that the
// bundle can leave those out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/installation.h"
#include "console/error.h"
#include "run/sequence.h"

namespace run {

inline constexpr int64_t bundleRequestFormat = 1;
inline constexpr int64_t maxBundleRequestSize = int64_t{4} << 20;

struct StoredArchive {
  std::string PlatformName;
  std::string PlatformVersion;
  std::string Name;
  std::string MD5;
};

struct BundleRequest {
  int64_t Format = bundleRequestFormat;
  std::string ToolVersion;
  std::string Pattern;
  std::string Product;
  std::string Version;
  std::string Channel;  // empty when the product has none yet
  int64_t Level = -1;
  std::string DistributionMD5;  // empty when the store has none
  std::vector<StoredArchive> Archives;

  // Whether the store that asked holds the archive with that MD5.
  bool Holds(const std::string& platformName, const std::string& platformVersion, const std::string& name,
             const std::string& md5) const;
};

std::string RequestText(const BundleRequest& request);
[[nodiscard]] console::MaybeError ParseRequest(std::string_view text, BundleRequest& request);

// --bundle-request: writes the request of the installation, from its
// records and its stores alone, without a connection.
void WriteBundleRequest(const config::Installation& installation, const RunFlags& flags, const std::string& target);

// Reads a request file, bounded; a file that is no request ends the process.
BundleRequest ReadBundleRequestOrExit(const std::string& path);

}  // namespace run
