// Runs of the tool, for one product or several, that share one home: the
// update store, the distributions and the scratch folders of the runs lie
// there side by side.
#pragma once

#include <string>
#include <string_view>

namespace config {

// Holds the home's runs lock shared until the process ends, so that the
// scratch things this run makes in the home are never taken for a dead
// run's. A run that finds itself alone first removes what killed runs left:
// their scratch folders and the hidden temporaries of the downloads they
// were storing. Ends the process when the lock cannot be had.
void JoinHomeRuns(const std::string& inPlaceHome);

// Whether a name in <home>/updates is that of a run's scratch folder: a
// prefix of paths.h and six letters or digits.
bool IsRunScratchName(std::string_view name);

}  // namespace config
