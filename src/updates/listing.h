// The update check and the update listing of the registered product on its
// channel: how many updates apply after the product's level, and which ones,
// with their download data and file lists, in ascending level order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/installation.h"
#include "service/decode.h"
#include "service/exchange.h"
#include "updates/records.h"

namespace updates {

// What the check found: how many updates apply, and the product's applied
// level it counted from (-1: never updated).
struct UpdateCheck {
  int64_t TotalUpdates = 0;
  int64_t Applied = -1;
};

// Reads the product's level from its update logs, asks the service how many
// updates apply after it (up to userGivenTimestamp when that is not 0),
// prints the check's texts and returns the count with that level. Failures
// end the process.
UpdateCheck ViewSummary(const config::Installation& installation, int64_t userGivenTimestamp,
                        const service::Exchange& exchange = service::Online());

// The check; a 403 or 404 refusal comes back as its message with a count of
// 0.
CheckUpdateResponse GetRemoteCheckUpdates(const config::UpdateRepository& repo, const std::string& productName,
                                          const std::string& productVersion, const std::string& channel,
                                          int64_t lastAppliedUpdateTimestamp, int64_t userGivenTimestamp,
                                          const service::Exchange& exchange = service::Online());

// What GetUpdatesInfo hands back: both are none when the service has no
// listing (201).
struct UpdatesInfoResult {
  std::optional<UpdateResponse> Required;
  std::optional<UpdatesResponse> Listing;  // sorted by level
  std::string PlatformName;
  std::string PlatformVersion;
};

// The updates after packTimestamp (up to endTimestamp when that is not 0),
// sorted by level, and the required-update list made from them.
UpdatesInfoResult GetUpdatesInfo(const config::UpdateRepository& repo, const std::string& productName,
                                 const std::string& productVersion, const std::string& channel, int64_t packTimestamp,
                                 int64_t endTimestamp, const service::Exchange& exchange = service::Online());

// The listing as the service sends it; none for 201. A 403 or 404 refusal
// comes back as a listing without updates that carries the service's
// message in UpdateSummaryMessage.
std::optional<UpdatesResponse> GetRemoteUpdatesInfoBasedFileList(
    const config::UpdateRepository& repo, const std::string& productName, const std::string& productVersion,
    const std::string& channel, int64_t lastUpdatedTimestamp, int64_t userGivenTimestamp,
    const service::Exchange& exchange = service::Online());

// The API paths of the two calls below the repository's URL: each text
// percent-escaped as one path segment, the levels in decimal.
std::string CheckUpdatesURL(const std::string& baseURL, const std::string& productName,
                            const std::string& productVersion, const std::string& channel, int64_t from, int64_t to);
std::string ListUpdatesURL(const std::string& baseURL, const std::string& productName,
                           const std::string& productVersion, const std::string& channel, int64_t from, int64_t to);

// Ascending by level; a stable sort, so that updates of equal level keep the
// service's order and every run sees the same order.
void SortByLevel(UpdatesResponse& updates);
void SortByLevel(UpdateResponse& updates);

// Fills UpdatesMap (a later update with the same number replaces an earlier
// one) and UpdatesList (every update, in the listing's order).
void PopulateRequiredUpdateList(const UpdatesResponse& updates, UpdateResponse& updateResp);

// The last path element of a download address: trailing "/" removed, then
// everything after the last "/", a query included; "." for an empty address
// and "/" for one of slashes only.
std::string FilenameOf(const std::string& downloadURL);

// A copy of the first update whose number is updateNumber byte for byte.
std::optional<UpdatesInfo> GetUpdateInfo(const std::vector<UpdatesInfo>& updatesList, const std::string& updateNumber);

void from_json(const service::Json& j, CheckUpdateResponse& out);
void from_json(const service::Json& j, UpdatesInfo& out);
void from_json(const service::Json& j, UpdatesResponse& out);

}  // namespace updates
