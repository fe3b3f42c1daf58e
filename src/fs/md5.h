#pragma once

#include <string>

#include "console/error.h"

namespace fs {

// The MD5 digest of the file as 32 lower-case hexadecimal digits. A file
// that cannot be opened or read ends the process.
std::string CalculateMD5(const std::string& path);

// Compares the file's digest with an expected one, in any letter case.
bool IsMD5Equal(const std::string& path, const std::string& expected);

// Ends the process with the message of a file whose digest cannot be taken.
[[noreturn]] void DigestFailed(const std::string& path, const console::Error& err);

}  // namespace fs
