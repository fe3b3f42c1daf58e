/*
 * Checks MD5 digests of files against fixed values, both through the call that returns the digest
 * and through the one that compares it with an expected string. Inputs are written to a temporary
 * folder held by the fixture. Both calls end the process on failure, so failing cases run in a
 * child process and are judged by its output and status.
 */
#include "fs/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::MakeSocket;

using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;

class Md5Test : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(Md5Test, DigestsAreLowerCaseHex) {
  struct Case {
    std::string Content;
    const char* Digest;
  };
  // Digests from the md5sum tool; the long one needs several reads.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(3000000, 'a'), "99ddc9a3a46ea62c95652bdf937a1fb8"},
  };
  for (const auto& c : cases) {
    WriteFile(tmp / "file", c.Content);
    EXPECT_EQ(CalculateMD5OrExit(tmp / "file"), c.Digest) << c.Content.size() << " bytes";
  }
}

TEST_F(Md5Test, IsMD5EqualIgnoresLetterCase) {
  WriteFile(tmp / "empty", "");
  const std::string empty = tmp / "empty";
  EXPECT_TRUE(IsMD5EqualOrExit(empty, "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_TRUE(IsMD5EqualOrExit(empty, "D41D8CD98F00B204E9800998ECF8427E"));
  EXPECT_TRUE(IsMD5EqualOrExit(empty, "D41d8Cd98f00B204e9800998ecF8427e"));
  EXPECT_FALSE(IsMD5EqualOrExit(empty, "900150983cd24fb0d6963f7d28e17f72"));
  // One digit short, 31 instead of 32: a matching prefix is not a match.
  EXPECT_FALSE(IsMD5EqualOrExit(empty, "d41d8cd98f00b204e9800998ecf8427"));
  EXPECT_FALSE(IsMD5EqualOrExit(empty, ""));
}

TEST_F(Md5Test, AnUnreadableFileEndsTheProcess) {
  MakeSocket(tmp / "sock");
  std::filesystem::create_directory(tmp / "folder");
  struct Case {
    const char* Name;
    const char* Reason;
  };
  // Opening a socket by its path fails at once, while a folder opens and fails only when read, so
  // the reasons name different steps.
  const Case cases[] = {
      {"missing", "open {}: No such file or directory"},
      {"sock", "open {}: No such device or address"},
      {"folder", "read {}: Is a directory"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp / c.Name;
    std::string reason = c.Reason;
    // The path is known only at run time, so it takes the place of the two characters {}.
    reason.replace(reason.find("{}"), 2, path);
    const Result want{"", support::CannotDigest(path, reason), 1};
    EXPECT_EQ(RunInChild([&] { CalculateMD5OrExit(path); }), want) << c.Name;
    EXPECT_EQ(RunInChild([&] { IsMD5EqualOrExit(path, "d41d8cd98f00b204e9800998ecf8427e"); }), want) << c.Name;
  }
}

}  // namespace
}  // namespace fs
