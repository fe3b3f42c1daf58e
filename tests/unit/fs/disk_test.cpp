/*
 * Checks figures about disks: free space, the total size below a folder, a cap on free space, and
 * which file system a path is on. Free space and file system lookups answer a missing path with
 * zero or no value, whereas the folder size ends the process, so its failures run in a child.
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
  // An empty folder adds nothing, and neither do the folders' own sizes: 10 + 20 gives exactly 30.
  std::filesystem::create_directory(tmp / "tree/empty");
  EXPECT_EQ(DirSizeOrExit(tmp / "tree"), 30);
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
  // The 5000 bytes behind the links must not show up. The dangling link adds 4 for its text, the
  // other two the lengths of their absolute paths.
  EXPECT_EQ(DirSizeOrExit(tmp / "tree"), static_cast<int64_t>(10 + toFile.size() + toFolder.size() + nowhere.size()));
}

TEST_F(DiskTest, DirSizeEndsTheProcessWhenTheWalkFails) {
  WriteFile(tmp / "file", "x");
  struct Case {
    std::string Path;
    const char* Reason;
  };
  const Case cases[] = {{tmp / "missing", "No such file or directory"}, {tmp / "file/x", "Not a directory"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunInChild([&] { DirSizeOrExit(c.Path); }),
              (Result{"",
                      "kavo-update: unable to get size of directory " + c.Path + " reason: lstat " + c.Path + ": " +
                          c.Reason + "\n",
                      1}));
  }
}

// The tests' cap only ever lowers what the tool takes for free.
TEST(CappedFreeSpaceTest, OnlyAPositiveNumberLowersTheFigure) {
  struct Case {
    const char* Cap;
    int64_t Want;
  };
  // A cap above the real figure changes nothing, so 9000 leaves 5000. Text counts only as a whole
  // positive number: trailing letters, a leading space and a value too big for int64_t are
  // ignored.
  const Case cases[] = {
      {nullptr, 5000}, {"1000", 1000}, {"9000", 5000},
      {"0", 5000},     {"-5", 5000},   {"12ab", 5000},
      {"", 5000},      {" 100", 5000}, {"99999999999999999999", 5000},
  };
  for (const auto& c : cases) EXPECT_EQ(CappedFreeSpace(5000, c.Cap), c.Want) << (c.Cap ? c.Cap : "(unset)");
}

TEST_F(DiskTest, AFileSystemIsKnownByTheFoldersOnIt) {
  WriteFile(tmp / "a/file", "x");
  ASSERT_TRUE(FileSystemOf(tmp / "a").has_value());
  EXPECT_EQ(FileSystemOf(tmp / "a"), FileSystemOf(tmp / "a/file"));
  // /proc is a file system of its own, so it must differ from the test folder's.
  EXPECT_NE(FileSystemOf(tmp / "a"), FileSystemOf("/proc"));
  EXPECT_FALSE(FileSystemOf(tmp / "missing").has_value());
}

}  // namespace
}  // namespace fs
