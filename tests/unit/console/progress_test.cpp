/*
 * Checks the exact bytes that progress lines send to their sink, on a terminal and elsewhere,
 * without a real terminal or any sleeping. The fixtures hand the line two callbacks: one appends
 * to a string, the other returns a time that a test moves by hand. A test feeds in states, moves
 * the clock where the interval between drawings matters, and compares the collected string.
 */
#include "console/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace ProgressLineTest {
constexpr int64_t Unknown = console::ProgressLine::UnknownTotal;
}

namespace {

using Clock = console::ProgressLine::Clock;
using std::chrono::milliseconds;

const std::string Up = "\x1b[1A\r\x1b[2K";

// A progress line that writes into `shown` and reads a clock the test moves.
struct Fixture {
  // Both callbacks capture `this`, so a fixture must stay where it was built: a copy's line would
  // still write into the first one's string.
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

// The interval runs from the last drawing, not from the last call: a state is drawn at 0 ms, held
// back at 50 and drawn at 110, and at 111 the end redraws the latest one regardless.
TEST(ProgressLine, OnATerminalItRedrawsInPlaceAtMostTenTimesASecond) {
  Fixture f(true);
  f.line.Show("a [1]\n");
  f.now += milliseconds(50);
  f.line.Show("a [2]\n");  // too soon: waits for the next state
  f.now += milliseconds(60);
  f.line.Show("a [3]\n");
  f.now += milliseconds(1);
  f.line.Finish("a done");  // the latest state stays, whatever the time, without a break
  f.line.Show("a [4]\n");
  EXPECT_EQ(f.shown, "a [1]\n" + Up + "a [3]\n" + Up + "a [3]");
}

TEST(ProgressLine, OnATerminalAHeldBackStateIsDrawnByTheFirstTickAfterTheInterval) {
  Fixture f(true);
  f.line.Show("a [1]\n");
  f.now += milliseconds(10);
  f.line.Show("a [2]\n");  // held back; no state follows
  f.now += milliseconds(50);
  f.line.Tick();  // too soon
  const std::string before = f.shown;
  f.now += milliseconds(40);
  // Exactly 100 ms after the first drawing, so the end of the interval already counts as late
  // enough.
  f.line.Tick();
  f.now += milliseconds(500);
  f.line.Tick();  // nothing new to draw
  EXPECT_EQ(before, "a [1]\n");
  EXPECT_EQ(f.shown, "a [1]\n" + Up + "a [2]\n");
}

TEST(ProgressLine, OnATerminalTheEndKeepsTheLatestStateWithTheTextsEnding) {
  struct Case {
    const char* Name;
    std::vector<std::string> States;
    // Once a state was shown, only whether this text ends in a break matters and its words are
    // dropped; with no state it is written as it is.
    std::string Last;
    std::string Shown;
  };
  const Case cases[] = {
      {"held back, with a break", {"a [1/2]\n", "a [2/2]\n"}, "a done\n", "a [1/2]\n" + Up + "a [2/2]\n"},
      {"drawn, without a break", {"a [2/2]\n"}, "a done", "a [2/2]\n" + Up + "a [2/2]"},
      {"no state", {}, "a done\n", "a done\n"},
  };
  for (const Case& c : cases) {
    Fixture f(true);
    for (const std::string& state : c.States) f.line.Show(state);
    f.line.Finish(c.Last);
    EXPECT_EQ(f.shown, c.Shown) << c.Name;
  }
}

TEST(ProgressLine, ElsewhereACountIsWrittenOncePerTenthOfItsTotal) {
  constexpr int64_t MB = int64_t{1} << 20;
  struct Case {
    const char* Name;
    int64_t Total;
    int64_t Least;
    int64_t Piece;  // the count grows by this, up to the total or 200 MB
    // A total of 1000 gives steps of 100, so ten lines; pieces of 150 pass a step each time, from
    // 150 and 300 up to 1000, so seven. With a least step of 300 the lines come at 300, 600 and
    // 900, and the last 100 are too few for another.
    int Lines;      // written before the end
  };
  const Case cases[] = {
      {"known total in small pieces", 1000, 1, 1, 10},
      {"known total in pieces over a tenth", 1000, 1, 150, 7},
      {"least step above a tenth", 1000, 300, 1, 3},
      {"a few items", 3, 1, 1, 3},
      {"unknown total: per 50 MB", ProgressLineTest::Unknown, 1, MB / 4, 4},
      {"unknown total, least step above 50 MB", ProgressLineTest::Unknown, 80 * MB, MB, 2},
  };
  for (const Case& c : cases) {
    Fixture f(false);
    const int64_t end = c.Total > 0 ? c.Total : 200 * MB;
    int64_t done = 0;
    while (done < end) {
      done = std::min(end, done + c.Piece);
      f.line.Show("a " + std::to_string(done) + "\n", done, c.Total, c.Least);
    }
    f.line.Finish("a done\n");
    EXPECT_EQ(std::count(f.shown.begin(), f.shown.end(), '\n'), c.Lines + 1) << c.Name << "\n" << f.shown;
    EXPECT_TRUE(f.shown.ends_with("a done\n")) << c.Name;
  }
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

// Of six columns five are used, counted in characters: five two-byte letters stay, ten bytes in
// all, and the break is kept after the cut. A state that wrapped would take two rows, of which
// `Up` clears just one.
TEST(ProgressLine, ALineIsCutToTheTerminalWidthBetweenCharacters) {
  Fixture f(true, 6);
  f.line.Show("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n");
  f.now += milliseconds(200);
  f.line.Show("abcdefgh\n");
  EXPECT_EQ(f.shown, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n" + Up + "abcde\n");
}

TEST(ProgressLine, OtherTextTakesThePlaceOfTheStateDrawnAndTheNextIsDrawnBelowIt) {
  Fixture f(true);
  f.line.Show("a [1]\n");
  // Takes no line as an argument, yet clears what this fixture's line drew, so the two are linked
  // inside the console code.
  console::MakeRoomForText();
  f.shown += "a warning\n";
  f.line.Show("a [2]\n");  // drawn at once: nothing on screen to replace
  EXPECT_EQ(f.shown, "a [1]\n" + Up + "a warning\n" + "a [2]\n");
}

// A step's line drawn into `shown`, on a terminal or elsewhere.
struct StepFixture {
  std::unique_ptr<console::ProgressLine> line(bool live) {
    return std::make_unique<console::ProgressLine>(
        live, 0, [this](std::string_view text) { shown += text; }, [this] { return now; });
  }
  std::string shown;
  Clock::time_point now{};
};

TEST(StepProgress, OnATerminalTheCountIsDrawnAndTakenAwayAtTheEnd) {
  using Unit = console::StepProgress::Unit;
  struct Case {
    std::string Name;
    Unit Of;
    // The last row here, "Backing up...", is 13 characters wide, so the cursor goes back to column
    // 14; the break before it does not count.
    std::string LineSoFar;
    std::string Shown;
  };
  const Case cases[] = {
      {"bytes, a file grown since it was counted shown as the whole", Unit::Bytes, "",
       "Copying... [1.0KB/2.0KB]\n" + Up + "Copying... [2.0KB/2.0KB]\n" + Up},
      {"files", Unit::Files, "", "Copying... [1024/2048 files]\n" + Up + "Copying... [2048/2048 files]\n" + Up},
      {"a count", Unit::Count, "", "Copying... [1024/2048]\n" + Up + "Copying... [2048/2048]\n" + Up},
      // Drawn below the text the cursor stood after, and back there at the end.
      {"after text on the line", Unit::Count, "\nBacking up...",
       "\nCopying... [1024/2048]\n" + Up + "Copying... [2048/2048]\n" + Up + "\x1b[1A\x1b[14G"},
  };
  for (const Case& c : cases) {
    // Must outlive the step in the block below, whose destructor still writes the last clearing
    // through this fixture; the check therefore comes after that block.
    StepFixture f;
    {
      console::StepProgress step("Copying...", c.Of, f.line(true), c.LineSoFar);
      const console::ProgressHook hook = step.Hook();
      ASSERT_TRUE(hook) << c.Name;
      hook(1024, 2048);
      f.now += milliseconds(100);
      hook(4096, 2048);
    }
    EXPECT_EQ(f.shown, c.Shown) << c.Name;
  }
}

TEST(StepProgress, ElsewhereNothingIsWrittenAndNothingCounted) {
  StepFixture f;
  console::StepProgress step("Copying...", console::StepProgress::Unit::Bytes, f.line(false));
  EXPECT_FALSE(step.Hook());
  step.Show(1, 2);
  step.End();
  EXPECT_EQ(f.shown, "");
}

}  // namespace
