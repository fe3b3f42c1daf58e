// The OAuth 2.0 token endpoint: the password grant of the credential login
// and the refresh grant that renews the stored login at the start of a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/installation.h"
#include "console/error.h"
#include "service/decode.h"
#include "service/form.h"

namespace service {

struct TokenResponse {
  std::string Scope;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string AccessToken;
};

struct TokenErrResp {
  std::string Error;
  std::string ErrorDescription;
};

void from_json(const Json& j, TokenResponse& out);
void from_json(const Json& j, TokenErrResp& out);

// What a token request returns. The only error ever returned is
// "Authentication failed" (a rejected grant); every other failure ends the
// process.
struct TokenResult {
  TokenResponse Response;
  console::MaybeError Error;
  bool OK = false;
};

inline constexpr const char* authenticationFailedMsg = "Authentication failed";
inline constexpr const char* getAccessTokenKind = "getAccessToken";
inline constexpr const char* renewRefreshTokenKind = "renewRefreshToken";

TokenResult InvokeTokenAPI(const FormFields& fields, const config::UpdateRepository& repo, std::string_view kind);

TokenResult GetAccessToken(const std::string& email, const std::string& password, const config::UpdateRepository& repo,
                           const std::string& scope);

struct RenewResult {
  TokenResponse Response;
  bool OK = false;
};
RenewResult RenewAccessToken(const config::UpdateRepository& repo);

// Renews the stored tokens: the login with the new ones, or none when the
// service refused the stored refresh token.
std::optional<config::Login> Authenticate(const config::Installation& installation);

}  // namespace service
