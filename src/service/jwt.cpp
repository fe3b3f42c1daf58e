#include "service/jwt.h"

#include "console/exits.h"
#include "service/base64url.h"

namespace service {

namespace {
constexpr const char* invalidJWTMsg = "invalid JWT string to process";
}

void from_json(const Json& j, JWTPayload& out) { Member(j, "email", out.Email); }

JWTPayload DeserializeJWT(const std::string& jwt) {
  const size_t first = jwt.find('.');
  const size_t second = first == std::string::npos ? first : jwt.find('.', first + 1);
  if (second == std::string::npos || jwt.find('.', second + 1) != std::string::npos) {
    console::HandleErrorAndExit(invalidJWTMsg);
  }
  std::string payload;
  if (auto err = DecodeBase64URL(std::string_view(jwt).substr(first + 1, second - first - 1), payload)) {
    console::HandleErrorAndExit(invalidJWTMsg, err);
  }
  JWTPayload record;
  if (auto err = DecodeJSON(payload, [&](const Json& j) { from_json(j, record); })) failedToProcess(*err);
  return record;
}

}  // namespace service
