/*
 * Tests replacing a file through a temporary beside it that is renamed over the target, both in
 * one call with WriteFileAtomically and step by step with AtomicFile's Create, Write and Commit.
 * After success the target holds the new content with the requested mode; after a failure, or
 * without Commit, what stood there before is unchanged. Nearly every test also lists the folder,
 * since a leftover temporary would appear there as a second name.
 */
#include "fs/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fs/path.h"
#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::ModeOf;
using support::NamesIn;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::TextOf;
using support::UmaskScope;
using support::WriteFile;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

class AtomicFileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, so it has to be declared after it.
  std::string target = tmp / "config.yaml";
};

TEST_F(AtomicFileTest, WriteFileAtomicallyGivesExactlyTheModeAskedFor) {
  struct Case {
    unsigned Mode;
    mode_t Mask;
    bool OldFile;
  };
  // The masks would show if the mode were only given at creation: 0755 under 077 would become
  // 0700. The old file has mode 0644, which no case asks for, so keeping its mode would show too.
  const Case cases[] = {
      {.Mode = 0600, .Mask = 0, .OldFile = true},
      {.Mode = 0755, .Mask = 077, .OldFile = true},
      {.Mode = 0640, .Mask = 022, .OldFile = false},
      {.Mode = 0600, .Mask = 022, .OldFile = false},
  };
  for (const auto& c : cases) {
    // Clears the result of the round before, so that the cases without an old file really start
    // with none.
    std::filesystem::remove(target);
    if (c.OldFile) WriteFile(target, "old content that is longer", 0644);
    {
      // The block limits the mask to the write under test.
      UmaskScope mask(c.Mask);
      ASSERT_EQ(TextOf(WriteFileAtomically(target, "new", c.Mode)), "");
    }
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(ModeOf(target), c.Mode) << std::oct << "mode " << c.Mode << " mask " << c.Mask;
    EXPECT_EQ(NamesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
  }
}

TEST_F(AtomicFileTest, AFailedRenameLeavesTheTargetAndNoTemporary) {
  // This makes the target a folder with a file in it, and a plain file cannot be renamed over a
  // folder. The failure thus comes at the last step, when the temporary is already written.
  WriteFile(target + "/inside", "keep");
  EXPECT_THAT(TextOf(WriteFileAtomically(target, "new", 0600)),
              AllOf(StartsWith("rename " + tmp / ".config.yaml.tmp-"), EndsWith(" to " + target + ": Is a directory")));
  EXPECT_EQ(NamesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(ReadAll(target + "/inside"), "keep");
}

TEST_F(AtomicFileTest, AMissingFolderIsAnError) {
  const std::string missing = tmp / "missing/config.yaml";
  // No file was created, so the message still shows the name pattern with its unfilled X
  // characters.
  EXPECT_EQ(TextOf(WriteFileAtomically(missing, "new", 0600)),
            "create " + tmp / "missing/.config.yaml.tmp-XXXXXX" + ": No such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST_F(AtomicFileTest, AFullDiskLeavesTheOldFileWhole) {
  WriteFile(target, "old", 0644);
  Result r = RunInChild([&] {
    std::string text;
    // The 11 bytes of content exceed the limit of 4, so the write fails partway. The limit is set
    // in a child to keep it away from the test process, and the text is printed after the limited
    // call has returned.
    support::WithFileSizeLimit(4, [&] { text = TextOf(WriteFileAtomically(target, "new content", 0600)); });
    std::fputs(text.c_str(), stdout);
  });
  EXPECT_THAT(r.Out, AllOf(StartsWith("write " + tmp / ".config.yaml.tmp-"), EndsWith(": File too large")));
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(ReadAll(target), "old");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(NamesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
}

TEST_F(AtomicFileTest, WithoutCommitTheTemporaryGoesAndTheOldContentStays) {
  WriteFile(target, "old");
  {
    // Lives only to the end of this block; its destructor has to remove the temporary, as Commit
    // is not called.
    AtomicFile file;
    ASSERT_EQ(TextOf(AtomicFile::Create(target, 0600, file)), "");
    // The temporary must sit beside the target, or the rename could cross
    // file systems.
    EXPECT_EQ(DirName(file.TempPath()), tmp.Path());
    EXPECT_THAT(BaseName(file.TempPath()), StartsWith(".config.yaml.tmp-"));
    ASSERT_EQ(TextOf(file.Write("half written")), "");
    EXPECT_EQ(ReadAll(file.TempPath()), "half written");
    EXPECT_EQ(ReadAll(target), "old");
  }
  EXPECT_EQ(NamesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(ReadAll(target), "old");
}

TEST_F(AtomicFileTest, AMovedFileKeepsItsTemporaryUntilCommit) {
  AtomicFile outer;
  {
    AtomicFile inner;
    ASSERT_EQ(TextOf(AtomicFile::Create(target, 0640, inner)), "");
    ASSERT_EQ(TextOf(inner.Write("moved")), "");
    // Goes through both the move constructor and the move assignment, since each has to hand over
    // the temporary.
    AtomicFile middle(std::move(inner));
    outer = std::move(middle);
  }  // the moved-from objects must not take the temporary with them
  ASSERT_TRUE(std::filesystem::exists(outer.TempPath()));
  ASSERT_EQ(TextOf(outer.Commit()), "");
  EXPECT_EQ(ReadAll(target), "moved");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(NamesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
}

TEST_F(AtomicFileTest, ReplacingAnUncommittedFileDiscardsItsTemporary) {
  AtomicFile first;
  AtomicFile second;
  ASSERT_EQ(TextOf(AtomicFile::Create(target, 0600, first)), "");
  ASSERT_EQ(TextOf(AtomicFile::Create(target, 0600, second)), "");
  // The assignment must remove the temporary first held and then take over the one of second. The
  // target does not exist yet, so the single name counted below is a temporary.
  first = std::move(second);
  EXPECT_EQ(NamesIn(tmp.Path()).size(), 1u) << "one temporary is left";

  // Creating again into the same object gives up what it held as well.
  ASSERT_EQ(TextOf(AtomicFile::Create(target, 0600, first)), "");
  ASSERT_EQ(TextOf(first.Write("last")), "");
  ASSERT_EQ(TextOf(first.Commit()), "");
  // Commit renames the temporary, so a second name here could only be one that Create failed to
  // discard.
  EXPECT_EQ(NamesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(ReadAll(target), "last");
}

}  // namespace
}  // namespace fs
