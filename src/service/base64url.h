// Unpadded base64url (RFC 4648, section 5, without "=").
#pragma once

#include <string>
#include <string_view>

#include "console/error.h"

namespace service {

// Decodes into `out`; any byte outside the URL-safe alphabet (padding,
// blanks and line breaks included) or an impossible length is an error.
console::MaybeError DecodeBase64URL(std::string_view text, std::string& out);

std::string EncodeBase64URL(std::string_view bytes);

}  // namespace service
