/*
 * Runs a program in a child whose controlling terminal is a new pseudo-terminal, while the parent
 * holds the master side and plays the user. One loop types each step when its turn comes, checks
 * whether the child has ended and drains what the terminal shows. Standard output goes to a
 * capture file, and so does standard error unless the terminal takes it. The public functions
 * differ only in their steps and in where standard error goes.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace support {

namespace {

// Everything written to the capture file so far, leaving its offset alone.
std::string peek(int fd) {
  // The child writes through a descriptor that shares this file's offset, so moving it would
  // misplace the child's next output. pread takes its position from the length read so far
  // instead.
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Result runOnTerminal(const std::string& path, const std::vector<std::string>& args, const RunOptions& options,
                     const std::vector<TerminalStep>& steps, std::string& echoed, bool errorsToTerminal) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  if (errorsToTerminal) {
    // Raw, so the bytes shown are the bytes written; 80 columns, as a
    // common terminal.
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ::ioctl(slave, TIOCSWINSZ, &size);
  }
  const int out = CaptureFile();
  const int err = CaptureFile();

  // Built before the fork, so the child does not have to allocate its argument lists.
  ProgramImage image(path, args, options);

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // setsid comes first because only a session leader without a terminal can take one as its
  // controlling terminal.
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(out, 1);
    ::dup2(errorsToTerminal ? slave : err, 2);
    ::close(master);
    // If the slave already had number 0, 1 or 2, closing it would take away a standard stream.
    if (slave > 2) ::close(slave);
    image.Exec();
  }
  ::close(slave);

  // Types the steps as their turns come and keeps what the terminal shows,
  // so the program never blocks on a full terminal.
  size_t next = 0;
  int raw = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool shown = false;  // the awaited text has appeared, at shownAt
  std::chrono::steady_clock::time_point shownAt{};
  // Tells whether a step may be typed now. The five seconds for echo to go off count from the
  // moment the awaited text was first found, not from the start of the run.
  auto turnCame = [&](const TerminalStep& step) {
    if (!step.WaitFor.empty() && peek(err).find(step.WaitFor) == std::string::npos) return false;
    if (!step.EchoOff) return true;
    if (!shown) {
      shown = true;
      shownAt = std::chrono::steady_clock::now();
    }
    termios mode{};
    // On Linux the master side reports the terminal's settings.
    if (::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) == 0) return true;
    return std::chrono::steady_clock::now() - shownAt > std::chrono::seconds(5);
  };
  for (;;) {
    while (next < steps.size() && turnCame(steps[next])) {
      // The next step needs its own five seconds, so the mark is cleared.
      shown = false;
      const std::string& typed = steps[next++].Typed;
      if (!typed.empty() && ::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
        throw std::runtime_error("cannot type on the terminal");
      }
    }
    // Checked without blocking, because the loop must go on typing and draining while the child
    // runs.
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      break;
    }
    pollfd p{master, POLLIN, 0};
    // The 20 ms wait paces the loop: without output, the steps, the child and the deadline are
    // looked at about fifty times a second.
    if (::poll(&p, 1, 20) > 0) {
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) echoed.append(buf, static_cast<size_t>(n));
    }
  }
  // What the program wrote just before it ended is still in the terminal.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    char buf[4096];
    // The child has ended, so a zero wait is enough: whatever it wrote is already there.
    if (::poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<size_t>(n));
  }
  ::close(master);

  Result r;
  // A child killed at the deadline gives 128 + 9 = 137.
  r.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : (WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1);
  r.Out = ReadCapture(out);
  r.Err = ReadCapture(err);
  // The capture file stayed empty, as descriptor 2 was the terminal.
  if (errorsToTerminal) r.Err = echoed;
  return r;
}

}  // namespace

Result RunOnTerminalInTurns(const std::string& path, const std::vector<std::string>& args, const RunOptions& options,
                            const std::vector<TerminalStep>& steps, std::string& echoed) {
  return runOnTerminal(path, args, options, steps, echoed, false);
}

Result RunWithErrorsOnTerminal(const std::string& path, const std::vector<std::string>& args,
                               const RunOptions& options) {
  std::string shown;
  return runOnTerminal(path, args, options, {}, shown, true);
}

Result RunOnTerminal(const std::string& path, const std::vector<std::string>& args, const RunOptions& options,
                     const std::string& typed) {
  std::string echoed;
  // A single step with no text to wait for is typed on the first pass of the loop.
  return RunOnTerminalInTurns(path, args, options, {{"", typed}}, echoed);
}

}  // namespace support
