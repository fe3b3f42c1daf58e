/*
 * Answers the default channel as JSON to a caller with an access token, or 404 when none is set;
 * the handler keeps a reference to the state, which must outlive the server.
 */
#include <nlohmann/json.hpp>

#include "api.h"

namespace updatesvc {

void RegisterChannelAPI(httplib::Server& server, ServiceState& state) {
  Get(server, state, "/channels/3.0.0/default", [&state](const httplib::Request& req, httplib::Response& res) {
    if (!RequireAccessToken(state.Tokens, req, res)) return;
    if (state.Data.DefaultChannel.empty()) {
      SetErrorResponse(res, 404, "no default channel is set");
      return;
    }
    res.set_content(nlohmann::json{{"channel-name", state.Data.DefaultChannel}}.dump(), "application/json");
  });
}

}  // namespace updatesvc
