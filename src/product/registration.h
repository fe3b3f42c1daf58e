// Registering the product on the first run: the pattern from product.txt is
// split into name and version, the service describes the product, the
// pristine distribution is made sure of in the product store and copied for
// this installation, and the product record goes into config.yaml.
#pragma once

#include <string>

#include "config/config.h"

namespace product {

// The pattern must be usable as one file name in the product store: not
// empty, not "." or "..", no "/", no control character. Ends the process
// otherwise, naming the file it came from.
void CheckProductPattern(const std::string& pattern, const std::string& source);

// Registers the product and writes config.yaml once at the end; returns the
// same record. Every failure ends the process, leaving config.yaml without a
// product.
config::InPlaceConfig& AddProductToConfig(config::InPlaceConfig& inPlaceConfig, const std::string& productPattern);

}  // namespace product
