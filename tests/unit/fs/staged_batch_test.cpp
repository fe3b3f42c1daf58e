#include "fs/staged_batch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/journal.h"
#include "console/exits.h"
#include "fs/attributes.h"
#include "fs/fd.h"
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

// A folder made for new files has the folder's owner before it has its
// name: a kill leaves only its second name, which the next run takes up, and
// never a folder owned by the process that the next run would keep and give
// the files it adds.
TEST_F(StagedBatchTest, AFolderMadeForNewFilesIsOwnedBeforeItHasItsName) {
  ASSERT_EQ(::chown((tmp / "bin").c_str(), 65534, 65534), 0);
  stdfs::create_directory(tmp / "bin/.new.tmp-dir");  // as a kill before its owner leaves it
  ASSERT_FALSE(MakeFoldersOwnedAsParent(tmp / "bin/new/deeper"));
  StagedBatch batch;
  ASSERT_FALSE(batch.Stage(tmp / "new/a", tmp / "bin/new/deeper/a"));
  ASSERT_FALSE(batch.Commit());
  EXPECT_EQ(TreeOf(tmp / "bin"), (std::vector<std::string>{"a", "c", "new", "new/deeper", "new/deeper/a", "other"}));
  for (const char* path : {"bin/new", "bin/new/deeper", "bin/new/deeper/a"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / path).c_str(), &st), 0);
    EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t{65534}, gid_t{65534})) << path;
  }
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
    // The second name of a folder a killed run was making goes when empty.
    stdfs::create_directory(tmp / "bin/.a.tmp-dir");
    stdfs::create_directory(tmp / "bin/.c.tmp-dir");
    WriteFile(tmp / "bin/.other.tmp-dir/theirs", "x");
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
    EXPECT_FALSE(stdfs::exists(tmp / "bin/.a.tmp-dir"));
    EXPECT_EQ(stdfs::exists(tmp / "bin/.c.tmp-dir"), !inFolder);
    EXPECT_TRUE(stdfs::exists(tmp / "bin/.other.tmp-dir/theirs"));
    EXPECT_TRUE(stdfs::is_symlink(tmp / "bin/.a.tmp-link00"));
    EXPECT_TRUE(stdfs::is_socket(tmp / "bin/.a.tmp-sock00"));
    EXPECT_EQ(ReadAll(tmp / "bin/a"), "old a\n");
  }
}

// A product as a batch with old versions changes it: bin/a and bin/c
// replaced, bin/b added, lib/core-1.0.jar removed for lib/core-1.1.jar, the
// unpacked web app moved aside whole.
class CommitTest : public ::testing::Test {
 protected:
  CommitTest() {
    WriteFile(root + "/bin/a", "old a\n");
    WriteFile(root + "/bin/c", "old c\n");
    WriteFile(root + "/lib/core-1.0.jar", "core 1.0\n");
    WriteFile(root + "/webapps/app/index.html", "app\n");
    WriteFile(tmp / "new/a", "new a\n");
    WriteFile(tmp / "new/b", "new b\n");
    WriteFile(tmp / "new/c", "new c\n");
    WriteFile(tmp / "new/core-1.1.jar", "core 1.1\n");
    oldTree = contents();
  }

  void stage(StagedBatch& batch) {
    ASSERT_TRUE(batch.Remove(root + "/lib/core-1.0.jar"));
    ASSERT_TRUE(batch.Remove(root + "/webapps/app"));
    ASSERT_FALSE(batch.Remove(root + "/lib/absent.jar"));
    for (const char* name : {"a", "b", "c"}) ASSERT_FALSE(batch.Stage(tmp / "new/" + name, root + "/bin/" + name));
    ASSERT_FALSE(batch.Stage(tmp / "new/core-1.1.jar", root + "/lib/core-1.1.jar"));
  }

  // Every file of the product below the tool's folder, with its content.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : TreeOf(root)) {
      // The staged temporaries beside their targets are not the product's.
      if (name.starts_with("updates") || stdfs::path(name).filename().string().starts_with(".")) continue;
      files[name] = stdfs::is_directory(root + "/" + name) ? "/" : ReadAll(root + "/" + name);
    }
    return files;
  }

  const std::map<std::string, std::string> newTree{{"bin", "/"},         {"bin/a", "new a\n"},
                                                   {"bin/b", "new b\n"}, {"bin/c", "new c\n"},
                                                   {"lib", "/"},         {"lib/core-1.1.jar", "core 1.1\n"},
                                                   {"webapps", "/"}};
  TempDir tmp;
  const std::string root = tmp / "product";
  const std::string oldVersions = root + "/updates/old-versions";
  std::map<std::string, std::string> oldTree;
};

TEST_F(CommitTest, TheCommitListsItsRenamesBeforeTheFirstAndKeepsTheOldVersions) {
  StagedBatch batch(oldVersions);
  stage(batch);
  std::vector<StagedBatch::Entry> begun;
  std::vector<std::string> seen;
  bool ended = false;
  const StagedBatch::Hooks hooks{.Begin =
                                     [&](const std::vector<StagedBatch::Entry>& entries) {
                                       begun = entries;
                                       seen.push_back(contents() == oldTree ? "old" : "changed");
                                     },
                                 .End = [&] { ended = true; },
                                 .AfterRename = [&](size_t i) { seen.push_back(std::to_string(i)); }};
  ASSERT_FALSE(batch.Commit(hooks));
  EXPECT_EQ(contents(), newTree);
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "0", "1", "2", "3", "4", "5"}));
  ASSERT_EQ(begun.size(), 6u);
  EXPECT_EQ(begun[0], (StagedBatch::Entry{root + "/lib/core-1.0.jar", "", oldVersions + "/0", 0}));
  EXPECT_EQ(begun[1], (StagedBatch::Entry{root + "/webapps/app", "", oldVersions + "/1", 0}));
  EXPECT_EQ(begun[3].Old, "");  // bin/b did not exist
  EXPECT_EQ(ReadAll(oldVersions + "/0"), "core 1.0\n");
  EXPECT_EQ(ReadAll(oldVersions + "/1/index.html"), "app\n");
  EXPECT_EQ(ReadAll(begun[2].Old), "old a\n");
  EXPECT_EQ(batch.Measured().Entries, 6u);
}

TEST_F(CommitTest, APreflightFailureNamesThePathAndChangesNothing) {
  // The old versions' folder on another file system than the product.
  const std::string elsewhere = "/dev/shm";
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &a), 0);
  ASSERT_EQ(::stat(root.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the test folder's file system";
  char other[] = "/dev/shm/update-test-XXXXXX";
  ASSERT_NE(::mkdtemp(other), nullptr);
  StagedBatch away(std::string(other) + "/old");
  ASSERT_TRUE(away.Remove(root + "/lib/core-1.0.jar"));
  bool begun = false;
  const auto failure = away.Commit({.Begin = [&](const auto&) { begun = true; }});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Target, root + "/lib/core-1.0.jar");
  EXPECT_EQ(failure->Error.Text, "'" + root + "/lib' lies on another file system than the update's staging area");
  EXPECT_FALSE(begun);
  EXPECT_EQ(contents(), oldTree);
  stdfs::remove_all(other);
}

// A target that cannot be renamed refuses the whole commit before the
// first rename, naming it: the product keeps every file, the old versions
// and the journal's list are never made.
TEST_F(CommitTest, AnImmutableTargetRefusesTheCommitBeforeAnyRename) {
  const std::string jar = root + "/lib/core-1.0.jar";
  const UniqueFd fd(::open(jar.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
  const int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(fd.Get(), FS_IOC_SETFLAGS, &immutable) != 0) GTEST_SKIP() << "cannot set the immutable flag";
  StagedBatch batch(oldVersions);
  stage(batch);
  bool begun = false;
  const auto failure = batch.Commit({.Begin = [&](const auto&) { begun = true; }});
  (void)::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Target, jar);
  EXPECT_EQ(failure->Error.Text, "'" + jar + "' is immutable or append-only");
  EXPECT_FALSE(begun);
  EXPECT_EQ(contents(), oldTree);
  for (const char* folder : {"/bin", "/lib"}) {
    for (const std::string& name : TreeOf(root + folder)) EXPECT_FALSE(name.starts_with(".")) << name;
  }
  EXPECT_TRUE(!stdfs::exists(oldVersions) || stdfs::is_empty(oldVersions));
}

// A kill after each number of renames of the commit (0: right after the
// journal lists it, 6: after the last, before its end is recorded), and the next run's
// recovery from the journal's list: forward when every staged entry is
// there, back from the old versions when one is gone.
TEST_F(CommitTest, AKillInsideTheCommitIsRolledForwardOrBack) {
  for (size_t kills = 0; kills <= 6; ++kills) {
    for (const bool loseStaged : {false, true}) {
      // After the last rename nothing is pending, nothing can go missing.
      if (loseStaged && kills == 6) continue;
      SCOPED_TRACE("killed after " + std::to_string(kills) + " renames" + (loseStaged ? ", a staged file lost" : ""));
      stdfs::remove_all(root);
      WriteFile(root + "/bin/a", "old a\n");
      WriteFile(root + "/bin/c", "old c\n");
      WriteFile(root + "/lib/core-1.0.jar", "core 1.0\n");
      WriteFile(root + "/webapps/app/index.html", "app\n");
      const std::string journal = tmp / "journal.yaml";
      const Result r = RunInChild([&] {
        StagedBatch batch(oldVersions);
        stage(batch);
        const auto killAt = [kills](size_t renamed) {
          if (renamed == kills) ::raise(SIGKILL);
        };
        (void)batch.Commit({.Begin =
                                [&](const std::vector<StagedBatch::Entry>& entries) {
                                  config::RunJournal written{.Backup = "b", .Step = config::RunStep::Committing};
                                  written.Commit = entries;
                                  WriteFile(journal, config::JournalToYaml(written));
                                  killAt(0);
                                },
                            .AfterRename = [&](size_t i) { killAt(i + 1); }});
      });
      EXPECT_EQ(r.Status, 128 + SIGKILL);
      config::RunJournal read;
      ASSERT_FALSE(config::ParseJournal(ReadAll(journal), read));
      ASSERT_EQ(read.Commit.size(), 6u);
      // The first staged file still pending (the entries from 2 on are
      // staged files) goes missing.
      if (loseStaged) {
        ASSERT_TRUE(stdfs::remove(read.Commit[std::max<size_t>(kills, 2)].Staged));
      }
      bool forward = false;
      ASSERT_FALSE(StagedBatch::Recover(read.Commit, forward));
      EXPECT_EQ(forward, !loseStaged);
      EXPECT_EQ(contents(), loseStaged ? oldTree : newTree);
      // No temporary is left beside the targets.
      for (const char* folder : {"/bin", "/lib"}) {
        for (const std::string& name : TreeOf(root + folder)) EXPECT_FALSE(name.starts_with(".")) << name;
      }
    }
  }
}

}  // namespace
}  // namespace fs
