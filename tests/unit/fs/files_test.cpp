/*
 * Checks the file helpers against real files, links, FIFOs and folders made in a temporary folder:
 * existence, making folders, listing, deleting and reading. Helpers that end the process on
 * failure run their failing cases in a child, whose output and status are compared with the exact
 * message. Helpers that hand an error back are compared by its text, where an empty text means
 * success. Deletion tests also look at what lies outside the deleted path, since links must not
 * lead there.
 */
#include "fs/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::ModeOf;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::TextOf;
using support::TooLongPath;
using support::UmaskScope;
using support::WriteFile;

// An error's text, or "" for success, so a failed check shows what went wrong.
Result exitWith(const std::string& err) { return Result{"", err, 1}; }

// The result of a child that printed nothing and ended with status 0; any message or early exit
// makes the comparison fail.
Result clean() { return Result{"", "", 0}; }

class FilesTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(FilesTest, IsFileExistFollowsLinksAndTellsMissingApart) {
  WriteFile(tmp / "file", "x");
  std::filesystem::create_directory(tmp / "folder");
  std::filesystem::create_symlink(tmp / "file", tmp / "link");
  std::filesystem::create_symlink(tmp / "gone", tmp / "dangling");

  EXPECT_TRUE(IsFileExistOrExit(tmp / "file"));
  EXPECT_TRUE(IsFileExistOrExit(tmp / "folder"));
  EXPECT_TRUE(IsFileExistOrExit(tmp / "link"));
  EXPECT_FALSE(IsFileExistOrExit(tmp / "missing"));
  // The link itself is there, but the check follows it to a name that is not, so the answer is
  // false.
  EXPECT_FALSE(IsFileExistOrExit(tmp / "dangling"));
  // A missing parent counts as missing too and does not end the process.
  EXPECT_FALSE(IsFileExistOrExit(tmp / "folder/missing/deeper"));
}

TEST_F(FilesTest, IsFileExistEndsTheProcessWhenStatFailsOtherwise) {
  WriteFile(tmp / "file", "x");
  // A path below a regular file fails with a reason other than a missing name, so it must not be
  // reported as simply absent.
  const std::string belowFile = tmp / "file/x";
  const std::string tooLong = TooLongPath(tmp.Path());
  struct Case {
    std::string Path;
    const char* Reason;
  };
  const Case cases[] = {{belowFile, "Not a directory"}, {tooLong, "File name too long"}};
  for (const auto& c : cases) {
    const Result want =
        exitWith("kavo-update: unable to read file '" + c.Path + "' reason: stat " + c.Path + ": " + c.Reason + "\n");
    EXPECT_EQ(RunInChild([&] { IsFileExistOrExit(c.Path); }), want) << c.Reason;
  }
}

TEST_F(FilesTest, CreateDirIfNotExistsCreatesParentsWith0755) {
  // With no mask the mode asked for shows as it is.
  UmaskScope mask(0);
  const std::string target = tmp / "a/b/c";
  CreateDirIfNotExistsOrExit(target);
  // Each level is checked, since a parent made with another mode would not show in the last
  // folder.
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    ASSERT_TRUE(std::filesystem::is_directory(tmp / dir)) << dir;
    EXPECT_EQ(ModeOf(tmp / dir), 0755u) << dir;
  }
}

TEST_F(FilesTest, CreateDirIfNotExistsLeavesWhateverExistsAlone) {
  // Modes 0600 and 0700 differ from the 0755 used for new folders, so a stray change of mode would
  // be noticed.
  WriteFile(tmp / "file", "keep", 0600);
  std::filesystem::create_directory(tmp / "folder");
  ::chmod((tmp / "folder").c_str(), 0700);

  EXPECT_EQ(RunInChild([&] {
              // A regular file in the folder's place is accepted without an error: only the
              // existence of the name counts here.
              CreateDirIfNotExistsOrExit(tmp / "file");
              CreateDirIfNotExistsOrExit(tmp / "folder");
            }),
            clean());
  EXPECT_EQ(ReadAll(tmp / "file"), "keep");
  EXPECT_EQ(ModeOf(tmp / "file"), 0600u);
  EXPECT_EQ(ModeOf(tmp / "folder"), 0700u);
}

TEST_F(FilesTest, CreateDirIfNotExistsEndsTheProcessWhenMkdirFails) {
  // stat sees nothing behind a dangling link, yet mkdir finds the name taken.
  const std::string link = tmp / "link";
  std::filesystem::create_symlink(tmp / "gone", link);
  const std::string target = link + "/sub";
  // The outer part of the message names the folder asked for, the reason names the parent at which
  // mkdir failed.
  EXPECT_EQ(
      RunInChild([&] { CreateDirIfNotExistsOrExit(target); }),
      exitWith("kavo-update: unable to create directory '" + target + "' reason: mkdir " + link + ": File exists\n"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "gone"));
}

TEST_F(FilesTest, MakeDirAllAppliesTheMaskAndRejectsAFileInTheWay) {
  // The mask takes bits away from the mode asked for: 0777 without 027 leaves 0750, for the parent
  // as well as the last folder.
  UmaskScope mask(027);
  ASSERT_EQ(TextOf(MakeDirAll(tmp / "x/y", 0777)), "");
  EXPECT_EQ(ModeOf(tmp / "x"), 0750u);
  EXPECT_EQ(ModeOf(tmp / "x/y"), 0750u);
  EXPECT_EQ(TextOf(MakeDirAll(tmp / "x/y", 0700)), "") << "an existing folder is fine";
  EXPECT_EQ(ModeOf(tmp / "x/y"), 0750u) << "an existing folder keeps its mode";

  WriteFile(tmp / "file", "x");
  EXPECT_EQ(TextOf(MakeDirAll(tmp / "file", 0755)), "mkdir " + tmp / "file" + ": Not a directory");
  // The error names the file that blocks the way, not the deeper path that was asked for.
  EXPECT_EQ(TextOf(MakeDirAll(tmp / "file/sub/deeper", 0755)), "mkdir " + tmp / "file" + ": Not a directory");
}

TEST_F(FilesTest, ListDirSortsByByteOrderAndSkipsDotEntries) {
  for (const char* name : {"b", "B", "a.txt", ".hidden", "_x"}) WriteFile(tmp / name, "");
  std::filesystem::create_directory(tmp / "dir");
  Listing listing = ListDir(tmp.Path());
  EXPECT_EQ(TextOf(listing.Error), "");
  // Byte order puts the dot (46) before B (66), the underscore (95) and a (97), so capitals come
  // before small letters whatever the locale. The entries for the folder itself and its parent are
  // left out, but .hidden stays.
  EXPECT_EQ(listing.Names, (std::vector<std::string>{".hidden", "B", "_x", "a.txt", "b", "dir"}));

  Listing missing = ListDir(tmp / "missing");
  EXPECT_EQ(TextOf(missing.Error), "open " + tmp / "missing" + ": No such file or directory");
  EXPECT_TRUE(missing.Names.empty());
}

TEST_F(FilesTest, ListDirAtGivesEachEntrysKindSortedOrAsListed) {
  for (const char* name : {"b", "B", "a.txt"}) WriteFile(tmp / "tree/" + name, "");
  std::filesystem::create_directory(tmp / "tree/dir");
  std::filesystem::create_symlink(tmp / "tree/dir", tmp / "tree/link");
  ASSERT_EQ(::mkfifo((tmp / "tree/fifo").c_str(), 0600), 0);
  // Kinds describe the entry itself, so the link to a folder is DT_LNK and not DT_DIR. The list is
  // in byte order of the names, which lets it serve both listings below.
  const std::vector<std::pair<std::string, int>> want = {{"B", DT_REG},   {"a.txt", DT_REG}, {"b", DT_REG},
                                                         {"dir", DT_DIR}, {"fifo", DT_FIFO}, {"link", DT_LNK}};
  auto entriesOf = [](const FolderListing& listing) {
    std::vector<std::pair<std::string, int>> entries;
    for (const auto& e : listing.Entries) entries.emplace_back(e.Name, e.Type);
    return entries;
  };

  // The second argument is the path opened, the third the name used in errors, and the fourth asks
  // for sorting.
  FolderListing sorted = ListDirAt(AT_FDCWD, tmp / "tree", "shown", true);
  EXPECT_EQ(TextOf(sorted.Error), "");
  EXPECT_EQ(entriesOf(sorted), want);
  FolderListing asListed = ListDirAt(AT_FDCWD, tmp / "tree", "shown", false);
  auto unsorted = entriesOf(asListed);
  // A folder's own order depends on the file system, so the entries are sorted here before the
  // comparison. Names are unique, so the kind never decides the order.
  std::sort(unsorted.begin(), unsorted.end());
  EXPECT_EQ(unsorted, want);

  // Relative to an open folder, a link to a folder is followed only when asked.
  FolderListing followed = ListDirAt(sorted.Fd(), "link", "shown/link", true);
  EXPECT_EQ(TextOf(followed.Error), "");
  // The link leads to the empty tree/dir, so no entries together with no error shows that it was
  // followed.
  EXPECT_TRUE(followed.Entries.empty());
  // The last argument refuses a link as the folder to open. Only the presence of an error is
  // checked, not its text.
  FolderListing refused = ListDirAt(sorted.Fd(), "link", "shown/link", true, true);
  EXPECT_NE(TextOf(refused.Error), "");

  // Errors name the path given for them, as ListDir's do.
  EXPECT_EQ(TextOf(ListDirAt(AT_FDCWD, tmp / "missing", tmp / "missing", true).Error),
            TextOf(ListDir(tmp / "missing").Error));
  // The file is opened as a.txt relative to the descriptor, yet the error carries the longer name
  // given for display.
  EXPECT_EQ(TextOf(ListDirAt(sorted.Fd(), "a.txt", "shown/a.txt", true).Error), "open shown/a.txt: Not a directory");
}

TEST_F(FilesTest, IsFolderEmptyCountsEveryEntry) {
  std::filesystem::create_directories(tmp / "empty");
  WriteFile(tmp / "hidden/.keep", "");
  std::filesystem::create_directories(tmp / "withFolder/sub");
  WriteFile(tmp / "file", "content");
  struct Case {
    const char* Name;
    bool Empty;
  };
  // A hidden file or a subfolder alone makes a folder count as filled. A regular file with content
  // is also reported as not empty, without ending the process.
  const Case cases[] = {
      {.Name = "empty", .Empty = true},
      {.Name = "hidden", .Empty = false},
      {.Name = "withFolder", .Empty = false},
      {.Name = "file", .Empty = false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFolderEmptyOrExit(tmp / c.Name), c.Empty) << c.Name;
}

TEST_F(FilesTest, IsFolderEmptyEndsTheProcessForAMissingFolder) {
  const std::string missing = tmp / "missing";
  EXPECT_EQ(RunInChild([&] { IsFolderEmptyOrExit(missing); }),
            exitWith(support::CannotReadFolder("open " + missing + ": No such file or directory")));
}

TEST_F(FilesTest, DeleteDirectoriesRemovesTreesButNotWhatLinksPointAt) {
  WriteFile(tmp / "outside/precious", "keep");
  WriteFile(tmp / "tree/a/b/file", "x");
  WriteFile(tmp / "tree/.hidden", "x");
  // Mode 0500 denies an ordinary user the write access needed to remove inner, so for such a user
  // deletion has to get past the mode first.
  std::filesystem::create_directories(tmp / "tree/locked/inner");
  ::chmod((tmp / "tree/locked").c_str(), 0500);
  std::filesystem::create_directory_symlink(tmp / "outside", tmp / "tree/link");
  WriteFile(tmp / "single", "x");

  EXPECT_EQ(RunInChild([&] {
              DeleteDirectoriesOrExit(tmp / "tree");
              DeleteDirectoriesOrExit(tmp / "single");
              // A missing path is no error, so a repeated deletion passes.
              DeleteDirectoriesOrExit(tmp / "missing");
            }),
            clean());
  EXPECT_FALSE(std::filesystem::exists(tmp / "tree"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "single"));
  // The link inside the tree went with it, but the folder it pointed at must keep its content.
  EXPECT_EQ(ReadAll(tmp / "outside/precious"), "keep");
}

TEST_F(FilesTest, DeleteDirectoriesEndsTheProcessWhenRemovalFails) {
  // A path that is too long fails for a reason other than a missing name, which would have been
  // accepted silently.
  const std::string tooLong = TooLongPath(tmp.Path());
  EXPECT_EQ(RunInChild([&] { DeleteDirectoriesOrExit(tooLong); }),
            exitWith("kavo-update: unable to delete the file, '" + tooLong +
                     "'. Please delete the file manually. reason: remove " + tooLong + ": File name too long\n"));
}

TEST_F(FilesTest, DeleteFileIfExistsRemovesFilesEmptyFoldersAndLinksOnly) {
  WriteFile(tmp / "file", "x");
  std::filesystem::create_directory(tmp / "empty");
  WriteFile(tmp / "target", "keep");
  std::filesystem::create_symlink(tmp / "target", tmp / "link");

  EXPECT_EQ(RunInChild([&] {
              DeleteFileIfExistsOrExit(tmp / "file");
              DeleteFileIfExistsOrExit(tmp / "empty");
              DeleteFileIfExistsOrExit(tmp / "link");
              DeleteFileIfExistsOrExit(tmp / "missing");
            }),
            clean());
  EXPECT_FALSE(std::filesystem::exists(tmp / "file"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "empty"));
  // This looks at the link itself. A plain exists would follow a surviving link to the target and
  // could not tell the two apart.
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "link"));
  EXPECT_EQ(ReadAll(tmp / "target"), "keep");
}

TEST_F(FilesTest, DeleteFileIfExistsEndsTheProcessForAFullFolder) {
  WriteFile(tmp / "full/file", "x");
  const std::string full = tmp / "full";
  // Deletion here is not recursive: a folder with content is refused, and the file in it must
  // survive.
  EXPECT_EQ(RunInChild([&] { DeleteFileIfExistsOrExit(full); }),
            exitWith("kavo-update: unable to delete file.  reason: remove " + full + ": Directory not empty\n"));
  EXPECT_EQ(ReadAll(tmp / "full/file"), "x");
}

TEST_F(FilesTest, ReadFileReturnsTheTrimmedFirstLine) {
  // These 61440 characters are accepted as one line, while the 71680 of the huge file in the next
  // test are refused, so the limit lies between them.
  const std::string longLine(60 * 1024, 'v');  // spans several reads
  std::string longRest;                        // only the first line counts toward the limit
  while (longRest.size() < 100 * 1024) longRest += "more text\n";
  struct Case {
    std::string Content;
    std::string Want;
  };
  // Blanks, tabs and a carriage return are trimmed at the ends of the line, and a final line break
  // is not required. In the last case more than 100 KiB follow the break, yet the result is still
  // just the first line.
  const Case cases[] = {
      {"  store-server-5.1.0\n", "store-server-5.1.0"},
      {"store-server-5.1.0\r\n", "store-server-5.1.0"},
      {"\tfirst \r\nsecond\n", "first"},
      {"no-break-at-end", "no-break-at-end"},
      {longLine + "\nnext line", longLine},
      {"first\n" + longRest, "first"},
  };
  for (const auto& c : cases) {
    WriteFile(tmp / "product.txt", c.Content);
    EXPECT_EQ(ReadFileOrExit(tmp / "product.txt"), c.Want) << c.Content.substr(0, 40);
  }
}

TEST_F(FilesTest, ReadFileEndsTheProcessWithoutAUsableLine) {
  WriteFile(tmp / "empty", "");
  WriteFile(tmp / "huge", std::string(70 * 1024, 'x') + "\n");
  std::filesystem::create_directory(tmp / "folder");
  // An empty file, an overlong line, a folder and a missing file all end with the same message, so
  // callers cannot tell these causes apart by it.
  for (const char* name : {"empty", "huge", "folder", "missing"}) {
    const std::string path = tmp / name;
    EXPECT_EQ(RunInChild([&] { ReadFileOrExit(path); }), exitWith("file " + path + " is empty")) << name;
  }
}

// A FIFO would block for ever and a device never ends: neither is read.
TEST_F(FilesTest, OnlyRegularFilesAreReadWhole) {
  const std::string fifo = tmp / "config.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    // Starts with text so that the check below proves the output is cleared even when the read is
    // refused.
    std::string content = "left over";
    EXPECT_EQ(TextOf(fs::ReadContent(path, content)), "read " + path + ": not a regular file");
    EXPECT_EQ(content, "");
    EXPECT_EQ(RunInChild([&] { fs::ReadFileOrExit(path); }), (Result{"", "file " + path + " is empty", 1}));
  }
  std::string content;
  // A folder keeps the system's own reason instead of the general one given for the FIFO and the
  // device.
  EXPECT_EQ(TextOf(fs::ReadContent(tmp.Path(), content)), "read " + tmp.Path() + ": Is a directory");
}

}  // namespace
}  // namespace fs

namespace fs {
namespace {

// Folders deeper than the threads are many, files with two names, links
// out of the tree (never followed) and in it: all of it goes, and nothing
// outside.
TEST(RemoveTree, RemovesTheWholeTreeAndNothingOutside) {
  TempDir tmp;
  const std::string outside = tmp / "outside";
  support::WriteFile(outside + "/keep.txt", "kept");
  const std::string root = tmp / "tree";
  for (int i = 0; i < 6; ++i) {
    std::string folder = root;
    // Each round goes one level deeper along the same chain: for i = 2 the folder is d0/d1/d2
    // below the root. Six rounds give six nested folders with 20 files each.
    for (int depth = 0; depth <= i; ++depth) folder += "/d" + std::to_string(depth);
    for (int f = 0; f < 20; ++f) support::WriteFile(folder + "/f" + std::to_string(f), "x");
  }
  ASSERT_EQ(::link((root + "/d0/f0").c_str(), (root + "/d0/f0-again").c_str()), 0);
  // A second name for the outside file: removing it must only drop the name, leaving the content
  // reachable outside.
  ASSERT_EQ(::link((outside + "/keep.txt").c_str(), (root + "/shared").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/d0/out").c_str()), 0);
  // The relative target is resolved from the link's own folder, so this points at the tree's d0,
  // which is deleted in the same run.
  ASSERT_EQ(::symlink("d0", (root + "/in").c_str()), 0);
  std::filesystem::create_directories(root + "/empty/emptier");

  EXPECT_EQ(support::TextOf(RemoveTree(root)), "");
  // symlink_status does not follow links, so even a dangling link left under this name would be
  // seen.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
  EXPECT_EQ(ReadAll(outside + "/keep.txt"), "kept");
  // The count was 2 while the tree held its extra name, so 1 shows that exactly that name is gone.
  EXPECT_EQ(std::filesystem::hard_link_count(outside + "/keep.txt"), 1U);

  // A missing path is nothing to do; a file or a link is removed itself.
  EXPECT_EQ(support::TextOf(RemoveTree(root)), "");
  // The root's name is now a link to the outside folder, so following it would delete the file
  // that must be kept.
  ASSERT_EQ(::symlink(outside.c_str(), root.c_str()), 0);
  EXPECT_EQ(support::TextOf(RemoveTree(root)), "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));
  // What cannot be looked at is a failure, handed back.
  const std::string below = outside + "/keep.txt/below";
  // Unlike a missing path, which counts as success, a regular file in the middle of the path makes
  // lstat fail with another reason.
  EXPECT_EQ(support::TextOf(RemoveTree(below)), "lstat " + below + ": Not a directory");
}

}  // namespace
}  // namespace fs
