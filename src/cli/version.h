// `update --version`.
#pragma once

#include <string>

namespace cli {

// The four --version lines.
std::string VersionText();
[[noreturn]] void ShowVersion();

}  // namespace cli
