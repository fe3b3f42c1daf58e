// The service's endpoints, one source file per API area; each area adds its
// routes to the server. Every area but the token endpoint checks the bearer
// token with RequireAccessToken first.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "auth.h"
#include "data.h"

namespace updatesvc {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct ServiceState {
  ServiceData Data;
  TokenStore Tokens;
  JWTSigner Signer;
  // Runs before every endpoint, once the body is read: records the request
  // and applies the test controls. True when it has answered already.
  std::function<bool(const httplib::Request&, httplib::Response&)> Before;
};

// Every endpoint is added through these, so that the test controls reach it.
void Get(httplib::Server& server, ServiceState& state, const std::string& pattern, Handler handler);
void Post(httplib::Server& server, ServiceState& state, const std::string& pattern, Handler handler);

// POST /token: the OAuth 2.0 password and refresh-token grants.
void RegisterTokenAPI(httplib::Server& server, ServiceState& state);

}  // namespace updatesvc
