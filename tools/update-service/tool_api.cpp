/*
 * Tells a caller whether its version of the tool is compatible and, if not, where to get another
 * one. The link leads to the archive route registered here unless the data names a different
 * address.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "api.h"

namespace updatesvc {

void RegisterToolAPI(httplib::Server& server, ServiceState& state) {
  Get(server, state, R"(/tevadmin/3\.0\.0/version/zu-rerev/(.*))",
      [&state](const httplib::Request& req, httplib::Response& res) {
        if (!RequireAccessToken(state.Tokens, req, res)) return;
        const std::string version = req.matches[1];
        const auto& compatible = state.Data.CompatibleToolVersions;
        if (std::find(compatible.begin(), compatible.end(), version) != compatible.end()) {
          res.set_content(nlohmann::json{{"compatible", true}}.dump(), "application/json");
          return;
        }
        // The archive setting decides whether a download is offered: without it the answer is 404,
        // even if a download link is configured.
        if (state.Data.ToolArchive.empty()) {
          SetErrorResponse(res, 404, "version " + version + " of the tool is not known");
          return;
        }
        const std::string link =
            state.Data.ToolDownloadLink.empty() ? state.BaseURL + ToolArchivePath : state.Data.ToolDownloadLink;
        res.set_content(nlohmann::json{{"compatible", false}, {"download-link", link}}.dump(), "application/json");
      });

  Get(server, state, ToolArchivePath, [&state](const httplib::Request& req, httplib::Response& res) {
    // The empty test comes first so that no path is built from an unset archive name. An archive
    // that cannot be sent gets the same 404.
    if (state.Data.ToolArchive.empty() || !SendZip(state, req, res, DataPath(state.Data, state.Data.ToolArchive))) {
      SetErrorResponse(res, 404, "no newer tool is published");
    }
  });
}

}  // namespace updatesvc
