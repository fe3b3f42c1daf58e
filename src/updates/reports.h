// The end of an update run: the PDF summary the update service makes (and
// e-mails to the user), stored in <product>/updates/summary; the update log
// that records the level the product reached; and the summary lines on
// standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/installation.h"
#include "service/exchange.h"
#include "updates/records.h"

namespace updates {

// The summary record of a batch of updates: the list's map, the product's
// name and version, the level of the list's last update, where the earlier
// versions of changed text files are kept, and the channel.
UpdateSummary NewUpdateSummary(const UpdateResponse& updateResp, const std::string& productName,
                               const std::string& productVersion, const std::string& backupConfFDir,
                               const std::string& channel);

// The body of the summary request: one JSON object with the keys in the
// service's order, and a line end.
std::string EmailRequestBody(const UpdateSummary& summary, const UpdateResponse& updateResp, const std::string& channel,
                             bool diffMode, int64_t updateStartLevel, int64_t updateEndLevel);

// Asks for the PDF summary, writes the update log, and prints the summary;
// returns where the PDF was stored. The PDF comes first: when the service
// does not give it, the run ends without an update log, and the next run
// starts again from the old level.
// `commit` is what the run's merge measured, kept in the update log.
std::string GenerateReports(const config::Installation& installation, int64_t updateStartLevel, int64_t updateEndLevel,
                            const UpdateResponse& updateResp, const std::optional<CommitFigures>& commit = std::nullopt,
                            const service::Exchange& exchange = service::Online());

// Creates the summary and update-log folders, then the PDF, then the log.
void GenerateUpdateSummary(const UpdateResponse& updateResp, UpdateSummary& summary, const std::string& productFolder,
                           const std::string& productHome, const std::string& channel, bool diffMode,
                           int64_t updateStartLevel, int64_t updateEndLevel,
                           const config::UpdateRepository& enabledRepo, const std::string& username,
                           const service::Exchange& exchange = service::Online());

// Without a connection: the exact body of the summary request, stored as
// <product>/updates/summary-pending/summary-request-<end level>.json for a
// later run that reaches the service; sets PendingSummaryFile.
void StorePendingSummary(const std::string& productFolder, UpdateSummary& summary, const std::string& body,
                         int64_t updateEndLevel);

// Requests the PDF summary and stores it in productHome/summary, under the
// name the answer's Content-Disposition gives (its last path element) or
// "update-summary-<end level>.pdf"; sets SummaryPDFFile. False, with
// nothing stored, when the exchange has no answer to give (a bundle that
// carries no summary for this request).
bool GenerateUpdateReport(const UpdateResponse& updateResp, UpdateSummary& summary, const std::string& productHome,
                          const std::string& channel, bool diffMode, int64_t updateStartLevel, int64_t updateEndLevel,
                          const config::UpdateRepository& enabledRepo,
                          const service::Exchange& exchange = service::Online());

// The address of the summary request.
std::string SummaryRequestURL(const config::UpdateRepository& repo);

// Sends the summary requests that runs without a connection left, oldest
// level first, each stored as its PDF and then removed; a failure ends the
// process as the summary request of a run does, with the rest still
// pending.
void SendPendingSummaries(const config::Installation& installation);

// The pending summary requests, by path, in level order.
std::vector<std::string> PendingSummaries(const std::string& productFolder);

// The lines that close a run: the update count, the security message, where
// the PDF lies and to whom it was e-mailed.
void PrintUpdateSummary(const UpdateResponse& updateResp, const UpdateSummary& summary, const std::string& uPPath);

// The largest PDF summary taken from the service.
inline constexpr size_t maxSummarySize = size_t{64} << 20;

}  // namespace updates
