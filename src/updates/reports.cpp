/*
 * Produces the records of a finished update run: it asks the update service for a PDF summary,
 * stores it, has the update log written and prints the closing summary. An UpdateSummary is passed
 * by reference through these steps, and either its SummaryPDFFile or its PendingSummaryFile gets
 * set, which decides what is printed and returned. When the exchange has no answer, the request
 * body is saved in a file instead. SendPendingSummaries later sends such files, using the same
 * requestSummary as a normal run, so both get the same checks on the answer.
 */
#include "updates/reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "console/error.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/attributes.h"
#include "fs/files.h"
#include "fs/path.h"
#include "service/content_disposition.h"
#include "service/jwt.h"
#include "service/request.h"
#include "updates/installer.h"
#include "updates/mime_sniff.h"
#include "updates/update_log.h"

namespace updates {

namespace {

constexpr const char* emailPath = "/tevadmin/3.0.0/email";
constexpr const char* cannotGenerateMsg = "unable to generate the update summary.";
constexpr const char* cannotStoreMsg = "unable to store update summary.";
constexpr const char* readErrorMsg = "there is an error reading the response from KAVO Update";
constexpr const char* notPDFMsg = "the update service's answer is not a PDF";
// StorePendingSummary writes names with this prefix, and PendingSummaries and SendPendingSummaries
// take them apart again. Changing it would leave requests that already wait on disk unrecognised.
constexpr const char* pendingPrefix = "summary-request-";
constexpr const char* sendingPendingMsg =
    "Sending the summary request of the run to level {} that had no connection...\n";
constexpr const char* cannotSendPendingMsg = "unable to send the pending summary request '{}'";
constexpr const char* pendingSummaryMsg =
    "  Update summary: not requested, since this run had no connection; the request waits in '{}' for the next run "
    "that reaches KAVO Update.\n";

}  // namespace

UpdateSummary NewUpdateSummary(const UpdateResponse& updateResp, const std::string& productName,
                               const std::string& productVersion, const std::string& backupConfFDir,
                               const std::string& channel) {
  UpdateSummary summary;
  summary.UpdatesMap = updateResp.UpdatesMap;
  summary.ProductName = productName;
  summary.ProductVersion = productVersion;
  // The element at the map's size less one: the last one when the update
  // numbers are distinct.
  const size_t at = updateResp.UpdatesMap.size();
  // With levels 10, 20 and 30 under distinct numbers, at is 3 and the value is 30. This relies on
  // UpdatesList being in ascending order. An empty map leaves LatestTimestamp at 0, and the upper
  // bound keeps the index inside the list.
  if (at > 0 && at <= updateResp.UpdatesList.size()) summary.LatestTimestamp = updateResp.UpdatesList[at - 1].Timestamp;
  summary.BackupConfFDir = backupConfFDir;
  summary.Channel = channel;
  return summary;
}

// Builds the body both for sending and for storing, so a request that waits on disk has the same
// content as the one that found no connection.
std::string EmailRequestBody(const UpdateSummary& summary, const UpdateResponse& updateResp, const std::string& channel,
                             bool diffMode, int64_t updateStartLevel, int64_t updateEndLevel) {
  // ordered_json keeps the keys in the order the service documents.
  const nlohmann::ordered_json body{{"product-name", summary.ProductName},
                                    {"product-version", summary.ProductVersion},
                                    {"platform-name", updateResp.PlatformName},
                                    {"platform-version", updateResp.PlatformVersion},
                                    {"channel", channel},
                                    {"diff-mode", diffMode},
                                    {"timestamp-start", updateStartLevel},
                                    {"timestamp-end", updateEndLevel}};
  // Text that is not UTF-8 is replaced rather than refused: the service
  // only reads the names back.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Returns the path of the stored PDF, or an empty string when the request was put aside for a
// later run.
std::string GenerateReports(const config::Installation& installation, int64_t updateStartLevel, int64_t updateEndLevel,
                            const UpdateResponse& updateResp, const std::optional<CommitFigures>& commit,
                            const service::Exchange& exchange) {
  const config::Product& product = installation.Product;
  const std::string& productFolder = installation.ProductRoot;
  console::Logf("Product file to be updated: {}.\n", console::SafeText(product.Name));
  const std::string productHome = config::ProductUpdatesFolder(productFolder);
  UpdateSummary summary = NewUpdateSummary(updateResp, product.Name, product.Version,
                                           config::BackupConfigFolder(productFolder), installation.Channel);
  // Set before GenerateUpdateSummary, because that call hands the summary on to the log writer.
  summary.Commit = commit;
  GenerateUpdateSummary(updateResp, summary, productFolder, productHome, installation.Channel, false, updateStartLevel,
                        updateEndLevel, installation.Repository, installation.Username, exchange);
  console::WriteErr("Building updated product...\n");
  // Has to follow GenerateUpdateSummary, which fills in the PDF or pending file name that the
  // output depends on.
  PrintUpdateSummary(updateResp, summary, productFolder);
  if (!summary.PendingSummaryFile.empty()) return "";
  // requestSummary stores the PDF in "summary" below productHome, while this path comes from
  // SummaryFolder. The two must keep naming the same folder.
  return fs::Join(config::SummaryFolder(productFolder), summary.SummaryPDFFile);
}

void GenerateUpdateSummary(const UpdateResponse& updateResp, UpdateSummary& summary, const std::string& productFolder,
                           const std::string& productHome, const std::string& channel, bool diffMode,
                           int64_t updateStartLevel, int64_t updateEndLevel,
                           const config::UpdateRepository& enabledRepo, const std::string& username,
                           const service::Exchange& exchange) {
  console::WriteErr("Preparing summary...\n");
  // Folders of the product's records, owned as the folder they land in.
  fs::CreateFolderOwnedAsParentOrExit(config::SummaryFolder(productFolder));
  fs::CreateFolderOwnedAsParentOrExit(config::UpdateLogFolder(productFolder));
  // False means only that the exchange had no answer. A refused, oversized or non-PDF answer ends
  // the process inside the call and doesn't reach the pending branch.
  if (!GenerateUpdateReport(updateResp, summary, productHome, channel, diffMode, updateStartLevel, updateEndLevel,
                            enabledRepo, exchange)) {
    StorePendingSummary(productFolder, summary,
                        EmailRequestBody(summary, updateResp, channel, diffMode, updateStartLevel, updateEndLevel),
                        updateEndLevel);
  }
  // Runs last and in both outcomes, so that the summary it receives already names either the PDF
  // or the pending request.
  GenerateUpdateLog(updateResp, summary, config::UpdateLogFolder(productFolder), username);
}

std::string SummaryRequestURL(const config::UpdateRepository& repo) { return repo.URL + emailPath; }

namespace {

// Sends the summary request and stores the PDF of the answer in
// productHome/summary; returns its file name, none when the exchange has no
// answer.
std::optional<std::string> requestSummary(const std::string& body, const std::string& productHome,
                                          int64_t updateEndLevel, const config::UpdateRepository& enabledRepo,
                                          const service::Exchange& exchange) {
  std::string pdf;
  bool tooLarge = false;
  const std::optional<service::Response> answered =
      exchange.Post(SummaryRequestURL(enabledRepo), body, enabledRepo, [&pdf, &tooLarge](long, std::string_view data) {
        // pdf never grows beyond maxSummarySize, so this subtraction can't go below zero. With a
        // limit of 100 and 90 bytes held, a chunk of 10 is still taken and one of 11 is turned
        // down whole.
        if (data.size() > maxSummarySize - pdf.size()) {
          tooLarge = true;
          return false;
        }
        pdf.append(data);
        return true;
      });
  if (!answered) return std::nullopt;
  const service::Response& response = *answered;
  if (response.Status == 404) console::HandleUnableToConnectErrorAndExit();
  // The status is judged before the body's size and read errors, so a refusal with a huge or
  // broken error page is still reported by its status.
  if (response.Status < 200 || response.Status >= 300) {
    // A refusal's error page is not a summary: storing it and announcing
    // the summary as sent would report a failure as success.
    console::HandleErrorAndExit(
        cannotGenerateMsg, console::Error{"the update service answered " + console::SafeText(response.StatusText)});
  }
  // Looked at before BodyError, so that an error arising from the receiver's early stop can't hide
  // the real cause. The shift by 20 turns bytes into MiB: 1048576 becomes 1.
  if (tooLarge) {
    console::Logln(readErrorMsg);
    console::HandleUnableToConnectErrorAndExit(
        console::Error{fmt::format("the update summary is larger than {} MiB", maxSummarySize >> 20)});
  }
  if (response.BodyError) {
    console::Logln(readErrorMsg);
    console::HandleUnableToConnectErrorAndExit(response.BodyError);
  }
  // A page that is not a PDF (an error the service put in a 200 answer) is
  // no summary: storing it and announcing the summary as sent would report
  // a failure as success.
  if (SniffContentType(std::string_view(pdf).substr(0, sniffLength)) != "application/pdf") {
    console::HandleErrorAndExit(cannotGenerateMsg, console::Error{notPDFMsg});
  }

  const std::map<std::string, std::string> params =
      service::ParseContentDisposition(response.ContentDisposition.value_or(""));
  // The name is chosen from the header's parameters and the end level. An answer without the
  // header simply gives the parser an empty text.
  const std::string name = GetPdfFileName(params, updateEndLevel);
  const std::string stored = fs::Join(productHome, "summary", name);
  if (auto err = fs::WriteFileAtomically(stored, pdf, 0644)) console::HandleErrorAndExit(cannotStoreMsg, err);
  // The bare file name is returned, without its folder; callers join it with the summary folder or
  // print the two side by side.
  return name;
}

}  // namespace

// On false the summary is left as it was, with no PDF name, and the caller is expected to store
// the request.
bool GenerateUpdateReport(const UpdateResponse& updateResp, UpdateSummary& summary, const std::string& productHome,
                          const std::string& channel, bool diffMode, int64_t updateStartLevel, int64_t updateEndLevel,
                          const config::UpdateRepository& enabledRepo, const service::Exchange& exchange) {
  console::Logf("Diff mode: {}\n", diffMode);
  const std::string body = EmailRequestBody(summary, updateResp, channel, diffMode, updateStartLevel, updateEndLevel);
  const std::optional<std::string> name = requestSummary(body, productHome, updateEndLevel, enabledRepo, exchange);
  if (!name) return false;
  summary.SummaryPDFFile = *name;
  return true;
}

// Lists the waiting requests as full paths, lowest end level first. Files whose names don't have
// the expected form are passed over silently.
std::vector<std::string> PendingSummaries(const std::string& productFolder) {
  std::vector<std::pair<int64_t, std::string>> found;
  const std::string folder = config::PendingSummaryFolder(productFolder);
  const fs::Listing listing = fs::ListDir(folder);
  // A folder that can't be listed counts as having no pending requests, not as an error.
  if (listing.Error) return {};
  for (const std::string& name : listing.Names) {
    if (!name.starts_with(pendingPrefix) || !name.ends_with(".json")) continue;
    // The 5 is the length of ".json". "summary-request-1700.json" has 25 characters, so 25 - 16 -
    // 5 leaves the 4 of "1700". The prefix ends in "-" and the suffix starts with ".", so they
    // can't overlap and the length can't go below zero.
    const std::string level = name.substr(std::strlen(pendingPrefix), name.size() - std::strlen(pendingPrefix) - 5);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(level.data(), level.data() + level.size(), value);
    // The whole text must be a number: "17x" stops before its end, an empty text is invalid, and a
    // value too large for 64 bits is out of range. All three are skipped.
    if (ec != std::errc() || end != level.data() + level.size()) continue;
    found.emplace_back(value, fs::Join(folder, name));
  }
  // Pairs compare by number first, so level 900 precedes 1000; sorting the names as text would put
  // "1000" in front.
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& [level, path] : found) paths.push_back(std::move(path));
  return paths;
}

// Always sends through service::Online(), unlike the functions above, which take their exchange
// from the caller. It is meant for a run that has a connection.
void SendPendingSummaries(const config::Installation& installation) {
  const std::string productHome = config::ProductUpdatesFolder(installation.ProductRoot);
  for (const std::string& pending : PendingSummaries(installation.ProductRoot)) {
    const std::string name = fs::BaseName(pending);
    int64_t end = 0;
    const std::string level = name.substr(std::strlen(pendingPrefix), name.size() - std::strlen(pendingPrefix) - 5);
    // The result isn't checked because PendingSummaries has already accepted this name by the same
    // parsing.
    std::from_chars(level.data(), level.data() + level.size(), end);
    std::string body;
    // The size is checked before the file is read into memory.
    fs::RequireConfigFileSizeOrExit(pending);
    if (auto err = fs::ReadContent(pending, body)) {
      console::HandleErrorAndExit(fmt::format(cannotSendPendingMsg, pending), err);
    }
    console::WriteErrf(sendingPendingMsg, end);
    const std::optional<std::string> stored =
        requestSummary(body, productHome, end, installation.Repository, service::Online());
    // A refused, oversized or non-PDF answer ends the process inside requestSummary, before this
    // deletion, so the request file remains for a later run. If the process stops between storing
    // the PDF and this line, the request is sent again.
    fs::DeleteFileIfExistsOrExit(pending);
    console::WriteErr(console::Shown("  Update summary (pdf): ({})/{}\n",
                                     config::SummaryFolder(installation.ProductRoot), stored.value_or("")));
  }
}

void StorePendingSummary(const std::string& productFolder, UpdateSummary& summary, const std::string& body,
                         int64_t updateEndLevel) {
  const std::string folder = config::PendingSummaryFolder(productFolder);
  fs::CreateFolderOwnedAsParentOrExit(folder);
  // End level 1700 gives "summary-request-1700.json". The level is part of the name because
  // SendPendingSummaries gets it back from there, not from the body. Two requests for the same end
  // level share one file.
  const std::string stored = fs::Join(folder, fmt::format("{}{}.json", pendingPrefix, updateEndLevel));
  if (auto err = fs::WriteFileAtomically(stored, body, 0644)) console::HandleErrorAndExit(cannotStoreMsg, err);
  // Set only after the file has been written. A non-empty value is what makes GenerateReports
  // return no path and PrintUpdateSummary announce a waiting request.
  summary.PendingSummaryFile = stored;
}

// Collects the text in one string and writes it with a single call in either branch. The token is
// decoded only for the e-mail address in the last line.
void PrintUpdateSummary(const UpdateResponse& updateResp, const UpdateSummary& summary, const std::string& uPPath) {
  const service::JWTPayload payload = service::DeserializeJWT(updateResp.JWT);
  std::string out = "\nUpdate summary:\n";
  out += fmt::format("  Update count: {}\n", updateResp.UpdatesList.size());
  if (!updateResp.UpdateSecurityMessage.empty()) {
    out += console::Shown("  {}\n", updateResp.UpdateSecurityMessage);
  }
  out += "  * More information about updates are available inside the above product archive.\n";
  // Returns before the PDF and e-mail lines, which would be untrue for a request that hasn't been
  // sent.
  if (!summary.PendingSummaryFile.empty()) {
    out += console::Shown(pendingSummaryMsg, summary.PendingSummaryFile);
    console::WriteErr(out);
    return;
  }
  out += console::Shown("  Update summary (pdf): ({})/{}\n", config::SummaryFolder(uPPath), summary.SummaryPDFFile);
  out += console::Shown("  * The above update summary has also been emailed to [{}].\n", payload.Email);
  console::WriteErr(out);
}

}  // namespace updates
