#include "updates/reports.h"

#include <fmt/format.h>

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
  if (at > 0 && at <= updateResp.UpdatesList.size()) summary.LatestTimestamp = updateResp.UpdatesList[at - 1].Timestamp;
  summary.BackupConfFDir = backupConfFDir;
  summary.Channel = channel;
  return summary;
}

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

std::string GenerateReports(const config::Installation& installation, int64_t updateStartLevel, int64_t updateEndLevel,
                            const UpdateResponse& updateResp, const std::optional<CommitFigures>& commit,
                            const service::Exchange& exchange) {
  const config::Product& product = installation.Product;
  const std::string& productFolder = installation.ProductRoot;
  console::Logf("Product file to be updated: {}.\n", console::SafeText(product.Name));
  const std::string productHome = config::ProductUpdatesFolder(productFolder);
  UpdateSummary summary = NewUpdateSummary(updateResp, product.Name, product.Version,
                                           config::BackupConfigFolder(productFolder), installation.Channel);
  summary.Commit = commit;
  GenerateUpdateSummary(updateResp, summary, productFolder, productHome, installation.Channel, false, updateStartLevel,
                        updateEndLevel, installation.Repository, installation.Username, exchange);
  console::WriteErr("Building updated product...\n");
  PrintUpdateSummary(updateResp, summary, productFolder);
  if (!summary.PendingSummaryFile.empty()) return "";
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
  if (exchange.Connected()) {
    GenerateUpdateReport(updateResp, summary, productHome, channel, diffMode, updateStartLevel, updateEndLevel,
                         enabledRepo);
  } else {
    StorePendingSummary(productFolder, summary,
                        EmailRequestBody(summary, updateResp, channel, diffMode, updateStartLevel, updateEndLevel),
                        updateEndLevel);
  }
  GenerateUpdateLog(updateResp, summary, config::UpdateLogFolder(productFolder), username);
}

void GenerateUpdateReport(const UpdateResponse& updateResp, UpdateSummary& summary, const std::string& productHome,
                          const std::string& channel, bool diffMode, int64_t updateStartLevel, int64_t updateEndLevel,
                          const config::UpdateRepository& enabledRepo) {
  const std::string url = enabledRepo.URL + emailPath;
  console::Logf("Diff mode: {}\n", diffMode);
  const std::string body = EmailRequestBody(summary, updateResp, channel, diffMode, updateStartLevel, updateEndLevel);

  std::string pdf;
  bool tooLarge = false;
  const service::Response response =
      service::InvokePOSTRequest(url, body, enabledRepo, [&pdf, &tooLarge](long, std::string_view data) {
        if (data.size() > maxSummarySize - pdf.size()) {
          tooLarge = true;
          return false;
        }
        pdf.append(data);
        return true;
      });
  if (response.Status == 404) console::HandleUnableToConnectErrorAndExit();
  if (response.Status < 200 || response.Status >= 300) {
    // A refusal's error page is not a summary: storing it and announcing
    // the summary as sent would report a failure as success.
    console::HandleErrorAndExit(
        cannotGenerateMsg, console::Error{"the update service answered " + console::SafeText(response.StatusText)});
  }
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
  const std::string name = GetPdfFileName(params, updateEndLevel);
  const std::string stored = fs::Join(productHome, "summary", name);
  if (auto err = fs::WriteFileAtomically(stored, pdf, 0644)) console::HandleErrorAndExit(cannotStoreMsg, err);
  summary.SummaryPDFFile = name;
}

void StorePendingSummary(const std::string& productFolder, UpdateSummary& summary, const std::string& body,
                         int64_t updateEndLevel) {
  const std::string folder = config::PendingSummaryFolder(productFolder);
  fs::CreateFolderOwnedAsParentOrExit(folder);
  const std::string stored = fs::Join(folder, fmt::format("summary-request-{}.json", updateEndLevel));
  if (auto err = fs::WriteFileAtomically(stored, body, 0644)) console::HandleErrorAndExit(cannotStoreMsg, err);
  summary.PendingSummaryFile = stored;
}

void PrintUpdateSummary(const UpdateResponse& updateResp, const UpdateSummary& summary, const std::string& uPPath) {
  const service::JWTPayload payload = service::DeserializeJWT(updateResp.JWT);
  std::string out = "\nUpdate summary:\n";
  out += fmt::format("  Update count: {}\n", updateResp.UpdatesList.size());
  if (!updateResp.UpdateSecurityMessage.empty()) {
    out += console::Shown("  {}\n", updateResp.UpdateSecurityMessage);
  }
  out += "  * More information about updates are available inside the above product archive.\n";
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
