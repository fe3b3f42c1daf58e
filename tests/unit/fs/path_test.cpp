#include "fs/path.h"

#include <gtest/gtest.h>

#include <string>

namespace fs {
namespace {

struct PathCase {
  const char* In;
  const char* Want;
};

TEST(PathTest, CleanPathResolvesDotsWithoutTheFileSystem) {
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
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", "", ""), "");
}

TEST(PathTest, DirNameDropsTheLastElement) {
  const PathCase cases[] = {
      {"/a/b", "/a"},  {"b", "."},    {"", "."},       {"/", "/"},       {"/a", "/"},
      {"a/b/", "a/b"}, {"a//b", "a"}, {"a/../b", "."}, {"./a/./b", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.In), c.Want) << "path \"" << c.In << '"';
}

TEST(PathTest, BaseNameKeepsTheLastElement) {
  const PathCase cases[] = {
      {"/a/b/", "b"},  {"/a/b", "b"},          {"b", "b"}, {"", "."}, {"/", "/"}, {"///", "/"}, {"a//", "a"},
      {"/a/..", ".."}, {".hidden", ".hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.In), c.Want) << "path \"" << c.In << '"';
}

}  // namespace
}  // namespace fs
