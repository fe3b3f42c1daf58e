// Reading the payload of a JWT that the service hands out with a listing.
// Only the payload is read: the e-mail address serves for display.
#pragma once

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

}  // namespace service
