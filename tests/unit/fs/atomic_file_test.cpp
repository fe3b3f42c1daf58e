#include "fs/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fs/path.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::ModeOf;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

std::string textOf(const console::MaybeError& err) { return err ? err->Text : ""; }

// The folder's names; a temporary left behind shows up here.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string target = tmp / "config.yaml";
};

TEST_F(AtomicFileTest, WriteFileAtomicallyGivesExactlyTheModeAskedFor) {
  struct Case {
    unsigned Mode;
    mode_t Mask;
    bool OldFile;
  };
  const Case cases[] = {{0600, 0, true}, {0755, 077, true}, {0640, 022, false}, {0600, 022, false}};
  for (const auto& c : cases) {
    std::filesystem::remove(target);
    if (c.OldFile) WriteFile(target, "old content that is longer", 0644);
    {
      UmaskScope mask(c.Mask);
      ASSERT_EQ(textOf(WriteFileAtomically(target, "new", c.Mode)), "");
    }
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(ModeOf(target), c.Mode) << std::oct << "mode " << c.Mode << " mask " << c.Mask;
    EXPECT_EQ(namesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
  }
}

TEST_F(AtomicFileTest, AFailedRenameLeavesTheTargetAndNoTemporary) {
  WriteFile(target + "/inside", "keep");
  EXPECT_THAT(textOf(WriteFileAtomically(target, "new", 0600)),
              AllOf(StartsWith("rename " + tmp / ".config.yaml.tmp-"), EndsWith(" to " + target + ": Is a directory")));
  EXPECT_EQ(namesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(ReadAll(target + "/inside"), "keep");
}

TEST_F(AtomicFileTest, AMissingFolderIsAnError) {
  const std::string missing = tmp / "missing/config.yaml";
  EXPECT_EQ(textOf(WriteFileAtomically(missing, "new", 0600)),
            "create " + tmp / "missing/.config.yaml.tmp-XXXXXX" + ": No such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST_F(AtomicFileTest, AFullDiskLeavesTheOldFileWhole) {
  WriteFile(target, "old", 0644);
  Result r = RunInChild([&] {
    // The file size limit stands in for a full disk; the signal would end
    // the child before the error could be seen. The limit is lifted again
    // before the report, which goes to a file too.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit small{4, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::string text = textOf(WriteFileAtomically(target, "new content", 0600));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::fputs(text.c_str(), stdout);
  });
  EXPECT_THAT(r.Out, AllOf(StartsWith("write " + tmp / ".config.yaml.tmp-"), EndsWith(": File too large")));
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(ReadAll(target), "old");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(namesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
}

TEST_F(AtomicFileTest, WithoutCommitTheTemporaryGoesAndTheOldContentStays) {
  WriteFile(target, "old");
  {
    AtomicFile file;
    ASSERT_EQ(textOf(AtomicFile::Create(target, 0600, file)), "");
    // The temporary must sit beside the target, or the rename could cross
    // file systems.
    EXPECT_EQ(DirName(file.TempPath()), tmp.Path());
    EXPECT_THAT(BaseName(file.TempPath()), StartsWith(".config.yaml.tmp-"));
    ASSERT_EQ(textOf(file.Write("half written")), "");
    EXPECT_EQ(ReadAll(file.TempPath()), "half written");
    EXPECT_EQ(ReadAll(target), "old");
  }
  EXPECT_EQ(namesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(ReadAll(target), "old");
}

TEST_F(AtomicFileTest, AMovedFileKeepsItsTemporaryUntilCommit) {
  AtomicFile outer;
  {
    AtomicFile inner;
    ASSERT_EQ(textOf(AtomicFile::Create(target, 0640, inner)), "");
    ASSERT_EQ(textOf(inner.Write("moved")), "");
    AtomicFile middle(std::move(inner));
    outer = std::move(middle);
  }  // the moved-from objects must not take the temporary with them
  ASSERT_TRUE(std::filesystem::exists(outer.TempPath()));
  ASSERT_EQ(textOf(outer.Commit()), "");
  EXPECT_EQ(ReadAll(target), "moved");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(namesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
}

TEST_F(AtomicFileTest, ReplacingAnUncommittedFileDiscardsItsTemporary) {
  AtomicFile first;
  AtomicFile second;
  ASSERT_EQ(textOf(AtomicFile::Create(target, 0600, first)), "");
  ASSERT_EQ(textOf(AtomicFile::Create(target, 0600, second)), "");
  first = std::move(second);
  EXPECT_EQ(namesIn(tmp.Path()).size(), 1u) << "one temporary is left";

  // Creating again into the same object gives up what it held as well.
  ASSERT_EQ(textOf(AtomicFile::Create(target, 0600, first)), "");
  ASSERT_EQ(textOf(first.Write("last")), "");
  ASSERT_EQ(textOf(first.Commit()), "");
  EXPECT_EQ(namesIn(tmp.Path()), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(ReadAll(target), "last");
}

}  // namespace
}  // namespace fs
