// The tool keeping itself current: when the update service offers a newer
// version, its files replace the tool's in the product's bin folder and the
// run ends asking for a re-run.
#pragma once

#include <string>

#include "config/installation.h"

namespace session {

// Returns when no newer tool is offered, when its link is not https, or
// when its archive holds no "update" folder; ends the process with status 0
// once a newer tool is in place.
void CheckForLatestInPlaceClient(const config::Installation& installation, const std::string& toolVersion);

// The same check for a run that changes nothing: one line on standard
// error when a newer tool is offered, and the run goes on.
void ReportLatestInPlaceClient(const config::Installation& installation, const std::string& toolVersion);

}  // namespace session
