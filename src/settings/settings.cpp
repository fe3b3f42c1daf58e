/*
 * Defines the shared settings strings, each empty until it is assigned.
 */
#include "settings/settings.h"

namespace settings {

std::string RepoAPIUrl;
std::string DefaultTokenURL;
std::string DefaultAppKey;
std::string ContactPageURL;
std::string InPlaceUpdatesVersion;
std::string BuildDate;

}  // namespace settings
