// Running a host program as a child process and waiting for it. The program
// gets an argument vector, never a command line, so no path it is given can
// turn into anything but one argument.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "console/error.h"

namespace fs {

struct ProcessResult {
  // The exit status, when the program ran and exited.
  int Status = -1;
  // Set when the program could not be started or was ended by a signal.
  console::MaybeError Error;
};

// Looks the program (arguments[0]) up on PATH. Standard input and standard
// error are the null device; standard output goes to `stdoutFd`, or to the
// null device when it is negative.
ProcessResult RunProcess(const std::vector<std::string>& arguments, int stdoutFd = -1);

// A child started by StartProcess and not yet waited for.
struct StartedProcess {
  pid_t Pid = -1;
  std::string Program;
  // Set when the program could not be started.
  console::MaybeError Error;
};

// RunProcess in two halves, so that the caller can go on while the child
// runs. Every started child must be waited for once.
StartedProcess StartProcess(const std::vector<std::string>& arguments, int stdoutFd = -1);
ProcessResult WaitProcess(const StartedProcess& child);

}  // namespace fs
