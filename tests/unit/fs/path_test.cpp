/*
 * Checks path helpers that work on text alone, and StaysInside, which also takes links on disk
 * into account. The rules for dots and slashes in CleanPath's table show again in the results of
 * Join and DirName, while BaseName keeps the last element as written. The tables pair an input
 * with its expected result and run in a loop that names the failing case. StaysInside needs real
 * folders and links, so these are built before its table runs.
 */
#include "fs/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace fs {
namespace {

struct PathCase {
  const char* In;
  const char* Want;
};

TEST(PathTest, CleanPathResolvesDotsWithoutTheFileSystem) {
  // A ".." removes the name before it. In "a/b/../../../c/./d/.." the first two take b and a, the
  // third has nothing left to undo and stays, and the last takes d, which leaves "../c".
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/./c/..", "a/b"},
      {"a/b/", "a/b"},
      {"x/..", "."},
      // The root has no parent, a relative path keeps the climbs it cannot undo.
      {"/../x", "/x"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"../a/..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/b/../../../c/./d/..", "../c"},
      // Names that merely begin or end with dots are ordinary names.
      {"..a/b../.c", "..a/b../.c"},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.In), c.Want) << "path \"" << c.In << '"';
}

TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join("a", "", "b/"), "a/b");
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("a", "/b"), "a/b");
  EXPECT_EQ(Join("a", "..", ".."), "..");
  // The unpack guard depends on an entry being able to climb out here.
  EXPECT_EQ(Join("/x/dest", "../evil.txt"), "/x/evil.txt");
  EXPECT_EQ(Join(std::string("/x"), "y", std::string_view("z")), "/x/y/z");
}

TEST(PathTest, JoinOfOnlyEmptyElementsIsEmptyNotDot) {
  // CleanPath turns "" into ".", so Join has to treat the case without any non-empty element
  // separately.
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", "", ""), "");
}

TEST(PathTest, DirNameDropsTheLastElement) {
  // The part before the last slash is cleaned: "a/b/" gives "a/b" because its last element is
  // empty, and "a/../b" gives "." once a is undone.
  const PathCase cases[] = {
      {"/a/b", "/a"},  {"b", "."},    {"", "."},       {"/", "/"},       {"/a", "/"},
      {"a/b/", "a/b"}, {"a//b", "a"}, {"a/../b", "."}, {"./a/./b", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.In), c.Want) << "path \"" << c.In << '"';
}

TEST(PathTest, BaseNameKeepsTheLastElement) {
  // Trailing slashes are dropped but dots are not resolved: "/a/.." gives "..", where cleaning
  // first would leave "/".
  const PathCase cases[] = {
      {"/a/b/", "b"},  {"/a/b", "b"},          {"b", "b"}, {"", "."}, {"/", "/"}, {"///", "/"}, {"a//", "a"},
      {"/a/..", ".."}, {".hidden", ".hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.In), c.Want) << "path \"" << c.In << '"';
}

struct InsideCase {
  const char* Name;
  // A std::string carries its length, so the case with a NUL arrives with all 8 bytes instead of
  // ending at "conf/a".
  std::string Relative;
  bool Inside;
};

// A folder holding links that stay inside it and links that lead out, next
// to a folder outside it.
TEST(PathTest, StaysInsideRefusesNamesAndLinksThatLeadOut) {
  namespace stdfs = std::filesystem;
  support::TempDir tmp;
  const std::string folder = tmp / "product";
  stdfs::create_directories(folder + "/conf/sub");
  stdfs::create_directories(tmp / "outside");
  // Its full path starts with the text of the product folder's path, so a prefix comparison that
  // ignores the separator would take it for inside.
  stdfs::create_directories(tmp / "product-sibling");
  stdfs::create_symlink("sub", folder + "/conf/near");
  stdfs::create_symlink("..", folder + "/conf/sub/up");
  stdfs::create_symlink(tmp / "outside", folder + "/out");
  // A relative target starts at the folder holding the link: from conf, the two climbs pass
  // product and reach outside.
  stdfs::create_symlink("../../outside", folder + "/conf/climb");
  stdfs::create_symlink(tmp / "product-sibling", folder + "/sibling");
  stdfs::create_symlink("missing-target", folder + "/dangling");
  stdfs::create_symlink("loop", folder + "/loop");
  support::WriteFile(folder + "/conf/file", "x");

  const InsideCase cases[] = {
      {"plain name", "conf/a.xml", true},
      {"name not there yet", "new/folder/a.xml", true},
      {"single dots", "conf/./sub/./a.xml", true},
      {"trailing slash", "conf/", true},
      {"link to a folder inside", "conf/near/a.xml", true},
      {"link climbing to a folder inside", "conf/sub/up/a.xml", true},
      {"below a regular file", "conf/file/a.xml", true},
      {"empty", "", false},
      {"the folder itself", ".", false},
      {"the folder itself, spelled out", "./", false},
      {"absolute", "/etc/passwd", false},
      {"climbing", "../outside/a", false},
      {"climbing far", "../../etc/passwd", false},
      {"climbing after a descent", "conf/../../outside/a", false},
      // The name is judged as written, not as it resolves.
      {"a climb that would end below", "conf/sub/../a.xml", false},
      {"NUL inside", std::string("conf/a\0b", 8), false},
      {"link out", "out/a.xml", false},
      {"the link out itself", "out", false},
      {"link out by a relative target", "conf/climb/a", false},
      {"link to a sibling with the same prefix", "sibling/a", false},
      {"dangling link", "dangling", false},
      {"link loop", "loop/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StaysInside(folder, c.Relative), c.Inside) << c.Name;
}

TEST(PathTest, StaysInsideAMissingFolderJudgesTheNameAlone) {
  EXPECT_TRUE(StaysInside("/nonexistent-folder/x", "a/b"));
  EXPECT_FALSE(StaysInside("/nonexistent-folder/x", "../b"));
}

}  // namespace
}  // namespace fs
