/*
 * Draws one status line, either repainted in place on a terminal or written as separate lines
 * elsewhere. On a terminal, Show stores the newest text and paints it or holds it back; Tick and
 * Finish paint what was held. One mutex covers the changing state, since Halt may come from
 * another thread, and once halted_ is set the other calls draw nothing.
 */
#include "console/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "console/output.h"

namespace console {

namespace {

bool stderrIsLiveTerminal() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still counts as live.
  return term == nullptr || std::string_view(term) != "dumb";
}

int stderrColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// At most `columns` - 1 characters, so the line never wraps and the next
// repaint's "one line up" lands on it; cut between UTF-8 characters.
std::string_view fitted(std::string_view text, int columns) {
  // An unknown width (0) leaves the text uncut; 80 columns leave room for 79 characters.
  if (columns <= 1) return text;
  const size_t room = static_cast<size_t>(columns - 1);
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) == 0x80) continue;  // continuation byte
    if (characters == room) return text.substr(0, i);
    ++characters;
  }
  return text;
}

// Cursor to the start of the line above, then clear that line.
constexpr std::string_view replacePrevious = "\x1b[1A\r\x1b[2K";

}  // namespace

ProgressLine::ProgressLine()
    : ProgressLine(
          stderrIsLiveTerminal(), 0, [](std::string_view text) { WriteErrRaw(text); }, Clock::now) {
  if (live_) columns_ = stderrColumns();
}

ProgressLine::ProgressLine(bool live, int columns, Writer writer, Now now)
    : live_(live), columns_(columns), write_(std::move(writer)), now_(std::move(now)) {}

void ProgressLine::paint(std::string_view text, bool lineBreak) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  // Moving up one line is right only if the last paint ended with a break; just Finish may leave
  // it out, as nothing is painted after it.
  if (drawn_) out += replacePrevious;
  out += fitted(text, columns_);
  if (lineBreak) out += '\n';
  write_(out);  // one write, so an interrupt's message never tears it
  drawn_ = true;
  lastPaint_ = now_();
}

void ProgressLine::Show(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (halted_) return;
  if (!live_) {
    write_(text);
    return;
  }
  latest_ = text;
  heldBack_ = true;
  // The first state is painted at once, since drawn_ is still false.
  if (drawn_ && now_() - lastPaint_ < RepaintInterval) return;
  paint(latest_, true);
  heldBack_ = false;
}

void ProgressLine::Show(std::string_view text, int64_t done, int64_t total, int64_t least) {
  {
    std::lock_guard lock(mutex_);
    if (halted_) return;
    if (!live_) {
      // The tenth is rounded up: a total of 95 gives (95 + 9) / 10 = 10. A total of 0 or less
      // takes the fixed step.
      const int64_t step = std::max(least, total > 0 ? (total + 9) / 10 : UnknownTotalStep);
      if (done - written_ < step) return;
      written_ = done;
      write_(text);
      return;
    }
  }
  // Called after the lock is released, because the other Show takes the same mutex, which is not
  // recursive.
  Show(text);
}

void ProgressLine::Tick() {
  std::lock_guard lock(mutex_);
  if (halted_ || !heldBack_ || now_() - lastPaint_ < RepaintInterval) return;
  paint(latest_, true);
  heldBack_ = false;
}

void ProgressLine::Finish(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (halted_) return;
  halted_ = true;
  if (!live_) {
    write_(text);
    return;
  }
  const bool lineBreak = !text.empty() && text.back() == '\n';
  paint(latest_.empty() ? text : std::string_view(latest_), lineBreak);
}

void ProgressLine::Halt() {
  std::lock_guard lock(mutex_);
  halted_ = true;
}

}  // namespace console
