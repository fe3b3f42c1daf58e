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
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool Ok() const { return ok_; }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& arguments, int stdoutFd) {
  ProcessResult result;
  if (arguments.empty()) {
    result.Error = console::Error{"no program to run"};
    return result;
  }
  const std::string& program = arguments.front();
  SpawnActions actions;
  int rc = actions.Ok() ? 0 : ENOMEM;
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = stdoutFd >= 0 ? ::posix_spawn_file_actions_adddup2(actions.Get(), stdoutFd, 1)
                       : ::posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0);
  if (rc != 0) {
    result.Error = console::SystemError("start", program, rc);
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, program.c_str(), actions.Get(), nullptr, argv.data(), environ);
  if (rc != 0) {
    result.Error = console::SystemError("start", program, rc);
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.Error = console::SystemError("wait for", program, errno);
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.Status = WEXITSTATUS(status);
  } else {
    result.Error = console::Error{program + " ended by signal " + std::to_string(WTERMSIG(status))};
  }
  return result;
}

}  // namespace fs
