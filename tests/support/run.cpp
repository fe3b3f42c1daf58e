#include "support/run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace support {

namespace {

int captureFile() {
  FILE* f = std::tmpfile();
  if (f == nullptr) throw std::runtime_error("tmpfile failed");
  return ::dup(::fileno(f));  // the FILE* itself is leaked on purpose: tiny
}

std::string readBack(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

int statusOf(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

template <class Child>
Result runForked(const std::string& input, Child child) {
  int out = captureFile();
  int err = captureFile();
  int in = captureFile();
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot prepare standard input");
  }
  ::lseek(in, 0, SEEK_SET);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    child();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(in);
  Result r;
  r.Status = statusOf(pid);
  r.Out = readBack(out);
  r.Err = readBack(err);
  return r;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "{status " << r.Status << ", out \"" << r.Out << "\", err \"" << r.Err << "\"}";
}

Result RunInChild(const std::function<void()>& body) {
  return runForked("", [&] { body(); });
}

Result RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> envText;
  for (const auto& [key, value] : options.Env) envText.push_back(key + "=" + value);
  return runForked(options.Stdin, [&] {
    if (!options.Cwd.empty() && ::chdir(options.Cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  });
}

}  // namespace support
