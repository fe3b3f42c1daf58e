/*
 * Cuts a JWT at its two dots, decodes the middle part from base64url and then from JSON, and gives
 * the e-mail address in a record; ReadJWT hands failures back and DeserializeJWT ends the process
 * on them.
 */
#include "service/jwt.h"

#include <utility>

#include "console/exits.h"
#include "service/base64url.h"

namespace service {

namespace {
constexpr const char* invalidJWTMsg = "invalid JWT string to process";
}

void from_json(const Json& j, JWTPayload& out) { Member(j, "email", out.Email); }

std::optional<JWTError> ReadJWT(const std::string& jwt, JWTPayload& out) {
  const size_t first = jwt.find('.');
  const size_t second = first == std::string::npos ? first : jwt.find('.', first + 1);
  if (second == std::string::npos || jwt.find('.', second + 1) != std::string::npos) {
    return JWTError{.Malformed = true};
  }
  std::string payload;
  // In "a.b.c" the dots are at 1 and 3, so the payload starts at 2 and is 1 long.
  if (auto err = DecodeBase64URL(std::string_view(jwt).substr(first + 1, second - first - 1), payload)) {
    return JWTError{.Malformed = true, .Reason = err};
  }
  JWTPayload record;
  if (auto err = DecodeJSON(payload, [&](const Json& j) { from_json(j, record); })) {
    return JWTError{.Malformed = false, .Reason = err};
  }
  out = std::move(record);
  return std::nullopt;
}

JWTPayload DeserializeJWT(const std::string& jwt) {
  JWTPayload record;
  if (auto err = ReadJWT(jwt, record)) {
    if (err->Malformed) console::HandleErrorAndExit(invalidJWTMsg, err->Reason);
    // ReadJWT sets a Reason with each failure that is not Malformed, so it can be dereferenced
    // here.
    failedToProcess(*err->Reason);
  }
  return record;
}

}  // namespace service
