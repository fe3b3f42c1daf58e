#include "console/prompt.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "console/interrupts.h"
#include "console/output.h"

namespace console {

namespace {

const Error endOfInput{"end of input"};

// Reads one byte; 1 on success, 0 at end of input, -1 with errno set.
int readByte(char& c) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

// The UTF-8 forms of the Unicode white-space characters beyond ASCII.
constexpr std::string_view wideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The length of the white-space character at the front (or back) of the text, 0 when none.
size_t spaceAt(std::string_view text, bool atBack) {
  if (text.empty()) return 0;
  const char edge = atBack ? text.back() : text.front();
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  for (std::string_view space : wideSpaces) {
    if (atBack ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// Ctrl-\ quits at once, as it always does; the terminal gets its echo back
// first. The handler may only touch the saved settings, written before it
// is installed.
termios settingsToRestore{};

extern "C" void onQuitAtPrompt(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &settingsToRestore);
  // The handler was reset on entry: once it returns, the signal that is
  // pending now has its ordinary effect.
  ::raise(signal);
}

// Installs the handler for the prompt's time; a quit signal that was
// ignored stays ignored.
class QuitGuard {
 public:
  explicit QuitGuard(const termios& saved) {
    if (::sigaction(SIGQUIT, nullptr, &old_) != 0 || old_.sa_handler == SIG_IGN) return;
    settingsToRestore = saved;
    struct sigaction action {};
    action.sa_handler = onQuitAtPrompt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    installed_ = ::sigaction(SIGQUIT, &action, nullptr) == 0;
  }
  QuitGuard(const QuitGuard&) = delete;
  QuitGuard& operator=(const QuitGuard&) = delete;
  ~QuitGuard() {
    if (installed_) ::sigaction(SIGQUIT, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

}  // namespace

namespace {

// Set once, before the mode runs, and only read afterwards.
bool promptsForbidden = false;

}  // namespace

void ForbidPrompts() { promptsForbidden = true; }

bool PromptsForbidden() { return promptsForbidden; }

MaybeError ReadLine(std::string& line) {
  line.clear();
  char c = 0;
  for (;;) {
    const int n = readByte(c);
    if (n < 0) return SystemError("read", "standard input", errno);
    if (n == 0) return endOfInput;
    if (c == '\n') return std::nullopt;
    line += c;
  }
}

MaybeError ReadPassword(std::string& password, std::string_view prompt) {
  password.clear();
  // Asked all the same when there is no terminal to read from.
  auto failed = [prompt](int errnum) {
    if (!prompt.empty()) WriteErr(prompt);
    return SystemError("read password from", "standard input", errnum);
  };
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return failed(errno);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  // TCSANOW: what the user typed ahead stays in the queue.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return failed(errno);
  auto restore = [saved] { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved); };
  // Ctrl-C or Ctrl-\ at the prompt must not leave the terminal without echo.
  auto guard = HandleInterrupts(restore);
  QuitGuard quitGuard(saved);
  if (!prompt.empty()) WriteErr(prompt);

  MaybeError result;
  char c = 0;
  for (;;) {
    const int n = readByte(c);
    if (n < 0) {
      result = SystemError("read password from", "standard input", errno);
      break;
    }
    if (n == 0) {
      if (password.empty()) result = endOfInput;
      break;
    }
    if (c == '\n') break;
    if (c != '\r') password += c;
  }
  guard->End();
  restore();
  if (result) password.clear();
  return result;
}

MaybeError ReadSecretLine(std::string& secret, size_t limit) {
  secret.clear();
  char c = 0;
  MaybeError result;
  for (;;) {
    const int n = readByte(c);
    if (n < 0) {
      result = SystemError("read", "standard input", errno);
      break;
    }
    if (n == 0 || c == '\n') break;
    if (secret.size() == limit) {
      result = Error{fmt::format("the line is longer than {} bytes", limit)};
      break;
    }
    secret += c;
  }
  if (!result && !secret.empty() && secret.back() == '\r') secret.pop_back();
  if (!result && secret.empty()) result = Error{"the line is empty"};
  if (result) secret.clear();
  return result;
}

std::string TrimWhiteSpace(const std::string& text) {
  std::string_view rest = text;
  while (size_t n = spaceAt(rest, false)) rest.remove_prefix(n);
  while (size_t n = spaceAt(rest, true)) rest.remove_suffix(n);
  return std::string(rest);
}

}  // namespace console
