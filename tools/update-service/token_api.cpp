/*
 * Implements the token endpoint: a client proves itself with a Basic key, then trades a password
 * or a refresh token, sent as a form, for a new access and refresh token. The checks run from
 * client key to content type to grant type, and the first failure ends the request with an OAuth
 * error in JSON. The data must be loaded before registration, because the hash used for unknown
 * users is computed from the user list at that point.
 */
#include <nlohmann/json.hpp>

#include "api.h"
#include "url.h"

namespace updatesvc {

namespace {

// The first value of each key of a form body.
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    // Doubled or trailing separators, as in "a=1&&b=2", are skipped rather than stored under an
    // empty key.
    if (pair.empty()) continue;
    // The pair is split before it is unescaped, so an escaped separator stays part of the value:
    // "password=a%26b" gives "a&b".
    const size_t eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1), true);
    fields.emplace(std::move(key), std::move(value));
  }
  return fields;
}

void oauthError(httplib::Response& res, int status, const std::string& code, const std::string& description) {
  res.status = status;
  // Tells caches not to keep the answer; the successful grant sets the same header.
  res.set_header("Cache-Control", "no-store");
  res.set_content(nlohmann::json{{"error", code}, {"error_description", description}}.dump(), "application/json");
}

void grant(httplib::Response& res, const TokenStore::Grant& g) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(nlohmann::json{{"access_token", g.AccessToken},
                                 {"refresh_token", g.RefreshToken},
                                 {"token_type", "Bearer"},
                                 {"expires_in", g.ExpiresIn},
                                 {"scope", "default"}}
                      .dump(),
                  "application/json");
}

const User* findUser(const ServiceData& data, const std::string& email) {
  for (const auto& u : data.Users) {
    if (u.Email == email) return &u;
  }
  return nullptr;
}

}  // namespace

void RegisterTokenAPI(httplib::Server& server, ServiceState& state) {
  state.UnknownUserHash = DecoyHash(state.Data.Users);
  Post(server, state, TokenPath, [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view basic = "Basic ";
    // A missing or shorter header fails the prefix test, so substr runs only when the prefix is
    // there. The rest is checked as sent, without Base64 decoding in this handler.
    if (auth.compare(0, basic.size(), basic) != 0 ||
        !VerifySecret(auth.substr(basic.size()), state.Data.ClientKeyHash)) {
      res.set_header("WWW-Authenticate", "Basic");
      return oauthError(res, 401, "invalid_client", "unknown client key");
    }
    // The comparison is exact: a type with a charset parameter added is refused.
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
      return oauthError(res, 400, "invalid_request", "the body must be a form");
    }
    const auto form = parseForm(req.body);
    // An absent field reads as empty, so the checks below treat both cases alike.
    auto field = [&](const char* key) {
      auto it = form.find(key);
      return it == form.end() ? std::string() : it->second;
    };
    const std::string type = field("grant_type");
    if (type == "password") {
      const std::string email = field("username");
      const std::string password = field("password");
      if (email.empty() || password.empty()) {
        return oauthError(res, 400, "invalid_request", "username and password are required");
      }
      const User* user = findUser(state.Data, email);
      // The password is checked even when the email is unknown, against the hash prepared above.
      // Returning early here would let the answer time show which emails exist.
      const bool valid = state.CheckPassword(password, user ? user->PasswordHash : state.UnknownUserHash);
      // Both failures share one message for the same reason. The null test must stay, as user is
      // dereferenced below.
      if (user == nullptr || !valid) return oauthError(res, 400, "invalid_grant", "invalid user credentials");
      return grant(res, state.Tokens.Issue(user->Email));
    }
    if (type == "refresh_token") {
      const std::string token = field("refresh_token");
      if (token.empty()) return oauthError(res, 400, "invalid_request", "refresh_token is required");
      if (auto g = state.Tokens.Refresh(token)) return grant(res, *g);
      return oauthError(res, 400, "invalid_grant", "the refresh token is unknown, used or expired");
    }
    oauthError(res, 400, "unsupported_grant_type", "grant_type must be password or refresh_token");
  });
}

}  // namespace updatesvc
