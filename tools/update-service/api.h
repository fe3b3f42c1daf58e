// The service's endpoints, one source file per API area; each area adds its
// routes to the server. Every area but the token endpoint checks the bearer
// token with RequireAccessToken first.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>

#include "auth.h"
#include "data.h"

namespace updatesvc {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct ServiceState {
  ServiceData Data;
  TokenStore Tokens;
  JWTSigner Signer;
  // "http://127.0.0.1:<port>" or "https://…", once bound; the base of the
  // links the service hands out.
  std::string BaseURL;
  // Runs before every endpoint, once the body is read: records the request
  // when asked to and applies the test controls. True when it has answered
  // already.
  std::function<bool(const httplib::Request&, httplib::Response&)> Before;
  // A password of an unknown user is checked against this, drawn once
  // when the token endpoint is added, so that the answer takes as long as
  // for a known user's wrong password and tells nothing of who has an
  // account.
  std::string UnknownUserHash;
  // Checks a password against a hash; tests wrap it to see what each
  // login was checked against.
  std::function<bool(std::string_view password, std::string_view hash)> CheckPassword = VerifySecret;
};

// Every endpoint is added through these, so that the test controls reach it.
void Get(httplib::Server& server, ServiceState& state, const std::string& pattern, Handler handler);
void Post(httplib::Server& server, ServiceState& state, const std::string& pattern, Handler handler);

// POST /token: the OAuth 2.0 password and refresh-token grants.
void RegisterTokenAPI(httplib::Server& server, ServiceState& state);
inline constexpr const char* TokenPath = "/token";

// GET /channels/3.0.0/default: the channel proposed to a new product.
void RegisterChannelAPI(httplib::Server& server, ServiceState& state);

// GET /tevadmin/3.0.0/version/zu-rerev/<version>: whether that version of
// the tool may be used, else where the newer one lies; and GET of that
// archive itself, which the tool fetches without a token.
void RegisterToolAPI(httplib::Server& server, ServiceState& state);
inline constexpr const char* ToolArchivePath = "/downloads/zu-rerev/update.zip";

}  // namespace updatesvc
