#include "console/verbose.h"

namespace console {

namespace {

// Process-wide because every module logs: set once, before any other
// thread starts, and only read afterwards.
bool verboseMode = false;

}  // namespace

void EnableVerboseMode() { verboseMode = true; }

bool VerboseModeEnabled() { return verboseMode; }

}  // namespace console
