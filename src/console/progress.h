// One progress line on standard error. On a terminal it is redrawn in place,
// at most about ten times a second; anywhere else (a log file, a pipe) each
// text is written once as a line of its own, so logs stay readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  ~ProgressLine();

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
  // The cursor stands after this text on its line: the first state is
  // drawn on the next line, and Clear brings the cursor back after the text.
  void AfterText(std::string_view lineSoFar);
  // The end of a line that only told how far a step had come: on a terminal
  // the line drawn is taken away, and what is written next takes its place.
  void Clear();
  // Other text is about to go to standard error: the state drawn is taken
  // away, so the text takes its place, and the next state is drawn below it.
  void MakeRoom();
  // Whether it redraws in place on a terminal.
  bool Live() const { return live_; }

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
  int textColumn_ = -1;    // where AfterText left the cursor, when it did
};

// Makes room on the terminal for other text: the line that a live progress
// line drew last is taken away first (see ProgressLine::MakeRoom).
void MakeRoomForText();

// How far an operation that takes seconds has come, in units (bytes or
// files) done of the total; called from any of the operation's threads.
using ProgressHook = std::function<void(int64_t done, int64_t total)>;

// The progress of a long step (a backup, an unpacking, a merge) as one line
// on a terminal, "<label> [<done>/<total>]", taken away when the step ends.
// Anywhere else, and in a verbose run whose log lines the redraws would
// overwrite, nothing at all is written.
class StepProgress {
 public:
  // Bytes are shown as sizes, files and a plain count as numbers.
  enum class Unit { Bytes, Files, Count };
  // `lineSoFar`: the text the cursor stands after (see
  // ProgressLine::AfterText), when it is not at the start of a line.
  StepProgress(std::string label, Unit unit, std::string_view lineSoFar = {});
  // For tests: the line it draws on.
  StepProgress(std::string label, Unit unit, std::unique_ptr<ProgressLine> line, std::string_view lineSoFar = {});
  ~StepProgress();
  StepProgress(const StepProgress&) = delete;
  StepProgress& operator=(const StepProgress&) = delete;

  // For the operation; valid while this step lives. Empty when nothing is
  // drawn, so the operation need not count.
  ProgressHook Hook();
  void Show(int64_t done, int64_t total);
  // The label alone, for a step that has no count to show.
  void ShowLabel();
  // Takes the line away; the destructor does it when it has not been done.
  void End();

 private:
  std::string label_;
  Unit unit_;
  std::unique_ptr<ProgressLine> line_;
};

}  // namespace console
