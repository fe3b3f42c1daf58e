// Start-up: finds the product from the executable's own location and loads
// (on the first run, creates) its config.yaml.
#pragma once

#include <optional>
#include <string>

#include "cli/flags.h"
#include "config/config.h"

namespace cli {

// What start-up found.
struct Startup {
  // The product folder found from the executable's path.
  std::string ProductFolder;
  // The line a writing run prints after the banner when config.yaml names
  // another product folder than the one the tool was started from; empty
  // otherwise.
  std::string FolderNotice;
  // config.yaml as loaded; none only for --status on a product the tool has
  // not run on.
  std::optional<config::InPlaceConfig> Record;
};

// Runs once after the flags are parsed and before the run function; ends
// the process on every failure.
Startup InitConfig(const Flags& flags);

// The absolute, textually cleaned path the executable was started by, or an
// empty text with the reason in `error`.
std::string ExecutablePath(std::string& error);

// The current local time as RFC 1123 with a zone abbreviation.
std::string NowRFC1123();

}  // namespace cli
