/*
 * Issues and checks two kinds of token. TokenStore keeps random access and refresh tokens in maps
 * behind one mutex, so they can be looked up and spent; JWTSigner stores nothing and recognises
 * its tokens by their HMAC. A request's access token goes from BearerOf through EmailOf in
 * RequireAccessToken, which either yields the e-mail address or fills in the 401.
 */
#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "service/base64url.h"

namespace updatesvc {

namespace {

std::string randomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return bytes;
}

std::string hmacSHA256(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Wall-clock time, because "exp" counts from the epoch; TokenStore uses the steady clock, which
// clock changes do not move.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string RandomToken() { return service::EncodeBase64URL(randomBytes(32)); }

// Applies to tokens issued from now on, as each entry stores its own expiry.
void TokenStore::SetLifetimes(int64_t accessSeconds, int64_t refreshSeconds) {
  std::lock_guard lock(mutex_);
  accessLifetime_ = accessSeconds;
  refreshLifetime_ = refreshSeconds;
}

TokenStore::Grant TokenStore::Issue(const std::string& email) {
  std::lock_guard lock(mutex_);
  Grant g{RandomToken(), RandomToken(), accessLifetime_};
  const auto now = Clock::now();
  access_[g.AccessToken] = Entry{email, now + std::chrono::seconds(accessLifetime_)};
  refresh_[g.RefreshToken] = Entry{email, now + std::chrono::seconds(refreshLifetime_)};
  return g;
}

std::optional<TokenStore::Grant> TokenStore::Refresh(const std::string& refreshToken) {
  std::string email;
  {
    // The lock must end with this block: Issue takes the same mutex, which is not recursive.
    std::lock_guard lock(mutex_);
    auto it = refresh_.find(refreshToken);
    if (it == refresh_.end()) return std::nullopt;
    const bool expired = Clock::now() >= it->second.Expiry;
    email = it->second.Email;
    // Erased before the expiry is acted on, so a token is gone after one attempt, and of two
    // simultaneous calls only one finds it.
    refresh_.erase(it);
    if (expired) return std::nullopt;
  }
  return Issue(email);
}

std::optional<std::string> TokenStore::EmailOf(const std::string& accessToken) {
  std::lock_guard lock(mutex_);
  auto it = access_.find(accessToken);
  if (it == access_.end()) return std::nullopt;
  if (Clock::now() >= it->second.Expiry) {
    // Expired access tokens leave the map only when somebody presents them.
    access_.erase(it);
    return std::nullopt;
  }
  return it->second.Email;
}

// Each signer draws its own key, so tokens do not verify with another signer or after a restart.
JWTSigner::JWTSigner() : key_(randomBytes(32)) {}

std::string JWTSigner::Sign(const nlohmann::json& payload) const {
  const std::string head = service::EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})");
  const std::string body = service::EncodeBase64URL(payload.dump());
  const std::string signingInput = head + "." + body;
  return signingInput + "." + service::EncodeBase64URL(hmacSHA256(key_, signingInput));
}

std::optional<nlohmann::json> JWTSigner::Verify(const std::string& token) const {
  const size_t a = token.find('.');
  const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return std::nullopt;
  std::string header, payload, signature;
  if (service::DecodeBase64URL(token.substr(0, a), header) ||
      service::DecodeBase64URL(token.substr(a + 1, b - a - 1), payload) ||
      service::DecodeBase64URL(token.substr(b + 1), signature)) {
    return std::nullopt;
  }
  const std::string expected = hmacSHA256(key_, std::string_view(token).substr(0, b));
  // CRYPTO_memcmp needs equal lengths, and its running time does not depend on where the bytes
  // differ.
  if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  // With exceptions off, bad JSON gives a discarded value, which the is_object checks below turn
  // away.
  const auto claims = nlohmann::json::parse(payload, nullptr, false);
  const auto alg = nlohmann::json::parse(header, nullptr, false);
  if (!claims.is_object() || !alg.is_object() || alg.value("alg", "") != "HS256") return std::nullopt;
  // A token without "exp" does not expire; one whose "exp" equals the current second already has.
  if (claims.contains("exp") && (!claims["exp"].is_number_integer() || claims["exp"].get<int64_t>() <= nowSeconds())) {
    return std::nullopt;
  }
  return claims;
}

std::string BearerOf(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  // "Bearer " with nothing after it counts as no token, and the prefix is case-sensitive.
  if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0) return "";
  return value.substr(prefix.size());
}

void SetErrorResponse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", {{"code", status}, {"message", message}}}}.dump(), "application/json");
}

std::optional<std::string> RequireAccessToken(TokenStore& tokens, const httplib::Request& req, httplib::Response& res) {
  const std::string bearer = BearerOf(req);
  std::optional<std::string> email = bearer.empty() ? std::nullopt : tokens.EmailOf(bearer);
  if (!email) {
    res.set_header("WWW-Authenticate", "Bearer");
    SetErrorResponse(res, 401, "a valid access token is required");
  }
  return email;
}

}  // namespace updatesvc
