#include "fs/compare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;

std::string flipped(std::string text, size_t at) {
  text[at] = static_cast<char>(text[at] ^ 0x01);
  return text;
}

TEST(IsSameContent, ComparesEveryByte) {
  constexpr size_t mib = size_t{1} << 20;
  const std::string big = support::BinaryContent(3 * mib + 17);
  struct Case {
    const char* Name;
    std::string First;
    std::string Second;
    bool Same;
  };
  const Case cases[] = {
      {"both empty", "", "", true},
      {"equal and longer than a buffer", big, big, true},
      {"different sizes", "abc", "abcd", false},
      {"first byte", big, flipped(big, 0), false},
      {"last byte of the first buffer", big, flipped(big, mib - 1), false},
      {"first byte of the second buffer", big, flipped(big, mib), false},
      {"last byte", big, flipped(big, big.size() - 1), false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    WriteFile(tmp / "a", c.First);
    WriteFile(tmp / "b", c.Second);
    EXPECT_EQ(IsSameContent(tmp / "a", tmp / "b"), c.Same) << c.Name;
    EXPECT_EQ(IsSameContent(tmp / "b", tmp / "a"), c.Same) << c.Name;
  }
}

TEST(IsSameContent, AFileThatCannotBeReadEndsTheProcessWithTheDigestMessage) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  support::MakeSocket(tmp / "socket");
  std::filesystem::create_directories(tmp / "folder");
  const std::string msg = "kavo-update: unable to calculate the MD5 of the specified file '";
  struct Case {
    std::string First;
    std::string Second;
    std::string Err;
  };
  const Case cases[] = {
      {tmp / "file", tmp / "missing",
       msg + tmp / "missing" + "' reason: open " + tmp / "missing" + ": No such file or directory\n"},
      {tmp / "socket", tmp / "file",
       msg + tmp / "socket" + "' reason: open " + tmp / "socket" + ": No such device or address\n"},
      {tmp / "folder", tmp / "folder",
       msg + tmp / "folder" + "' reason: read " + tmp / "folder" + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    Result r = RunInChild([&] { IsSameContent(c.First, c.Second); });
    EXPECT_EQ(r, (Result{"", c.Err, 1})) << c.First;
  }
}

}  // namespace
}  // namespace fs
