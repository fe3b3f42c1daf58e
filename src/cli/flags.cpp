#include "cli/flags.h"

namespace cli {

std::string username;
std::string password;
std::string channel;
bool Verbose = false;
int64_t userGivenTimestamp = 0;
bool continueResp = false;
bool revertResp = false;
bool revertToResp = false;
std::string revertToName;
bool versionResp = false;
bool statusResp = false;
bool dryRun = false;
bool jsonOutput = false;
std::vector<std::string> acceptedFiles;

}  // namespace cli
