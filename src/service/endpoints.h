// The small exchanges behind channel selection and the tool's self-update:
// the service's default channel, whether this tool's version may still be
// used, and the archive of a newer tool. Every failure ends the process.
#pragma once

#include <string>

#include "config/config.h"
#include "service/decode.h"

namespace service {

struct DefaultChannel {
  std::string DefaultChannel;
};

struct InPlaceVersionInfo {
  bool Compatible = false;
  std::string DownloadLink;
};

void from_json(const Json& j, DefaultChannel& out);
void from_json(const Json& j, InPlaceVersionInfo& out);

// The repository's URL followed by the channel API's path.
std::string GetChannelAPIURL(const config::UpdateRepository& repo);

// The channel the service proposes; empty when it names none.
std::string GetDefaultChannel(const config::UpdateRepository& repo);

// The link of a newer tool, or "" when this version may go on being used.
std::string CheckWithTEVAdminForUpdates(const std::string& toolVersion, const config::UpdateRepository& repo);

// Fetches the archive at the URL (https only, redirects included, no time
// limit) into the file. An answer other than 2xx is a failure, so an error
// page is never taken for the archive.
void DownloadInPlaceClient(const std::string& filePath, const std::string& url);

}  // namespace service
