#include "service/token.h"

#include "config/config.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/path.h"

namespace service {

namespace {

constexpr const char* notInitializedMsg = "you haven't initialized zu-rerev updates with your KAVO credentials";
constexpr const char* sessionTimedOutLine = "kavo-update: your session has timed out\n";

}  // namespace

void from_json(const Json& j, TokenResponse& out) {
  Member(j, "scope", out.Scope);
  Member(j, "token_type", out.TokenType);
  Member(j, "expires_in", out.ExpiresIn);
  Member(j, "refresh_token", out.RefreshToken);
  Member(j, "access_token", out.AccessToken);
}

void from_json(const Json& j, TokenErrResp& out) {
  Member(j, "error", out.Error);
  Member(j, "error_description", out.ErrorDescription);
}

TokenResult InvokeTokenAPI(const FormFields& fields, const config::UpdateRepository& repo, std::string_view kind) {
  console::Logln("Invoking KAVO Update Token API");
  Request request;
  request.Method = "POST";
  request.URL = repo.TokenURL;
  request.Headers = {{"Authorization", "Basic " + repo.AppKey}, {"Content-Type", "application/x-www-form-urlencoded"}};
  request.Body = EncodeForm(fields);
  // Sent with SendRequest, not invokeRequest, because the status table would end the process on a
  // 500 and log a session timeout on a 400 before the error body could be decoded here.
  Response response = SendRequest(request, TokenRequestLimit);
  console::Logf("Response status code is {}.\n", response.Status);

  if (response.Status == 200 || response.Status == 202) {
    TokenResult result;
    ProcessResponseFromServer(response, result.Response);
    result.OK = true;
    return result;
  }
  TokenErrResp failure;
  ProcessResponseFromServer(response, failure);
  // A rejected grant must match on status, error code and kind to come back to the caller. A 401
  // carrying invalid_client, for instance, falls through and ends the process with
  // "invalid_client: " and its description.
  if (response.Status == 400 && failure.Error == "invalid_grant" &&
      (kind == getAccessTokenKind || kind == renewRefreshTokenKind)) {
    return TokenResult{TokenResponse{}, console::Error{authenticationFailedMsg}, false};
  }
  console::HandleUnableToConnectErrorAndExit(console::Error{failure.Error + ": " + failure.ErrorDescription});
}

TokenResult GetAccessToken(const std::string& email, const std::string& password, const config::UpdateRepository& repo,
                           const std::string& scope) {
  FormFields fields{{"grant_type", {"password"}}, {"username", {email}}, {"password", {password}}};
  // An empty scope is left out of the form altogether rather than sent as a blank field.
  if (!scope.empty()) fields["scope"] = {scope};
  console::WriteErr("Authenticating...\n");
  return InvokeTokenAPI(fields, repo, getAccessTokenKind);
}

RenewResult RenewAccessToken(const config::UpdateRepository& repo) {
  console::Logln("Access token expired, renewing access token...");
  const FormFields fields{{"grant_type", {"refresh_token"}}, {"refresh_token", {repo.RefreshToken}}};
  TokenResult result = InvokeTokenAPI(fields, repo, renewRefreshTokenKind);
  // The returned error text is replaced by the session line, so the caller learns of the refusal
  // only through OK being false.
  if (result.Error) {
    console::WriteErr(sessionTimedOutLine);
    return RenewResult{};
  }
  console::Logln("Renewing access token completed successfully");
  return RenewResult{std::move(result.Response), result.OK};
}

std::optional<config::Login> Authenticate(const config::Installation& installation) {
  const config::UpdateRepository& repo = installation.Repository;
  if (repo.RefreshToken.empty()) {
    (void)console::WriteOut("\n");  // spacing only; the failure follows on standard error
    console::PrintErrorMessageAndExit(notInitializedMsg);
  }
  RenewResult renewed = RenewAccessToken(repo);
  if (!renewed.OK) return std::nullopt;
  // An answer without a refresh token leaves the old one valid (RFC 6749,
  // section 6); emptying it would lock the administrator out.
  const std::string& refresh = renewed.Response.RefreshToken;
  return config::Login{.Username = installation.Username,
                       .RefreshToken = refresh.empty() ? repo.RefreshToken : refresh,
                       .AccessToken = renewed.Response.AccessToken};
}

}  // namespace service
