#pragma once

#include <string>

namespace config {

// A random (version 4) UUID in canonical lower-case form, from OpenSSL's
// cryptographically strong generator; ends the process if that fails.
std::string NewUUID();

}  // namespace config
