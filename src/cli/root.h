// The `update` command: its flags, the parser, and the dispatch to the
// alternative modes or the update run.
#pragma once

#include "cli/flags.h"
#include "cli/startup.h"

namespace cli {

// Parses the process arguments and runs the command. Returns normally after
// --help and after a completed run; every failure ends the process.
void Execute(int argc, char** argv);

// The command's run function, on the flags and what start-up found.
void ExecuteApplication(const Flags& flags, const Startup& started);

}  // namespace cli
