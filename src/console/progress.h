// One progress line on standard error. On a terminal it is redrawn in place,
// at most about ten times a second; anywhere else (a log file, a pipe) each
// text is written once as a line of its own, so logs stay readable.
#pragma once

#include <chrono>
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
  // tenth of a second ago: the text then waits for the next one.
  void Show(std::string_view text);
  // The last text, drawn whatever the time and left standing; nothing is
  // drawn afterwards. Without a line break of its own, the cursor stays at
  // its end.
  void Finish(std::string_view text);
  // Stops all drawing at once, from any thread (an interrupt's clean-up). A
  // line on the terminal is always drawn whole with its line break, so what
  // is written next starts on a line of its own.
  void Halt();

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
};

}  // namespace console
