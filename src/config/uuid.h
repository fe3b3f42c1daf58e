#pragma once

#include <string>
#include <string_view>

namespace config {

// A random (version 4) UUID in canonical lower-case form, from OpenSSL's
// cryptographically strong generator; ends the process if that fails.
std::string NewUUID();

// Whether the text is a UUID in its canonical text form (8-4-4-4-12
// hexadecimal digits), as config.yaml must hold one: it names a folder.
bool IsUUID(std::string_view text);

}  // namespace config
