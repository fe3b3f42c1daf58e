#include "support/run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "console/output.h"

namespace support {

void SayInChild(const std::string& text) {
  if (console::WriteOut(text)) ::_exit(99);
}

std::string StandardErrorOf(const std::function<void()>& body) {
  const int capture = CaptureFile();
  const int saved = ::dup(STDERR_FILENO);
  if (saved < 0 || ::dup2(capture, STDERR_FILENO) < 0) throw std::runtime_error("cannot capture standard error");
  try {
    body();
  } catch (...) {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    throw;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return ReadCapture(capture);
}

namespace {

// The exit status, or 128 plus the signal that ended the process.
int decodedStatus(int raw) {
  // A normal exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int statusOf(pid_t pid) {
  int raw = 0;
  // A wait interrupted by a signal is tried again.
  while (::waitpid(pid, &raw, 0) < 0) {
  }
  return decodedStatus(raw);
}

// As statusOf, but a child still running at the time-out is killed first.
int statusWithin(pid_t pid, std::chrono::milliseconds timeout) {
  // Zero means no limit, so this can block for as long as the child runs.
  if (timeout.count() == 0) return statusOf(pid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      // The killed child must still be waited for, or it would stay a zombie. If it ended by
      // itself just before the kill, its own status is returned.
      return statusOf(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return decodedStatus(raw);
}

// A child whose streams are captured, started and not yet waited for.
struct Started {
  // The two descriptors are open until finish reads and closes them, so each Started is finished
  // once.
  pid_t Pid = -1;
  int Out = -1;
  int Err = -1;
};

template <class Child>
Started startForked(const std::string& input, Child child) {
  Started started;
  started.Out = CaptureFile();
  started.Err = CaptureFile();
  // The whole input is written before the fork and then rewound, since the child shares the offset
  // and would otherwise start reading at the end.
  int in = CaptureFile();
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot prepare standard input");
  }
  ::lseek(in, 0, SEEK_SET);
  // Text still buffered here would be copied into the child and show up in its captured output
  // when the child flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  started.Pid = ::fork();
  if (started.Pid < 0) throw std::runtime_error("fork failed");
  if (started.Pid == 0) {
    ::dup2(in, 0);
    ::dup2(started.Out, 1);
    ::dup2(started.Err, 2);
    child();
    // _exit does not flush stdio, so text the function printed would be lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(in);
  return started;
}

Result finish(const Started& started, std::chrono::milliseconds timeout = {}) {
  Result r;
  // The wait comes first, so that the files are read only when the child has written everything.
  r.Status = statusWithin(started.Pid, timeout);
  r.Out = ReadCapture(started.Out);
  r.Err = ReadCapture(started.Err);
  return r;
}

template <class Child>
Result runForked(const std::string& input, Child child, std::chrono::milliseconds timeout = {}) {
  return finish(startForked(input, child), timeout);
}

// The threads of this process, as the kernel lists them.
int threadCount() {
  int count = 0;
  // /proc/self/task has one entry for each thread, the calling one included.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace

int CaptureFile() {
  // tmpfile's file has no lasting name, so nothing is left to delete once its descriptors are
  // closed.
  FILE* f = std::tmpfile();
  if (f == nullptr) throw std::runtime_error("tmpfile failed");
  return ::dup(::fileno(f));  // the FILE* itself is leaked on purpose: tiny
}

std::string ReadCapture(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

ProgramImage::ProgramImage(const std::string& path, const std::vector<std::string>& args, const RunOptions& options)
    : cwd_(options.Cwd), fileSizeLimit_(options.FileSizeLimit), interruptAtStart_(options.InterruptAtStart) {
  texts_.push_back(path);
  texts_.insert(texts_.end(), args.begin(), args.end());
  for (const auto& [key, value] : options.Env) texts_.push_back(key + "=" + value);
  const size_t argc = 1 + args.size();
  for (size_t i = 0; i < texts_.size(); ++i) (i < argc ? argv_ : envp_).push_back(texts_[i].data());
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

namespace {

// Ends a child whose program could not be started, with one line on its
// standard error naming the call and the reason, so that a failure met only
// under load shows its cause. The child runs one thread, so strerror and
// write are safe enough here.
[[noreturn]] void failedToStart(const char* call, int status) {
  const int error = errno;
  std::string line = "support::ProgramImage: ";
  line += call;
  line += ": ";
  line += std::strerror(error);
  line += "\n";
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  static_cast<void>(written);
  ::_exit(status);
}

}  // namespace

void ProgramImage::Exec() {
  if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) failedToStart("chdir", 126);
  if (fileSizeLimit_ != 0) {
    // An ignored signal stays ignored across exec.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{fileSizeLimit_, fileSizeLimit_};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) failedToStart("setrlimit", 126);
  }
  if (interruptAtStart_) {
    // A blocked signal stays blocked, and pending, across exec.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    ::raise(SIGINT);
  }
  ::execve(argv_[0], argv_.data(), envp_.data());
  failedToStart("execve", 127);
}

std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "{status " << r.Status << ", out \"" << r.Out << "\", err \"" << r.Err << "\"}";
}

void RequireSingleThread(const std::string& caller) {
  // A joined thread can still be listed for a moment while the kernel
  // finishes its exit; a live one stays.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Counts again every millisecond for up to a second before refusing.
  for (;;) {
    const int threads = threadCount();
    if (threads == 1) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::logic_error(caller + ": refusing to fork while this process runs " + std::to_string(threads) +
                             " threads; the child could block on a lock one of them holds. Start servers in a "
                             "support::ServerProcess before forking.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result RunInChild(const std::function<void()>& body) {
  // Needed here because the body is ordinary code that may allocate or lock in the child;
  // RunProgram's child goes straight to Exec.
  RequireSingleThread("RunInChild");
  return runForked("", [&] { body(); });
}

Result RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options) {
  ProgramImage image(path, args, options);
  return runForked(
      options.Stdin, [&] { image.Exec(); }, options.Timeout);
}

std::vector<Result> RunProgramsTogether(const std::vector<ProgramRun>& runs) {
  // An image's pointers lead into its own texts_, so a copy would still point at the original.
  // Holding each by pointer keeps it in one place.
  std::vector<std::unique_ptr<ProgramImage>> images;
  for (const ProgramRun& run : runs) images.push_back(std::make_unique<ProgramImage>(run.Path, run.Args, run.Options));
  std::vector<Started> started;
  for (size_t i = 0; i < runs.size(); ++i) {
    started.push_back(startForked(runs[i].Options.Stdin, [&] { images[i]->Exec(); }));
  }
  std::vector<Result> results;
  // Each time-out starts when the wait for that program starts, so a later program also has the
  // time spent waiting for earlier ones.
  for (size_t i = 0; i < runs.size(); ++i) results.push_back(finish(started[i], runs[i].Options.Timeout));
  return results;
}

}  // namespace support
