// Choosing the update channel of the product once and storing it in
// config.yaml: from the newest update log, the --channel flag, or the user.
#pragma once

#include <string>

#include "config/config.h"

namespace session {

// A stored channel is returned as it is. Otherwise the newest update log's
// channel (or the service's default) when the product has logs, else the
// flag's value, else the answer typed at the terminal (empty: the service's
// default); the choice is written to config.yaml, unless `store` is off: a
// run that changes nothing keeps it for itself, and leaves the product's
// update-log folder as it is. Where prompts are forbidden, a choice that
// needs the user ends the process instead.
config::InPlaceConfig& AddChannel(const std::string& channelOption, const std::string& userName, bool store = true);

}  // namespace session
