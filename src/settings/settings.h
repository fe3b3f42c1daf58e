// Process-wide build settings. The program entry fills them from the values
// compiled in by CMake before the command line is parsed; afterwards they are
// only read.
#pragma once

#include <string>

namespace settings {

// Opens every keyword line of the tool's error output.
inline constexpr const char* KeywordInMsg = "kavo-update";

extern std::string RepoAPIUrl;
extern std::string DefaultTokenURL;
extern std::string DefaultAppKey;
extern std::string ContactPageURL;
extern std::string InPlaceUpdatesVersion;
extern std::string BuildDate;

}  // namespace settings
