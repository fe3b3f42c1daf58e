// Registering the product on the first run: the pattern from product.txt is
// split into name and version, the service describes the product, the
// pristine distribution is made sure of in the product store and copied for
// this installation, and the product record goes into config.yaml.
#pragma once

#include <string>

#include "config/installation.h"
#include "service/exchange.h"

namespace product {

// The pattern must be usable as one file name in the product store: not
// empty, not "." or "..", no "/", no control character. Ends the process
// otherwise, naming the file it came from.
void CheckProductPattern(const std::string& pattern, const std::string& source);

// Registers the product: returns its record for the caller to store, and
// then to say SayProductAdded. Every failure ends the process before
// anything is stored.
config::Product RegisterProduct(const config::Installation& installation, const std::string& productPattern,
                                const service::Exchange& exchange = service::Online());

// The line that closes a registration once its record is stored.
void SayProductAdded(const std::string& productPattern);

}  // namespace product
