#include "fs/staged_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "console/exits.h"
#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::ModeOf;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::TreeOf;
using support::WriteFile;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;
namespace stdfs = std::filesystem;

// New versions in "new/", the folder they replace in "bin/": an existing
// file, a file that does not exist yet, and a third existing one.
class StagedBatchTest : public ::testing::Test {
 protected:
  StagedBatchTest() {
    WriteFile(tmp / "new/a", "new a\n", 0755);
    WriteFile(tmp / "new/b", "new b\n", 0600);
    WriteFile(tmp / "new/c", "new c\n", 0644);
    WriteFile(tmp / "bin/a", "old a\n", 0644);
    WriteFile(tmp / "bin/c", "old c\n", 0644);
    WriteFile(tmp / "bin/other", "untouched\n", 0644);
  }

  void stageAll(StagedBatch& batch) {
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_FALSE(batch.Stage(tmp / "new/" + name, tmp / "bin/" + name)) << name;
    }
  }

  void expectBinAsBefore() {
    EXPECT_EQ(TreeOf(tmp / "bin"), (std::vector<std::string>{"a", "c", "other"}));
    EXPECT_EQ(ReadAll(tmp / "bin/a"), "old a\n");
    EXPECT_EQ(ReadAll(tmp / "bin/c"), "old c\n");
    EXPECT_EQ(ModeOf(tmp / "bin/a"), 0644u);
  }

  TempDir tmp;
};

TEST_F(StagedBatchTest, CommitPutsEveryFileInPlaceWithItsModeAndLeavesNothingElse) {
  StagedBatch batch;
  stageAll(batch);
  EXPECT_EQ(ReadAll(tmp / "bin/a"), "old a\n");  // nothing lands before Commit
  EXPECT_FALSE(batch.Commit());
  EXPECT_EQ(batch.Size(), 0u);
  EXPECT_EQ(TreeOf(tmp / "bin"), (std::vector<std::string>{"a", "b", "c", "other"}));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(ReadAll(tmp / "bin/" + name), ReadAll(tmp / "new/" + name));
  EXPECT_EQ(ModeOf(tmp / "bin/a"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "bin/b"), 0600u);
}

// Run as root, the batch does not change who owns the folder: a replaced
// file keeps the owner and group of the file it replaces, a new one takes
// those of the folder, and a set-id bit survives the new owner.
TEST_F(StagedBatchTest, EveryFileGetsTheOwnerOfWhatItReplacesOrOfItsFolder) {
  ASSERT_EQ(::chown((tmp / "bin").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((tmp / "bin/a").c_str(), 65534, 0), 0);
  ASSERT_EQ(::chown((tmp / "bin/c").c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod((tmp / "new/a").c_str(), 04755), 0);
  StagedBatch batch;
  stageAll(batch);
  EXPECT_FALSE(batch.Commit());
  const std::pair<const char*, std::pair<uid_t, gid_t>> owners[] = {
      {"a", {65534, 0}}, {"b", {65534, 65534}}, {"c", {0, 65534}}};
  for (const auto& [name, owner] : owners) {
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / "bin/" + name).c_str(), &st), 0);
    EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), owner) << name;
  }
  EXPECT_EQ(ModeOf(tmp / "bin/a"), 04755u);
}

TEST_F(StagedBatchTest, ARenameThatFailsPutsBackEveryFileAlreadyReplaced) {
  // "c" cannot be replaced: a folder with content holds its place. "a" and
  // "b" are renamed before it and must be undone, "b" by its removal.
  stdfs::remove(tmp / "bin/c");
  WriteFile(tmp / "bin/c/keep", "folder content\n");
  StagedBatch batch;
  stageAll(batch);
  const auto failure = batch.Commit();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Index, 2u);
  EXPECT_THAT(failure->Error.Text, AllOf(StartsWith("rename " + tmp.Path() + "/bin/.c.tmp-"),
                                         EndsWith(" to " + tmp.Path() + "/bin/c: Is a directory")));
  EXPECT_EQ(TreeOf(tmp / "bin"), (std::vector<std::string>{"a", "c", "c/keep", "other"}));
  EXPECT_EQ(ReadAll(tmp / "bin/a"), "old a\n");
  EXPECT_EQ(ModeOf(tmp / "bin/a"), 0644u);
}

TEST_F(StagedBatchTest, AFailureToStageOrAnExitBeforeCommitChangesNothing) {
  // A source that cannot be read.
  stdfs::remove(tmp / "new/b");
  support::MakeSocket(tmp / "new/b");
  {
    StagedBatch batch;
    ASSERT_FALSE(batch.Stage(tmp / "new/a", tmp / "bin/a"));
    EXPECT_TRUE(batch.Stage(tmp / "new/b", tmp / "bin/b"));
    EXPECT_EQ(batch.Size(), 1u);
  }
  expectBinAsBefore();

  // The process ends while the batch is staged: no destructor runs.
  EXPECT_EQ(RunInChild([&] {
              StagedBatch batch;
              ASSERT_FALSE(batch.Stage(tmp / "new/a", tmp / "bin/a"));
              ASSERT_FALSE(batch.Stage(tmp / "new/c", tmp / "bin/c"));
              console::HandleErrorAndExit("stop");
            }),
            (Result{"", "kavo-update: stop\n", 1}));
  expectBinAsBefore();
}

TEST_F(StagedBatchTest, ABatchOfMoreFilesThanTheProcessMayOpenLandsWhole) {
  // Each staged file must be closed once written: a batch that kept one
  // descriptor per file would run out of them long before the end. Every
  // staged file is synced, so the batch is kept to a few times the limit.
  // The limit leaves 64 descriptors above those the test process has open
  // already (other tests' servers and pipes may hold some), far fewer than
  // the batch's files.
  constexpr rlim_t spare = 64;
  constexpr int files = 400;
  for (int i = 0; i < files; ++i) WriteFile(tmp / ("many-new/" + std::to_string(i)), std::to_string(i) + "\n");
  for (int i = 0; i < files; i += 2) WriteFile(tmp / ("many/" + std::to_string(i)), "old\n");
  EXPECT_EQ(RunInChild([&] {
              rlim_t highest = 0;
              for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
              }
              const rlimit limit{highest + 1 + spare, highest + 1 + spare};
              if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) console::HandleErrorAndExit("setrlimit");
              StagedBatch batch;
              for (int i = 0; i < files; ++i) {
                const std::string name = std::to_string(i);
                if (auto err = batch.Stage(tmp / ("many-new/" + name), tmp / ("many/" + name))) {
                  console::HandleErrorAndExit("stage " + name, err);
                }
              }
              if (auto failure = batch.Commit()) console::HandleErrorAndExit("commit", failure->Error);
            }),
            (Result{"", "", 0}));
  EXPECT_EQ(support::NamesIn(tmp / "many").size(), static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    ASSERT_EQ(ReadAll(tmp / ("many/" + std::to_string(i))), std::to_string(i) + "\n") << i;
  }
}

// RemoveLeftovers takes what a batch left beside one target; RemoveLeftoversIn
// what batches left beside any file of the folder, an added one included.
TEST_F(StagedBatchTest, RemoveLeftoversTakesOnlyWhatAKilledBatchLeft) {
  struct Case {
    std::string Name;
    bool BesideA;   // removed by RemoveLeftovers(bin/a)
    bool InFolder;  // removed by RemoveLeftoversIn(bin)
  };
  const std::vector<Case> cases{
      {".a.tmp-Ab3xZ9", true, true},          // a staged temporary
      {".a.tmp-Ab3xZ9-old", true, true},      // the old file's second name during the renames
      {".a.tmp-Ab3xZ", false, false},         // one letter short
      {".a.tmp-Ab3xZ90", false, false},       // one letter too many
      {".a.tmp-Ab3x.9", false, false},        // not a letter or digit
      {"a.tmp-Ab3xZ9", false, false},         // not hidden
      {".a.tmp-Ab3xZ9-older", false, false},  // another ending
      {".a.tmp_Ab3xZ9", false, false},        // another infix
      {".a.tmp-Ab3xZ9.final", false, false}, {"..tmp-Ab3xZ9", false, false},       // no file has an empty name
      {".c.tmp-Ab3xZ9", false, true},                                              // another target's
      {".c.tmp-Ab3xZ9-old", false, true},    {".a.conf.tmp-Ab3xZ9", false, true},  // the temporary of "a.conf", not "a"
      {".new.tmp-Ab3xZ9", false, true},                                            // of a file the batch was adding
  };
  for (const bool inFolder : {false, true}) {
    SCOPED_TRACE(inFolder ? "RemoveLeftoversIn" : "RemoveLeftovers");
    stdfs::remove_all(tmp / "bin");
    WriteFile(tmp / "bin/a", "old a\n");
    for (const Case& c : cases) WriteFile(tmp / ("bin/" + c.Name), "x");
    // Named like a temporary, but not a regular file: left alone.
    stdfs::create_directory(tmp / "bin/.a.tmp-folder");
    stdfs::create_symlink("a", tmp / "bin/.a.tmp-link00");
    support::MakeSocket(tmp / "bin/.a.tmp-sock00");

    if (inFolder) {
      StagedBatch::RemoveLeftoversIn(tmp / "bin");
    } else {
      StagedBatch::RemoveLeftovers(tmp / "bin/a");
    }

    for (const Case& c : cases) {
      EXPECT_EQ(stdfs::exists(tmp / ("bin/" + c.Name)), !(inFolder ? c.InFolder : c.BesideA)) << c.Name;
    }
    EXPECT_TRUE(stdfs::is_directory(tmp / "bin/.a.tmp-folder"));
    EXPECT_TRUE(stdfs::is_symlink(tmp / "bin/.a.tmp-link00"));
    EXPECT_TRUE(stdfs::is_socket(tmp / "bin/.a.tmp-sock00"));
    EXPECT_EQ(ReadAll(tmp / "bin/a"), "old a\n");
  }
}

}  // namespace
}  // namespace fs
