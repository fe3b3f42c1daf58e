// The values of the command-line flags, filled by the parser before anything
// else runs and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

extern std::string username;
extern std::string password;
extern std::string channel;
extern bool Verbose;
extern int64_t userGivenTimestamp;
extern bool continueResp;
extern bool revertResp;
// --revert-to: whether it was given, and the backup's folder name.
extern bool revertToResp;
extern std::string revertToName;
extern bool versionResp;
extern bool statusResp;
extern bool dryRun;
extern bool jsonOutput;
// --accept: resolved files --continue puts in place without checking them.
extern std::vector<std::string> acceptedFiles;

}  // namespace cli
