/*
 * Starts a child with posix_spawnp and collects its exit status with waitpid. A start failure
 * travels inside the StartedProcess, so WaitProcess can take the result unchecked and hand the
 * error on. RunProcess is simply the two calls in sequence.
 */
#include "fs/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs {

namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    // Only an initialised object may be destroyed.
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool Ok() const { return ok_; }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

StartedProcess StartProcess(const std::vector<std::string>& arguments, int stdoutFd) {
  StartedProcess child;
  if (arguments.empty()) {
    child.Error = console::Error{"no program to run"};
    return child;
  }
  child.Program = arguments.front();
  SpawnActions actions;
  // The spawn calls return their error number instead of setting errno, so rc carries the first
  // failure past the remaining steps.
  int rc = actions.Ok() ? 0 : ENOMEM;
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = stdoutFd >= 0 ? ::posix_spawn_file_actions_adddup2(actions.Get(), stdoutFd, 1)
                       : ::posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
  }
  // Actions run in order in the child: with stdoutFd 2, descriptor 1 has already copied the
  // caller's standard error before this replaces it.
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0);
  if (rc != 0) {
    child.Error = console::SystemError("start", child.Program, rc);
    return child;
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers borrow from `arguments`, which outlives the spawn call.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  rc = ::posix_spawnp(&child.Pid, child.Program.c_str(), actions.Get(), nullptr, argv.data(), environ);
  if (rc != 0) {
    child.Pid = -1;
    child.Error = console::SystemError("start", child.Program, rc);
  }
  return child;
}

ProcessResult WaitProcess(const StartedProcess& child) {
  ProcessResult result;
  // Checked first because Pid is -1 here, and waitpid(-1) would reap any child.
  if (child.Error) {
    result.Error = child.Error;
    return result;
  }
  int status = 0;
  while (::waitpid(child.Pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.Error = console::SystemError("wait for", child.Program, errno);
      return result;
    }
  }
  // Without WUNTRACED, waitpid reports only ended children, so the other case is a signal.
  if (WIFEXITED(status)) {
    result.Status = WEXITSTATUS(status);
  } else {
    result.Error = console::Error{child.Program + " ended by signal " + std::to_string(WTERMSIG(status))};
  }
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& arguments, int stdoutFd) {
  return WaitProcess(StartProcess(arguments, stdoutFd));
}

}  // namespace fs
