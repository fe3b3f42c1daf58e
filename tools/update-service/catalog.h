// Demo products for the catalog: a made-up distribution laid out like a
// Java server product, for trying the tool against the local service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace updatesvc {

// Writes a distribution zip of the product `pattern` (e.g.
// "store-server-5.1.0"): a few hundred files below one folder named like the
// pattern — scripts, configuration files in XML, YAML, properties and TOML,
// jars, a web application with its unpacked folder, SQL scripts. The same
// pattern and seed give the same bytes. The error text on failure.
std::optional<std::string> MakeDemoDistribution(const std::string& zipPath, const std::string& pattern, uint64_t seed);

// Writes <folder>/products/<pattern>.zip and puts its entry in the catalog
// of <folder>/service.yaml, in place of one of the same name and version;
// the name and version are the pattern split at its last "-". The error
// text on failure.
std::optional<std::string> AddDemoProduct(const std::string& folder, const std::string& pattern, uint64_t seed,
                                          const std::string& kernelVersion);

inline constexpr const char* DefaultKernelVersion = "4.9.0";

}  // namespace updatesvc
