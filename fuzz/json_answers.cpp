// The JSON bodies of the update service's answers, read into every record
// the tool decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "product/details.h"
#include "service/decode.h"
#include "service/endpoints.h"
#include "service/jwt.h"
#include "service/token.h"
#include "updates/listing.h"

namespace {

// The result is dropped because a rejected body is a normal outcome; only a crash, sanitizer
// report or escaping exception counts. The unqualified from_json is looked up through its
// arguments' namespaces, so one template serves records from several.
template <class Record>
void decodeAs(std::string_view body) {
  Record record{};
  (void)service::DecodeJSON(body, [&](const service::Json& j) { from_json(j, record); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Every record type gets the same bytes, so a body shaped for one also tests the others against
  // missing or mistyped fields.
  decodeAs<service::ErrorResponse>(body);
  decodeAs<service::TokenResponse>(body);
  decodeAs<service::TokenErrResp>(body);
  decodeAs<service::DefaultChannel>(body);
  decodeAs<service::InPlaceVersionInfo>(body);
  decodeAs<service::JWTPayload>(body);
  decodeAs<product::ProductInfo>(body);
  decodeAs<updates::CheckUpdateResponse>(body);
  decodeAs<updates::UpdatesResponse>(body);
  return 0;
}
