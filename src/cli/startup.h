// Start-up: finds the product from the executable's own location and loads
// (on the first run, creates) its config.yaml.
#pragma once

#include <string>

namespace cli {

// The start-up hook; runs once after the flags are parsed and before the run
// function. Leaves the process-wide configuration loaded, or ends the process.
void InitConfig();

// The line a writing run prints after the banner when config.yaml names
// another product folder than the one the tool was started from; empty
// otherwise.
const std::string& FolderNotice();

// Whether start-up loaded a config.yaml (--status alone goes on without
// one), and the product folder found from the executable's path.
bool ConfigLoaded();
const std::string& ProductFolder();

// The absolute, textually cleaned path the executable was started by, or an
// empty text with the reason in `error`.
std::string ExecutablePath(std::string& error);

// The current local time as RFC 1123 with a zone abbreviation.
std::string NowRFC1123();

}  // namespace cli
