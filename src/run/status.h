// `update --status`: the installation's state as the tool's files tell it,
// read without a request, a lock or a file written.
#pragma once

#include <string>

namespace run {

// Prints the state on standard output and ends the process with status 0.
// Before the tool ever ran on the product (no config.yaml), says so.
[[noreturn]] void ShowStatus(bool configExists, const std::string& productRoot);

}  // namespace run
