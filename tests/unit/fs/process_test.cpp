/*
 * Runs real programs and checks what comes back: an exit status, or an error when the program
 * cannot start or dies by a signal. The fixture sends standard output to a file in a temporary
 * folder, which the tests read after the run.
 */
#include "fs/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "fs/fd.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::ReadAll;
using support::TempDir;

class RunProcessTest : public ::testing::Test {
 protected:
  ProcessResult runInto(const std::vector<std::string>& arguments) {
    UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return RunProcess(arguments, out.Get());
  }

  TempDir tmp;
  // Initialised from tmp, so it must stay declared after it.
  const std::string output = tmp / "out";
};

TEST_F(RunProcessTest, EveryArgumentArrivesWhole) {
  // A shell would expand, split or drop these; each must reach printf as one unchanged argument,
  // the empty one included.
  const std::string tricky[] = {"a b", "'q'", "\"d\"", "$HOME", "x;y", "`id`", "-n", "$(true)", "", "*"};
  std::vector<std::string> arguments{"printf", "[%s]"};
  std::string expected;
  for (const auto& a : tricky) {
    arguments.push_back(a);
    expected += "[" + a + "]";
  }
  ProcessResult r = runInto(arguments);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(ReadAll(output), expected);
}

TEST_F(RunProcessTest, GivesTheExitStatusAndANullStandardInput) {
  // Without arguments cat copies standard input, so it ends at once with no output only if that
  // input is empty.
  ProcessResult r = runInto({"cat"});
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(ReadAll(output), "");

  r = runInto({"sh", "-c", "echo hidden >&2; exit 3"});
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Status, 3);
  EXPECT_EQ(ReadAll(output), "");
}

TEST_F(RunProcessTest, AProgramThatCannotStartOrIsKilledIsAnError) {
  ProcessResult r = RunProcess({"no-such-program-here"});
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Text, "start no-such-program-here: No such file or directory");

  r = RunProcess({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Text, "sh ended by signal 15");
}

}  // namespace
}  // namespace fs
