/*
 * Measures free space and folder sizes on real files in a temporary folder held by the fixture.
 * The trees have known byte counts, so each expected sum can be worked out from file contents and
 * link targets. A size walk that fails ends the process, so those calls run in a child, whose
 * output and exit status are compared instead.
 */
#include "fs/disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;

class DiskTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(DiskTest, AvailableSpaceIsPositiveForAFolderAndZeroForAMissingPath) {
  EXPECT_GT(GetAvailableSpace("/tmp"), 0);
  EXPECT_GT(GetAvailableSpace(tmp.Path()), 0);
  EXPECT_EQ(GetAvailableSpace(tmp / "missing"), 0);
}

TEST_F(DiskTest, DirSizeAddsFilesBelowEveryFolder) {
  WriteFile(tmp / "tree/ten", std::string(10, 'x'));
  WriteFile(tmp / "tree/sub/twenty", std::string(20, 'y'));
  // An empty folder adds nothing: 10 + 20 = 30 leaves no room for the size lstat reports for the
  // folders themselves.
  std::filesystem::create_directory(tmp / "tree/empty");
  EXPECT_EQ(DirSize(tmp / "tree"), 30);
}

TEST_F(DiskTest, DirSizeCountsLinksThemselvesWithoutFollowing) {
  WriteFile(tmp / "big/file", std::string(5000, 'b'));
  WriteFile(tmp / "tree/ten", std::string(10, 'x'));
  // A link's own size is the length of the path it holds.
  const std::string toFile = tmp / "big/file";
  const std::string toFolder = tmp / "big";
  const std::string nowhere = "gone";
  std::filesystem::create_symlink(toFile, tmp / "tree/file-link");
  std::filesystem::create_directory_symlink(toFolder, tmp / "tree/folder-link");
  std::filesystem::create_symlink(nowhere, tmp / "tree/dangling");
  // The 5000 bytes of big/file must not appear through either link; the dangling link adds the 4
  // bytes of "gone" and causes no error.
  EXPECT_EQ(DirSize(tmp / "tree"), static_cast<int64_t>(10 + toFile.size() + toFolder.size() + nowhere.size()));
}

TEST_F(DiskTest, DirSizeEndsTheProcessWhenTheWalkFails) {
  WriteFile(tmp / "file", "x");
  struct Case {
    std::string Path;
    const char* Reason;
  };
  const Case cases[] = {{tmp / "missing", "No such file or directory"}, {tmp / "file/x", "Not a directory"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunInChild([&] { DirSize(c.Path); }), (Result{"",
                                                            "kavo-update: unable to get size of directory " + c.Path +
                                                                " reason: lstat " + c.Path + ": " + c.Reason + "\n",
                                                            1}));
  }
}

}  // namespace
}  // namespace fs
