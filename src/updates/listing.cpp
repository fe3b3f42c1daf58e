/*
 * Builds the request addresses for the update check and the update listing, sends them through an
 * exchange and turns the answers into records. ViewSummary takes the product's level from its
 * update logs and prints what the check says. GetUpdatesInfo fetches the listing, sorts it by
 * level and only then derives the required-update list, which takes over that order. A 403 or 404
 * travels through both paths as an ordinary result with the service's message in it, so callers
 * have to look at the message as well as at counts and lists. The from_json overloads at the end
 * fill the records from the service's JSON.
 */
#include "updates/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "service/form.h"
#include "service/request.h"
#include "updates/update_log.h"

namespace updates {

namespace {

constexpr const char* updatesAPIPath = "/updates/3.0.0";

constexpr const char* checkingForMsg = "Checking updates for {}-{} via {} channel...\n\n";

// Both calls use this one test, so the check and the listing agree on which statuses carry a
// message for the user instead of data.
bool isRefusal(long status) { return status == 403 || status == 404; }

// For call "list", product "p" 1.0.0, channel "full", from -1 and to 0, the result is the base
// followed by "/updates/3.0.0/list/p/1.0.0/full/-1/0". The base is put in front as it is and the
// path brings its own leading slash, so a base ending in "/" would give two. Escaping keeps a
// slash inside a name from adding a segment and shifting the later ones.
std::string updatesURL(const std::string& baseURL, const char* call, const std::string& productName,
                       const std::string& productVersion, const std::string& channel, int64_t from, int64_t to) {
  return fmt::format("{}{}/{}/{}/{}/{}/{}/{}", baseURL, updatesAPIPath, call, service::PathSegmentEscape(productName),
                     service::PathSegmentEscape(productVersion), service::PathSegmentEscape(channel), from, to);
}

// Two updates of one number share their archive's name in the store: the
// second download would fail its digest check against a file that is fine.
// Said as what it is, before anything is downloaded.
void requireDistinctNumbers(const UpdatesResponse& listing) {
  std::set<std::string> seen;
  for (const UpdatesInfo& update : listing.Updates) {
    // The second member of insert's result is false when the number was already in the set.
    // Numbers are compared as text, so "12" and "012" count as different.
    if (!seen.insert(update.UpdateNo).second) {
      console::HandleErrorAndExit(
          fmt::format("the update service listed the update '{}' twice.", console::SafeText(update.UpdateNo)));
    }
  }
}

}  // namespace

// The level has to be read before anything else here, since the log line, the request and the
// returned Applied all use that same value.
UpdateCheck ViewSummary(const config::Installation& installation, int64_t userGivenTimestamp,
                        const service::Exchange& exchange) {
  const config::Product& product = installation.Product;
  const int64_t lastAppliedUpdateTimestamp = ExtractProductInfo(installation.ProductRoot);
  const std::string pattern = console::SafeText(product.Pattern);
  if (userGivenTimestamp != 0) {
    console::Logf("Checking updates for product {} within {} and {} \n", pattern, lastAppliedUpdateTimestamp,
                  userGivenTimestamp);
  } else {
    console::Logf("Checking updates for product {} from {}\n", pattern, lastAppliedUpdateTimestamp);
  }
  console::WriteErrf(checkingForMsg, product.Name, product.Version, installation.Channel);

  const CheckUpdateResponse check =
      GetRemoteCheckUpdates(installation.Repository, product.Name, product.Version, installation.Channel,
                            lastAppliedUpdateTimestamp, userGivenTimestamp, exchange);
  // Printed without a test because a refusal also arrives in this field. The security text stays
  // empty on a refusal and is skipped, which avoids a blank line.
  console::WriteErrf("{}\n", check.CheckUpdateMessage);
  if (!check.SecurityMessage.empty()) console::WriteErrf("{}\n", check.SecurityMessage);
  return {.TotalUpdates = check.TotalUpdates, .Applied = lastAppliedUpdateTimestamp};
}

CheckUpdateResponse GetRemoteCheckUpdates(const config::UpdateRepository& repo, const std::string& productName,
                                          const std::string& productVersion, const std::string& channel,
                                          int64_t lastAppliedUpdateTimestamp, int64_t userGivenTimestamp,
                                          const service::Exchange& exchange) {
  service::Response response = exchange.Get(
      CheckUpdatesURL(repo.URL, productName, productVersion, channel, lastAppliedUpdateTimestamp, userGivenTimestamp),
      repo);
  CheckUpdateResponse check;
  // Tested before the general processing so that a refusal becomes text and not a decoded answer.
  // TotalUpdates keeps its default of 0, so the count alone doesn't tell a refusal from a product
  // that has no updates waiting.
  if (isRefusal(response.Status)) {
    check.CheckUpdateMessage = service::ReadErrorBody(response).Error.Message;
    return check;
  }
  service::ProcessResponseFromServer(response, check);
  return check;
}

// A refused listing passes through here as well: Required is then present, with an empty update
// list and the service's message in UpdateSummaryMessage.
UpdatesInfoResult GetUpdatesInfo(const config::UpdateRepository& repo, const std::string& productName,
                                 const std::string& productVersion, const std::string& channel, int64_t packTimestamp,
                                 int64_t endTimestamp, const service::Exchange& exchange) {
  const std::string label = console::SafeText(productName + "-" + productVersion);
  if (endTimestamp != 0) {
    console::Logf("Getting the list of updates for product {} within {} and {} \n", label, packTimestamp, endTimestamp);
  } else {
    console::Logf("Getting the list of updates for product {} from {} \n", label, packTimestamp);
  }
  std::optional<UpdatesResponse> listing = GetRemoteUpdatesInfoBasedFileList(repo, productName, productVersion, channel,
                                                                             packTimestamp, endTimestamp, exchange);
  // The platform strings of the result stay empty in this case too, so callers should test the
  // optionals before using them.
  if (!listing) return {};

  // Sorting must come before PopulateRequiredUpdateList, which appends in the order it finds. The
  // summary later reads its latest level by position in that list and would get a wrong one from
  // an unsorted listing.
  SortByLevel(*listing);
  UpdateResponse required;
  required.PlatformName = listing->PlatformName;
  required.PlatformVersion = listing->PlatformVersion;
  required.JWT = listing->JWT;
  required.Environment = listing->Environment;
  required.UpdateSummaryMessage = listing->UpdateSummaryMessage;
  required.UpdateSecurityMessage = listing->UpdateSecurityMessage;
  PopulateRequiredUpdateList(*listing, required);
  UpdatesInfoResult result;
  result.PlatformName = listing->PlatformName;
  result.PlatformVersion = listing->PlatformVersion;
  result.Required = std::move(required);
  // The listing is moved last, because the lines above still copy from it.
  result.Listing = std::move(listing);
  return result;
}

std::optional<UpdatesResponse> GetRemoteUpdatesInfoBasedFileList(
    const config::UpdateRepository& repo, const std::string& productName, const std::string& productVersion,
    const std::string& channel, int64_t lastUpdatedTimestamp, int64_t userGivenTimestamp,
    const service::Exchange& exchange) {
  service::Response response = exchange.Get(
      ListUpdatesURL(repo.URL, productName, productVersion, channel, lastUpdatedTimestamp, userGivenTimestamp), repo);
  // None means that there is no listing at all, which differs from a listing whose Updates is
  // empty.
  if (response.Status == 201) return std::nullopt;
  UpdatesResponse listing;
  if (isRefusal(response.Status)) {
    listing.UpdateSummaryMessage = service::ReadErrorBody(response).Error.Message;
    return listing;
  }
  service::ProcessResponseFromServer(response, listing);
  // Duplicates stop the run here, before a required-update list exists. The map and the list that
  // GetUpdatesInfo builds from this listing therefore hold the same number of updates.
  requireDistinctNumbers(listing);
  console::Logf("Platform name: {}, Kernel version: {}\n", console::SafeText(listing.PlatformName),
                console::SafeText(listing.PlatformVersion));
  console::Logf("No. of updates for product: {}\n", listing.Updates.size());
  return listing;
}

std::string CheckUpdatesURL(const std::string& baseURL, const std::string& productName,
                            const std::string& productVersion, const std::string& channel, int64_t from, int64_t to) {
  return updatesURL(baseURL, "check-updates", productName, productVersion, channel, from, to);
}

std::string ListUpdatesURL(const std::string& baseURL, const std::string& productName,
                           const std::string& productVersion, const std::string& channel, int64_t from, int64_t to) {
  return updatesURL(baseURL, "list", productName, productVersion, channel, from, to);
}

// Levels 30, 10 (a), 10 (b) become 10 (a), 10 (b), 30. The comparison must stay a strict "<": with
// "<=", equal levels would each count as less than the other, which the sort doesn't allow.
void SortByLevel(UpdatesResponse& updates) {
  std::stable_sort(updates.Updates.begin(), updates.Updates.end(),
                   [](const UpdatesInfo& a, const UpdatesInfo& b) { return a.Timestamp < b.Timestamp; });
}

// Only UpdatesList is reordered; UpdatesMap is ordered by update number and needs no sorting.
void SortByLevel(UpdateResponse& updates) {
  std::stable_sort(updates.UpdatesList.begin(), updates.UpdatesList.end(),
                   [](const UpdateInfo& a, const UpdateInfo& b) { return a.Timestamp < b.Timestamp; });
}

// Adds to what updateResp already holds and clears nothing. A second call with the same listing
// would double UpdatesList while UpdatesMap kept its size.
void PopulateRequiredUpdateList(const UpdatesResponse& updates, UpdateResponse& updateResp) {
  for (const UpdatesInfo& update : updates.Updates) {
    UpdateInfo info;
    info.UpdateNo = update.UpdateNo;
    info.MD5 = update.MD5;
    info.UpdateType = update.UpdateType;
    info.DownloadURL = update.DownloadURL;
    info.Timestamp = update.Timestamp;
    info.Filename = FilenameOf(update.DownloadURL);
    info.JWT = update.JWT;
    // The map gets its copy first, since the next line moves info away and leaves its strings
    // unspecified.
    updateResp.UpdatesMap.insert_or_assign(info.UpdateNo, info);
    updateResp.UpdatesList.push_back(std::move(info));
  }
}

// For "a/b/c.zip//" the last character that is no slash is at index 8, so trimmed is "a/b/c.zip";
// its last slash is at index 3 and the result is "c.zip". An address without a slash comes back
// whole.
std::string FilenameOf(const std::string& downloadURL) {
  if (downloadURL.empty()) return ".";
  const size_t last = downloadURL.find_last_not_of('/');
  if (last == std::string::npos) return "/";
  const std::string trimmed = downloadURL.substr(0, last + 1);
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A linear search that hands out a copy, so changing the result doesn't change the list. No match
// gives none.
std::optional<UpdatesInfo> GetUpdateInfo(const std::vector<UpdatesInfo>& updatesList, const std::string& updateNumber) {
  const auto found = std::find_if(updatesList.begin(), updatesList.end(),
                                  [&](const UpdatesInfo& u) { return u.UpdateNo == updateNumber; });
  if (found == updatesList.end()) return std::nullopt;
  return *found;
}

void from_json(const service::Json& j, CheckUpdateResponse& out) {
  service::Member(j, "message", out.CheckUpdateMessage);
  service::Member(j, "security-message", out.SecurityMessage);
  service::Member(j, "total-updates", out.TotalUpdates);
}

// The first six members are the ones PopulateRequiredUpdateList carries over into an UpdateInfo.
// The lifecycle state, the partial flag and the file lists stay in the listing and have to be
// looked up there.
void from_json(const service::Json& j, UpdatesInfo& out) {
  service::Member(j, "update-no", out.UpdateNo);
  service::Member(j, "md5-sum", out.MD5);
  service::Member(j, "update-type", out.UpdateType);
  service::Member(j, "download-url", out.DownloadURL);
  service::Member(j, "timestamp", out.Timestamp);
  service::Member(j, "jwt", out.JWT);
  service::Member(j, "lifecycle-state", out.LifecycleState);
  service::Member(j, "is-partial", out.IsPartial);
  service::Member(j, "modified-files", out.ValidModifiedFiles);
  service::Member(j, "added-files", out.ValidAddedFiles);
  service::Member(j, "removed-files", out.ValidRemovedFiles);
}

// The elements of "updates" are UpdatesInfo records with a decoder of their own above.
// "update-summary-message" fills the same field that a refusal's text is put into.
void from_json(const service::Json& j, UpdatesResponse& out) {
  service::Member(j, "updates", out.Updates);
  service::Member(j, "jwt", out.JWT);
  service::Member(j, "platform-name", out.PlatformName);
  service::Member(j, "platform-version", out.PlatformVersion);
  service::Member(j, "environment", out.Environment);
  service::Member(j, "update-summary-message", out.UpdateSummaryMessage);
  service::Member(j, "update-security-message", out.UpdateSecurityMessage);
}

}  // namespace updates
