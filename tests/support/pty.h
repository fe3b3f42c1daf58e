// Running a program with a pseudo-terminal as its standard input, as a user
// at a terminal would, while standard output and error are captured apart.
#pragma once

#include <string>
#include <vector>

#include "support/run.h"

namespace support {

// "\x04" at the start of a line is end of input at the terminal.
inline constexpr const char* TerminalEOF = "\x04";

// The typed text is queued on the terminal before the program reads it;
// the terminal is the program's controlling terminal.
Result RunOnTerminal(const std::string& path, const std::vector<std::string>& args, const RunOptions& options,
                     const std::string& typed);

// Typing in turns: each step waits until the program's standard error holds
// `WaitFor` (empty: at once), then types `Typed`.
struct TerminalStep {
  std::string WaitFor;
  std::string Typed;
  // Also wait for the program to switch the terminal's echo off, for at
  // most five seconds (then type anyway, so a missing switch shows).
  bool EchoOff = false;
};

// As RunOnTerminal; `echoed` receives everything the terminal showed, which
// holds typed text only while echo is on.
Result RunOnTerminalInTurns(const std::string& path, const std::vector<std::string>& args, const RunOptions& options,
                            const std::vector<TerminalStep>& steps, std::string& echoed);

// Nothing typed, but standard error is the terminal too, as when a user
// watches a run: Err holds every byte the terminal showed (it is raw, so no
// line break is translated), and the terminal is 80 columns wide.
Result RunWithErrorsOnTerminal(const std::string& path, const std::vector<std::string>& args,
                               const RunOptions& options);

}  // namespace support
