// The JWT handed out with an update listing: its payload names the user.
#include "service/jwt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::JWTPayload payload;
  payload.Email = "unchanged";
  const auto err = service::ReadJWT(std::string(reinterpret_cast<const char*>(data), size), payload);
  // A payload that did not decode carries its reason, and the record is untouched.
  if (err && ((!err->Malformed && !err->Reason) || payload.Email != "unchanged")) std::abort();
  return 0;
}
