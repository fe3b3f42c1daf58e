// Choosing the update channel of the product once and storing it in
// config.yaml: from the newest update log, the --channel flag, or the user.
#pragma once

#include <string>

#include "config/config.h"

namespace session {

// A stored channel is returned as it is. Otherwise the newest update log's
// channel (or the service's default) when the product has logs, else the
// flag's value, else the answer typed at the terminal (empty: the service's
// default); the choice is written to config.yaml.
config::InPlaceConfig& AddChannel(const std::string& channelOption, const std::string& userName);

}  // namespace session
