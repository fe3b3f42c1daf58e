// Whether --verbose switched the verbose log on. Below both the log and the
// progress line, which stays off while the log writes its lines.
#pragma once

namespace console {

// Switched on once at start-up, before any other thread runs.
void EnableVerboseMode();
bool VerboseModeEnabled();

}  // namespace console
