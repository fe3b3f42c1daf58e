#include "console/log.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
