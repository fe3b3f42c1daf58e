#include "config/home_runs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/temporaries.h"
#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace config {
namespace {

using support::Result;
using support::RunInChild;
using support::TreeOf;
using support::WriteFile;

TEST(IsRunScratchName, APrefixAndSixLettersOrDigits) {
  struct Case {
    const char* Name;
    bool Want;
  };
  const Case cases[] = {
      {"tmp-Ab12Cd", true},   {"client-000000", true}, {"tmp-Ab12C", false},     {"tmp-Ab12Cde", false},
      {"tmp-Ab_2Cd", false},  {"tmp", false},          {"client", false},        {"basalt", false},
      {".tmp-Ab12Cd", false}, {"TMP-Ab12Cd", false},   {"backup-Ab12Cd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRunScratchName(c.Name), c.Want) << c.Name;
}

// A home with what killed runs left among what must stay: the stores, the
// installations' work folders, and names that only look like a run's.
class HomeRunsTest : public ::testing::Test {
 protected:
  HomeRunsTest() {
    for (const std::string& file : stays) WriteFile(home + "/" + file, "x");
    for (const std::string& file : leftovers) WriteFile(home + "/" + file, "x");
  }

  // Joins in a child, which ends and lets go of the lock.
  static Result join(const std::string& home) {
    return RunInChild([&] { JoinHomeRuns(home); });
  }

  support::TempDir tmp;
  const std::string home = tmp / ".kavo-updates";
  const std::vector<std::string> leftovers = {
      "updates/tmp-Ab12Cd/basalt/4.9.0/KAVO-BASALT-UPDATE-4.9.0-0001.zip/file",
      "updates/client-Zz99Yy/update.zip",
      "products/store-server-5.1.0/.store-server-5.1.0.zip.tmp-Q1w2E3",
      "updates/basalt/4.9.0/.KAVO-BASALT-UPDATE-4.9.0-0002.zip.tmp-abc123",
  };
  const std::vector<std::string> stays = {
      "products/store-server-5.1.0/store-server-5.1.0.zip",
      "products/store-server-5.1.0/3f1c2a9e/.conflicts.yaml.tmp-Q1w2E3",
      "updates/basalt/4.9.0/KAVO-BASALT-UPDATE-4.9.0-0001.zip",
      "updates/basalt/4.9.0/.notes.tmp-ab",
      "updates/tmp-Ab12C/file",
      "updates/tmp/file",
      "updates/client-Qq11Ww",  // a file, not a folder
      "backup/store-server-5.1.0-1736899200000/conf/server.conf",
  };
};

TEST_F(HomeRunsTest, ARunAloneRemovesWhatKilledRunsLeft) {
  support::TempDir reference;
  for (const std::string& file : stays) WriteFile(reference / file, "x");
  WriteFile(reference / "runs.lock", "");
  EXPECT_EQ(join(home), (Result{"", "", 0}));
  EXPECT_EQ(TreeOf(home), TreeOf(reference.Path()));
}

TEST_F(HomeRunsTest, ALiveRunsScratchIsNeverTakenForALeftover) {
  // A run that has joined and unpacks into its own folder, until told to end.
  int ready[2];
  int end[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(end), 0);
  support::RequireSingleThread("ALiveRunsScratchIsNeverTakenForALeftover");
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    ::close(ready[0]);
    ::close(end[1]);
    JoinHomeRuns(home);
    std::unique_ptr<fs::TemporaryFolder> scratch;
    if (fs::TemporaryFolder::MakeUnique(home + "/updates/tmp-XXXXXX", scratch)) ::_exit(2);
    WriteFile(scratch->Path() + "/unpacked", "live");
    const std::string path = scratch->Path() + "\n";
    if (::write(ready[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(3);
    char c;
    (void)::read(end[0], &c, 1);
    scratch.reset();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(end[0]);
  char buf[4096];
  const ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  ASSERT_GT(n, 0);
  const std::string liveFolder(buf, static_cast<size_t>(n) - 1);
  // The live run, alone when it joined, removed the leftovers; these are
  // of a run killed since.
  for (const std::string& file : leftovers) WriteFile(home + "/" + file, "x");

  // Another run joins meanwhile: it cannot tell the dead from the live, and
  // removes nothing.
  const std::vector<std::string> whileLive = TreeOf(home);
  EXPECT_EQ(join(home), (Result{"", "", 0}));
  EXPECT_EQ(TreeOf(home), whileLive);
  EXPECT_EQ(support::ReadAll(liveFolder + "/unpacked"), "live");

  ::close(end[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Once it has ended, the next run is alone again.
  EXPECT_EQ(join(home), (Result{"", "", 0}));
  for (const std::string& leftover : leftovers) EXPECT_FALSE(std::filesystem::exists(home + "/" + leftover));
  EXPECT_FALSE(std::filesystem::exists(liveFolder));
}

}  // namespace
}  // namespace config
