// Choosing the update channel of the product once and storing it in
// config.yaml: from the newest update log, the --channel flag, or the user.
#pragma once

#include <string>

#include "config/installation.h"

namespace session {

// A stored channel is returned as it is. Otherwise the newest update log's
// channel (or the service's default) when the product has logs, else the
// flag's value, else the answer typed at the terminal (empty: the service's
// default), for the caller to store. A run that changes nothing
// (`createLogFolder` off) leaves the product's update-log folder as it is.
// Where prompts are forbidden, a choice that needs the user ends the
// process instead.
std::string ChooseChannel(const config::Installation& installation, const std::string& channelOption,
                          bool createLogFolder = true);

// The channel is chosen once per product: a flag that asks for another one
// than the installation's is said to be ignored.
void SayWhenFlagIgnored(const config::Installation& installation, const std::string& channelOption);

}  // namespace session
