#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "api.h"

namespace updatesvc {

namespace {

// Empty when none is published, which no stream opens.
std::string archivePath(const ServiceData& data) {
  if (data.ToolArchive.empty() || data.ToolArchive.front() == '/') return data.ToolArchive;
  return data.Folder + "/" + data.ToolArchive;
}

}  // namespace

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
        if (state.Data.ToolArchive.empty()) {
          SetErrorResponse(res, 404, "version " + version + " of the tool is not known");
          return;
        }
        const std::string link =
            state.Data.ToolDownloadLink.empty() ? state.BaseURL + ToolArchivePath : state.Data.ToolDownloadLink;
        res.set_content(nlohmann::json{{"compatible", false}, {"download-link", link}}.dump(), "application/json");
      });

  Get(server, state, ToolArchivePath, [&state](const httplib::Request&, httplib::Response& res) {
    auto in = std::make_shared<std::ifstream>(archivePath(state.Data), std::ios::binary);
    if (!*in) {
      SetErrorResponse(res, 404, "no newer tool is published");
      return;
    }
    in->seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(in->tellg());
    in->seekg(0);
    res.set_content_provider(size, "application/zip", [in](size_t, size_t length, httplib::DataSink& sink) {
      char buffer[64 * 1024];
      in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
      const auto got = in->gcount();
      return got > 0 && sink.write(buffer, static_cast<size_t>(got));
    });
  });
}

}  // namespace updatesvc
