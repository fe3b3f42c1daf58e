#include "console/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "console/bytes.h"
#include "console/raw.h"
#include "console/verbose.h"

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

// The characters of UTF-8 text.
int widthOf(std::string_view text) {
  int characters = 0;
  for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  return characters;
}

// The live line drawn last; other text on standard error takes its place.
// The lock keeps a line from going while another thread makes room on it;
// a line's own drawing never takes it.
std::atomic<ProgressLine*> shownLine{nullptr};
std::mutex shownLineMutex;

}  // namespace

ProgressLine::ProgressLine()
    : ProgressLine(
          stderrIsLiveTerminal(), 0, [](std::string_view text) { WriteErrRaw(text); }, Clock::now) {
  if (live_) columns_ = stderrColumns();
}

ProgressLine::ProgressLine(bool live, int columns, Writer writer, Now now)
    : live_(live), columns_(columns), write_(std::move(writer)), now_(std::move(now)) {}

ProgressLine::~ProgressLine() {
  std::lock_guard lock(shownLineMutex);
  ProgressLine* self = this;
  shownLine.compare_exchange_strong(self, nullptr);
}

void ProgressLine::paint(std::string_view text, bool lineBreak) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  if (drawn_) out += replacePrevious;
  if (!drawn_ && textColumn_ >= 0) out += '\n';
  out += fitted(text, columns_);
  if (lineBreak) out += '\n';
  write_(out);  // one write, so an interrupt's message never tears it
  drawn_ = true;
  lastPaint_ = now_();
  if (lineBreak) shownLine.store(this);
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

void ProgressLine::AfterText(std::string_view lineSoFar) {
  std::lock_guard lock(mutex_);
  if (const size_t lastBreak = lineSoFar.rfind('\n'); lastBreak != std::string_view::npos) {
    lineSoFar.remove_prefix(lastBreak + 1);
  }
  textColumn_ = widthOf(lineSoFar);
  if (columns_ > 0) textColumn_ %= columns_;
}

void ProgressLine::Clear() {
  std::lock_guard lock(mutex_);
  if (halted_) return;
  halted_ = true;
  if (!live_ || !drawn_) return;
  std::string out(replacePrevious);
  // Back up to the end of the text the first state was drawn below.
  if (textColumn_ >= 0) out += fmt::format("\x1b[1A\x1b[{}G", textColumn_ + 1);
  write_(out);
  drawn_ = false;
}

void ProgressLine::MakeRoom() {
  std::lock_guard lock(mutex_);
  if (halted_ || !live_ || !drawn_) return;
  write_(replacePrevious);
  drawn_ = false;
  // The text takes the line the state stood on, below the text the state
  // was drawn after.
  textColumn_ = -1;
}

void MakeRoomForText() {
  std::lock_guard lock(shownLineMutex);
  if (ProgressLine* line = shownLine.load()) line->MakeRoom();
}

StepProgress::StepProgress(std::string label, Unit unit, std::string_view lineSoFar)
    : StepProgress(std::move(label), unit, VerboseModeEnabled() ? nullptr : std::make_unique<ProgressLine>(),
                   lineSoFar) {}

StepProgress::StepProgress(std::string label, Unit unit, std::unique_ptr<ProgressLine> line, std::string_view lineSoFar)
    : label_(std::move(label)), unit_(unit), line_(std::move(line)) {
  if (line_ && !line_->Live()) line_.reset();
  if (line_ && !lineSoFar.empty()) line_->AfterText(lineSoFar);
}

StepProgress::~StepProgress() { End(); }

ProgressHook StepProgress::Hook() {
  if (!line_) return nullptr;
  return [this](int64_t done, int64_t total) { Show(done, total); };
}

void StepProgress::Show(int64_t done, int64_t total) {
  if (!line_) return;
  // A file that grew since it was counted never shows more than the whole.
  done = std::min(done, total);
  switch (unit_) {
    case Unit::Bytes:
      line_->Show(
          fmt::format("{} [{}/{}]\n", label_, ConvertBytesToReadableFormat(done), ConvertBytesToReadableFormat(total)));
      break;
    case Unit::Files:
      line_->Show(fmt::format("{} [{}/{} files]\n", label_, done, total));
      break;
    case Unit::Count:
      line_->Show(fmt::format("{} [{}/{}]\n", label_, done, total));
      break;
  }
}

void StepProgress::ShowLabel() {
  if (line_) line_->Show(label_ + "\n");
}

void StepProgress::End() {
  if (line_) line_->Clear();
}

}  // namespace console
