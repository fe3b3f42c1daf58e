// Reading the payload of a JWT that the service hands out with a listing.
// Only the payload is read: the e-mail address serves for display.
#pragma once

#include <optional>
#include <string>

#include "service/decode.h"

namespace service {

struct JWTPayload {
  std::string Email;
};

void from_json(const Json& j, JWTPayload& out);

// Ends the process when the text is not three dot-separated parts, the
// payload is not unpadded base64url, or not a JSON object.
JWTPayload DeserializeJWT(const std::string& jwt);

// Why a JWT could not be read: the text is no JWT (three parts, the payload
// unpadded base64url), with the decoder's reason when it got that far; or the
// payload is not a JSON object of the record's shape, with the reason.
struct JWTError {
  bool Malformed = false;
  console::MaybeError Reason = std::nullopt;
};

// DeserializeJWT's reading, handing the failure back; out is set only on
// success.
std::optional<JWTError> ReadJWT(const std::string& jwt, JWTPayload& out);

}  // namespace service
