#include "fs/temporaries.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/exits.h"
#include "console/interrupts.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::NamesIn;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;
namespace stdfs = std::filesystem;

// Scratch of every kind, as a step leaves it when the process ends early: a
// tracked file, a tracked folder with a file inside, an uncommitted atomic
// replacement of an existing file, and a folder whose owner kept it.
class TemporariesTest : public ::testing::Test {
 protected:
  void makeScratch() {
    WriteFile(tmp / "scratch.part", "partial");
    TrackTemporary(tmp / "scratch.part");
    folder = std::make_unique<TemporaryFolder>(tmp / "work");
    WriteFile(tmp / "work/inside/file", "x");
    kept = std::make_unique<TemporaryFolder>(tmp / "kept");
    stdfs::create_directories(tmp / "kept");
    kept->Keep();
    ASSERT_FALSE(AtomicFile::Create(tmp / "a.conf", 0644, file));
    ASSERT_FALSE(file.Write("half of the new"));
  }

  TempDir tmp;
  std::unique_ptr<TemporaryFolder> folder;
  std::unique_ptr<TemporaryFolder> kept;
  AtomicFile file;
};

TEST_F(TemporariesTest, EveryWayOutLeavesOnlyWhatWasThereAndWhatWasKept) {
  struct Case {
    std::string Name;
    std::function<void()> End;
    Result Expected;
  };
  const Case cases[] = {
      {"failure exit", [] { console::HandleErrorAndExit("stop"); }, {"", "kavo-update: stop\n", 1}},
      {"graceful exit", [] { console::PrintMessageAndGracefullyExit("done\n"); }, {"", "done\n", 0}},
      {"interrupt",
       [] {
         auto guard = console::HandleInterrupts([] { console::WriteErr("cleaned\n"); });
         ::kill(::getpid(), SIGINT);
         for (;;) ::pause();
       },
       {"", "cleaned\n", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    stdfs::remove_all(tmp / "kept");
    WriteFile(tmp / "a.conf", "old\n");
    EXPECT_EQ(RunInChild([&] {
                makeScratch();
                c.End();
              }),
              c.Expected);
    EXPECT_EQ(NamesIn(tmp.Path()), (std::vector<std::string>{"a.conf", "kept"}));
    EXPECT_EQ(ReadAll(tmp / "a.conf"), "old\n");
  }
}

TEST_F(TemporariesTest, AFolderGoesWithItsOwnerUnlessKeptAndSettledPathsStay) {
  {
    TemporaryFolder gone(tmp / "gone");
    WriteFile(tmp / "gone/f", "x");
    TemporaryFolder stays(tmp / "stays");
    WriteFile(tmp / "stays/f", "x");
    stays.Keep();
  }
  WriteFile(tmp / "settled", "mine");
  TrackTemporary(tmp / "settled");
  ForgetTemporary(tmp / "settled");
  RemoveTemporaries();
  EXPECT_EQ(NamesIn(tmp.Path()), (std::vector<std::string>{"settled", "stays"}));
}

}  // namespace
}  // namespace fs
