// The copy of the whole product folder taken before a run changes it, and
// its record in config.yaml, which `update --revert` restores from.
#pragma once

#include "config/config.h"

namespace product {

// Copies the product into <InPlaceHome>/backup/<Pattern>-<milliseconds>,
// records the folder and its size in the product record and writes
// config.yaml. Returns the updated configuration; failures end the process.
config::InPlaceConfig Backup(config::InPlaceConfig inPlaceConfig);

}  // namespace product
