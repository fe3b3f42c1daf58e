// Who may call the service: the tokens it issues at its token endpoint, the
// bearer check every API endpoint makes, and the signed JWTs that go with
// its download links.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace updatesvc {

// Opaque random tokens, kept in memory: a restart of the service ends every
// session. Refresh tokens are used once: a grant replaces them.
class TokenStore {
 public:
  struct Grant {
    std::string AccessToken;
    std::string RefreshToken;
    int64_t ExpiresIn = 0;
  };

  void SetLifetimes(int64_t accessSeconds, int64_t refreshSeconds);
  Grant Issue(const std::string& email);
  // A fresh pair for a known, unused and unexpired refresh token, which is
  // spent by it; nothing otherwise.
  std::optional<Grant> Refresh(const std::string& refreshToken);
  // The e-mail address of a valid access token.
  std::optional<std::string> EmailOf(const std::string& accessToken);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string Email;
    Clock::time_point Expiry;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> access_;
  std::map<std::string, Entry> refresh_;
  int64_t accessLifetime_ = 3600;
  int64_t refreshLifetime_ = int64_t{30} * 24 * 3600;
};

// HS256 JWTs signed with a key the service draws at start.
class JWTSigner {
 public:
  JWTSigner();
  // The payload should carry "email" and an "exp" in seconds since the epoch.
  std::string Sign(const nlohmann::json& payload) const;
  // The payload of a token this service signed and that has not expired.
  std::optional<nlohmann::json> Verify(const std::string& token) const;

 private:
  std::string key_;
};

std::string RandomToken();

// The bearer value of the Authorization header, or "".
std::string BearerOf(const httplib::Request& req);

// The service's error body: {"error": {"code": ..., "message": ...}}.
void SetErrorResponse(httplib::Response& res, int status, const std::string& message);

// The e-mail address behind the request's access token; otherwise the
// response becomes a 401 and nothing comes back.
std::optional<std::string> RequireAccessToken(TokenStore& tokens, const httplib::Request& req, httplib::Response& res);

}  // namespace updatesvc
