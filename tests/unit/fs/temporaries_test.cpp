/*
 * Leaves temporary files and folders behind in child processes, ends those processes in different
 * ways, and checks from the parent what remains on disk. Whatever ends a process has to run in a
 * child, whose output, error text and status come back as a Result. Removal at the end of a scope
 * and removal on request are checked in the test process itself.
 */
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
using support::TextOf;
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
    // Opened and written but not committed: a.conf must keep its old text, and no half-written
    // file may stay beside it.
    ASSERT_FALSE(AtomicFile::Create(tmp / "a.conf", 0644, file));
    ASSERT_FALSE(file.Write("half of the new"));
  }

  // Declared first and so destroyed last, after the members whose paths lie inside it.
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
  // A Result lists standard output, standard error and status, so even the graceful message is
  // expected on standard error.
  const Case cases[] = {
      {"failure exit", [] { console::HandleErrorAndExit("stop"); }, {"", "kavo-update: stop\n", 1}},
      {"graceful exit", [] { console::PrintMessageAndGracefullyExit("done\n"); }, {"", "done\n", 0}},
      {"interrupt",
       [] {
         auto guard = console::HandleInterrupts([] { console::WriteErr("cleaned\n"); });
         ::kill(::getpid(), SIGINT);
         // pause returns once a signal handler has run, so the loop holds the child until the
         // interrupt handling ends it. The expected status is 1, not 128 + SIGINT, because the
         // child must exit rather than die of the signal.
         for (;;) ::pause();
       },
       {"", "cleaned\n", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The kept folder outlives its case, so it is removed here; otherwise a later case could pass
    // on the folder of an earlier one.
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
  // Has to come before the removal below, which would otherwise take the file too.
  ForgetTemporary(tmp / "settled");
  RemoveTemporaries();
  EXPECT_EQ(NamesIn(tmp.Path()), (std::vector<std::string>{"settled", "stays"}));
}

TEST_F(TemporariesTest, AUniqueFolderIsItsMakersAloneOnEveryWayOut) {
  // Two processes make their folders from one pattern; the first is killed
  // while it works, the second fails.
  const std::string pattern = tmp / "tmp-XXXXXX";
  const auto makeAndEnd = [&](const std::string& content, const std::function<void()>& end) {
    return RunInChild([&] {
      std::unique_ptr<TemporaryFolder> folder;
      // On failure the child prints no path, and the length check on its output then fails in the
      // parent.
      if (TemporaryFolder::MakeUnique(pattern, folder)) return;
      WriteFile(folder->Path() + "/unpacked", content);
      support::SayInChild(folder->Path());
      end();
    });
  };
  // SIGKILL cannot be caught, so no cleanup runs and the folder is still there when the second
  // child makes and removes its own.
  const Result killed = makeAndEnd("theirs", [] { ::kill(::getpid(), SIGKILL); });
  const Result failed = makeAndEnd("ours", [] { console::HandleErrorAndExit("stop"); });
  EXPECT_EQ(killed.Status, 128 + SIGKILL);
  EXPECT_EQ(failed.Err, "kavo-update: stop\n");
  EXPECT_EQ(failed.Status, 1);
  for (const std::string& made : {killed.Out, failed.Out}) {
    // The six X are replaced in place, so the path is as long as the pattern.
    EXPECT_EQ(made.size(), pattern.size()) << made;
    EXPECT_TRUE(made.starts_with(tmp / "tmp-")) << made;
  }
  EXPECT_NE(killed.Out, failed.Out);
  // The failure exit took its own folder and left the other one whole.
  EXPECT_EQ(NamesIn(tmp.Path()), std::vector<std::string>{stdfs::path(killed.Out).filename().string()});
  EXPECT_EQ(ReadAll(killed.Out + "/unpacked"), "theirs");

  std::unique_ptr<TemporaryFolder> none;
  EXPECT_EQ(TextOf(TemporaryFolder::MakeUnique(tmp / "missing/tmp-XXXXXX", none)),
            "mkdir " + tmp / "missing/tmp-XXXXXX" + ": No such file or directory");
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace fs
