// The five ways the tool ends a process after a failure or a finished mode.
// All of them write to standard error and never return.
#pragma once

#include <initializer_list>
#include <string_view>

#include "console/error.h"

namespace console {

// Flushes standard output and ends the process at once with the status.
// Ending with _exit keeps static destructors from running while the
// interrupt watcher or another helper thread may still be alive.
[[noreturn]] void ExitProcess(int status);

// The keyword line for the message, then each further line with a break.
[[noreturn]] void PrintErrorMessageAndExit(std::string_view message,
                                           std::initializer_list<std::string_view> lines = {});

// The messages one after the other, nothing added; status 1.
[[noreturn]] void PrintMessageAndExit(std::string_view message);
[[noreturn]] void PrintMessageAndExit(std::initializer_list<std::string_view> messages);

// As PrintMessageAndExit, with status 0.
[[noreturn]] void PrintMessageAndGracefullyExit(std::string_view message);
[[noreturn]] void PrintMessageAndGracefullyExit(std::initializer_list<std::string_view> messages);

// The keyword line, with the error's text as reason when there is one.
[[noreturn]] void HandleErrorAndExit(std::string_view message, const MaybeError& error = std::nullopt);

// The advice printed when the update service cannot be reached.
[[noreturn]] void HandleUnableToConnectErrorAndExit(const MaybeError& error = std::nullopt);

// The keyword line itself, for callers that print one without exiting.
std::string KeywordLine(std::string_view message, const MaybeError& error = std::nullopt);

}  // namespace console
