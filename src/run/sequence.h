// The update run: the steps a plain `update` takes, in order, each owned by
// its own module. Every failure ends the process inside the step that meets
// it; the sequence never sees an error.
#pragma once

#include <cstdint>
#include <string>

namespace run {

// What the command line hands to the steps.
struct RunFlags {
  std::string Username;
  std::string Password;
  std::string Channel;
  int64_t UserGivenTimestamp = 0;
};

// Login, the tool's own update, registration, channel, check, backup and
// the application of the updates. Returns when the run is complete.
void UpdateProduct(const RunFlags& flags);

}  // namespace run
