/*
 * Checks two ways of comparing file contents: one takes paths and ends the process when a file
 * cannot be read, the other takes names below open folders and answers that it is unsure. Pairs
 * that differ in a single bit keep the same length, so only reading them can tell them apart.
 * Answers are asked for in both orders, since they must not depend on which file comes first.
 */
#include "fs/compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;

// Works on its own copy, so the caller's text stays as it was. `at` must be below the length,
// which rules out an empty text.
std::string flipped(std::string text, size_t at) {
  text[at] = static_cast<char>(text[at] ^ 0x01);
  return text;
}

TEST(IsSameContentOrExit, ComparesEveryByte) {
  constexpr size_t mib = size_t{1} << 20;
  // Not a whole number of MiB, so the content ends in a short piece of 17 bytes; the flips at `mib
  // - 1` and `mib` fall on either side of the first MiB.
  const std::string big = support::BinaryContent(3 * mib + 17);
  struct Case {
    const char* Name;
    std::string First;
    std::string Second;
    bool Same;
  };
  const Case cases[] = {
      {.Name = "both empty", .First = "", .Second = "", .Same = true},
      {.Name = "equal and longer than a buffer", .First = big, .Second = big, .Same = true},
      {.Name = "different sizes", .First = "abc", .Second = "abcd", .Same = false},
      {.Name = "first byte", .First = big, .Second = flipped(big, 0), .Same = false},
      {.Name = "last byte of the first buffer", .First = big, .Second = flipped(big, mib - 1), .Same = false},
      {.Name = "first byte of the second buffer", .First = big, .Second = flipped(big, mib), .Same = false},
      {.Name = "last byte", .First = big, .Second = flipped(big, big.size() - 1), .Same = false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    WriteFile(tmp / "a", c.First);
    WriteFile(tmp / "b", c.Second);
    EXPECT_EQ(IsSameContentOrExit(tmp / "a", tmp / "b"), c.Same) << c.Name;
    EXPECT_EQ(IsSameContentOrExit(tmp / "b", tmp / "a"), c.Same) << c.Name;
  }
}

TEST(IsSameContentOrExit, AFileThatCannotBeReadEndsTheProcessWithTheDigestMessage) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  support::MakeSocket(tmp / "socket");
  std::filesystem::create_directories(tmp / "folder");
  struct Case {
    std::string First;
    // The folder case gives one path twice: opening it for reading works and the read fails, so
    // equal paths must not be called the same unread.
    std::string Second;
    std::string Err;
  };
  const Case cases[] = {
      {tmp / "file", tmp / "missing",
       support::CannotDigest(tmp / "missing", "open " + tmp / "missing" + ": No such file or directory")},
      {tmp / "socket", tmp / "file",
       support::CannotDigest(tmp / "socket", "open " + tmp / "socket" + ": No such device or address")},
      {tmp / "folder", tmp / "folder",
       support::CannotDigest(tmp / "folder", "read " + tmp / "folder" + ": Is a directory")},
  };
  for (const auto& c : cases) {
    // Run in a child, because the call ends the process it runs in and would take the other tests
    // with it.
    Result r = RunInChild([&] { IsSameContentOrExit(c.First, c.Second); });
    EXPECT_EQ(r, (Result{"", c.Err, 1})) << c.First;
  }
}

// The comparison the merge runs on several threads never ends the process:
// whatever is not two readable regular files is left to the caller.
TEST(CompareRegularFilesAt, ComparesRegularFilesAndLeavesEverythingElseUnsure) {
  constexpr size_t mib = size_t{1} << 20;
  const std::string big = support::BinaryContent(2 * mib + 5);
  TempDir tmp;
  WriteFile(tmp / "a/equal", big);
  WriteFile(tmp / "b/equal", big);
  WriteFile(tmp / "a/late", big);
  WriteFile(tmp / "b/late", flipped(big, 2 * mib + 4));
  WriteFile(tmp / "a/sizes", "abc");
  WriteFile(tmp / "b/sizes", "abcd");
  WriteFile(tmp / "a/empty", "");
  WriteFile(tmp / "b/empty", "");
  WriteFile(tmp / "a/link", "x");
  // Points to the very file it is compared with, so following it would give Same; Unsure shows
  // that it is not followed.
  std::filesystem::create_symlink(tmp / "a/link", tmp / "b/link");
  WriteFile(tmp / "a/fifo", "");
  // Opening a FIFO for reading waits for a writer by default, and none comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((tmp / "b/fifo").c_str(), 0600), 0);
  WriteFile(tmp / "a/folder", "");
  std::filesystem::create_directory(tmp / "b/folder");
  WriteFile(tmp / "a/missing", "");
  struct Case {
    const char* Name;
    Sameness Want;
  };
  const Case cases[] = {
      {"equal", Sameness::Same},      {"empty", Sameness::Same},     {"late", Sameness::Different},
      {"sizes", Sameness::Different}, {"link", Sameness::Unsure},    {"fifo", Sameness::Unsure},
      {"folder", Sameness::Unsure},   {"missing", Sameness::Unsure},
  };
  const int a = ::open((tmp / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int b = ::open((tmp / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Shared by all the comparisons, so what a longer file left in it must not change the answer for
  // a shorter one.
  ContentBuffers buffers;
  for (const auto& c : cases) {
    EXPECT_EQ(CompareRegularFilesAt(a, c.Name, b, c.Name, buffers), c.Want) << c.Name;
    EXPECT_EQ(CompareRegularFilesAt(b, c.Name, a, c.Name, buffers), c.Want) << c.Name << " reversed";
  }
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace fs
