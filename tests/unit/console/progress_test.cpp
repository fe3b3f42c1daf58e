#include "console/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Clock = console::ProgressLine::Clock;
using std::chrono::milliseconds;

const std::string Up = "\x1b[1A\r\x1b[2K";

// A progress line that writes into `shown` and reads a clock the test moves.
struct Fixture {
  explicit Fixture(bool live, int columns = 0)
      : line(
            live, columns, [this](std::string_view text) { shown += text; }, [this] { return now; }) {}
  std::string shown;
  Clock::time_point now{};
  console::ProgressLine line;
};

TEST(ProgressLine, ElsewhereEveryTextIsALineOfItsOwn) {
  Fixture f(false);
  f.line.Show("a [1]\n");
  f.line.Show("a [2]\n");
  f.line.Finish("a done");
  f.line.Show("a [3]\n");  // after the end: nothing
  EXPECT_EQ(f.shown, "a [1]\na [2]\na done");
}

TEST(ProgressLine, OnATerminalItRedrawsInPlaceAtMostTenTimesASecond) {
  Fixture f(true);
  f.line.Show("a [1]\n");
  f.now += milliseconds(50);
  f.line.Show("a [2]\n");  // too soon: waits for the next state
  f.now += milliseconds(60);
  f.line.Show("a [3]\n");
  f.now += milliseconds(1);
  f.line.Finish("a done");  // the last text whatever the time, without a break
  f.line.Show("a [4]\n");
  EXPECT_EQ(f.shown, "a [1]\n" + Up + "a [3]\n" + Up + "a done");
}

TEST(ProgressLine, OnATerminalALastTextWithALineBreakKeepsIt) {
  Fixture f(true);
  f.line.Show("a [1]\n");
  f.line.Finish("a done\n");
  EXPECT_EQ(f.shown, "a [1]\n" + Up + "a done\n");
}

TEST(ProgressLine, HaltStopsAllDrawingAndLeavesTheLineWhole) {
  Fixture f(true);
  f.line.Show("a [1]\n");
  f.line.Halt();
  f.now += milliseconds(500);
  f.line.Show("a [2]\n");
  f.line.Finish("a done");
  EXPECT_EQ(f.shown, "a [1]\n");
}

TEST(ProgressLine, ALineIsCutToTheTerminalWidthBetweenCharacters) {
  Fixture f(true, 6);
  f.line.Show("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n");
  f.line.Finish("abcdefgh");
  EXPECT_EQ(f.shown, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n" + Up + "abcde");
}

}  // namespace
