// One progress line on standard error. On a terminal it is redrawn in place,
// at most about ten times a second; anywhere else (a log file, a pipe) each
// text is written once as a line of its own, so logs stay readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace console {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;
  using Now = std::function<Clock::time_point()>;

  // Redraws in place when standard error is a terminal and TERM is not
  // "dumb".
  ProgressLine();
  // For tests: the mode, the terminal's width (0: unknown), where the text
  // goes and the clock.
  ProgressLine(bool live, int columns, Writer writer, Now now);

  // A new state of the line; the text ends with a line break. On a terminal
  // it replaces the line drawn before, unless that was drawn less than a
  // tenth of a second ago: it is then held back until Tick or Finish draws
  // it. Anywhere else it is written as a line of its own.
  void Show(std::string_view text);
  // A state of a count, `done` of `total` (UnknownTotal when not known).
  // Anywhere but on a terminal it is written only once the count has grown,
  // since the last one written, by a tenth of the total (50 MB of an unknown
  // one) and by `least` at least, so a log gets a handful of lines.
  void Show(std::string_view text, int64_t done, int64_t total, int64_t least = 1);
  // Draws a held-back state once the interval has passed; called often while
  // the work goes on, even when no new state comes (a stalled transfer).
  void Tick();
  // The end: nothing is drawn afterwards. On a terminal the latest state
  // stays, drawn whatever the time, its count kept; it ends as the text does
  // (with a line break or without, the cursor then at its end), and the text
  // itself is drawn only when no state came. Anywhere else the text is
  // written.
  void Finish(std::string_view text);
  // Stops all drawing at once, from any thread (an interrupt's clean-up). A
  // line on the terminal is always drawn whole with its line break, so what
  // is written next starts on a line of its own.
  void Halt();

  static constexpr int64_t UnknownTotal = -1;
  static constexpr int64_t UnknownTotalStep = int64_t{50} << 20;
  static constexpr Clock::duration RepaintInterval = std::chrono::milliseconds(100);

 private:
  void paint(std::string_view text, bool lineBreak);

  std::mutex mutex_;
  bool live_ = false;
  int columns_ = 0;
  Writer write_;
  Now now_;
  bool drawn_ = false;
  bool halted_ = false;
  Clock::time_point lastPaint_{};
  std::string latest_;     // the last state shown, on a terminal
  bool heldBack_ = false;  // latest_ is not on screen yet
  int64_t written_ = 0;    // the count of the last state written elsewhere
};

}  // namespace console
