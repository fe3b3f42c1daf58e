#include "console/log.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/run.h"

namespace {

using support::Result;
using support::RunInChild;

// Every call of both kinds, so that a silent and a verbose run can be told
// apart by standard error alone.
void logSome() {
  console::Logln("copying", 3, "files", 2.5);
  console::Logln(std::string("alone"));
  console::Logf("{} of {}", 1, 2);
  console::Logf("|{{}}|\n");
  console::Logln("end");
}

// The switch is process-wide, so both runs happen in children.
TEST(LogTest, SilentUntilVerboseModeIsEnabled) { EXPECT_EQ(RunInChild(logSome), (Result{"", "", 0})); }

TEST(LogTest, VerboseModeWritesToStandardErrorOnly) {
  const Result r = RunInChild([] {
    console::EnableVerboseMode();
    logSome();
  });
  EXPECT_EQ(r, (Result{"", "copying 3 files 2.5\nalone\n1 of 2|{}|\nend\n", 0}));
}

// Values come from outside (paths, the service's words, errors); only the
// breaks of the tool's own formats stay.
TEST(LogTest, ControlCharactersInValuesAreShownAsQuestionMarks) {
  const Result r = RunInChild([] {
    console::EnableVerboseMode();
    console::Logln("name:", std::string("a\nkavo-update: b"), 3);
    console::Logln(std::string_view("\x1b[2J\tc"));
    console::Logf("{} of {}\n", std::string_view("x\x1b[2J"), 1);
    console::Logf("path {} ({})\n", "c\x7f",
                  std::string("\xc2\x85"
                              "d"));
    const char* raw = "e\r";
    console::Logf("{:>4}|\n", raw);
  });
  EXPECT_EQ(r, (Result{"", "name: a?kavo-update: b 3\n?[2J\tc\nx?[2J of 1\npath c? (?d)\n  e?|\n", 0}));
}

}  // namespace
