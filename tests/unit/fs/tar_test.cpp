/*
 * Writes small archives with the tar writer, then checks the bytes at known header offsets and
 * what the index reader accepts or refuses. The refusal cases start from a good archive and alter
 * one thing each. Altered headers go through a helper that mends the checksum, because a checksum
 * error would otherwise hide the error under test. Archives pass through files in the test's
 * temporary folder, since writer and reader work on descriptors.
 */
#include "fs/tar.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fs_helpers.h"
#include "support/temp_dir.h"

namespace fs {
namespace tar_test {
namespace {

using support::TempDir;

// The archive's bytes, written by the writer from (name, content) pairs.
std::string archiveOf(const TempDir& tmp, const std::vector<std::pair<std::string, std::string>>& members) {
  const std::string path = tmp / "written.tar";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  TarWriter tar(fd.Get(), path);
  for (const auto& [name, content] : members) EXPECT_EQ(tar.AddBytes(name, content), std::nullopt);
  EXPECT_EQ(tar.Finish(), std::nullopt);
  fd.Reset();
  return support::ReadAll(path);
}

console::MaybeError indexOf(const TempDir& tmp, const std::string& bytes, std::vector<TarMember>& members) {
  const std::string path = tmp / "read.tar";
  support::WriteFile(path, bytes);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY));
  return ReadTarIndex(fd.Get(), static_cast<int64_t>(bytes.size()), 10, members);
}

// A header field set to `value` and the checksum made right again, as an
// archive made by another tool would have it.
std::string withField(std::string bytes, size_t header, size_t at, const std::string& value) {
  std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header + at));
  int64_t sum = 0;
  // The checksum is the sum of the header's 512 unsigned bytes, with its own eight bytes, 148 to
  // 155, counted as spaces. A plain char may be signed, and bytes above 127 would then lower the
  // sum.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(bytes[header + i]);
  // Six octal digits suffice: 512 bytes of 255 give 130560, which is 377000 in octal. They fill
  // bytes 148 to 153, a NUL follows at 154, and byte 155 keeps what the writer put there.
  const std::string field = fmt::format("{:06o}", sum);
  std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header + 148));
  bytes[header + 154] = '\0';
  return bytes;
}

TEST(Tar, WrittenMembersReadBackInOrderWithFixedOwnersModesAndTimes) {
  TempDir tmp;
  const std::string bytes = archiveOf(tmp, {{"manifest.json", "{}\n"}, {"a/b.zip", std::string(700, 'x')}});
  // Whole blocks: two headers, one and two data blocks, the end.
  EXPECT_EQ(bytes.size(), size_t{512} * (2 + 1 + 2 + 2));
  EXPECT_EQ(bytes.substr(100, 8), std::string("0000644\0", 8));
  // The literals are split because an octal escape takes up to three digits: joined, \0 and the
  // next two zeros would become a single NUL. The explicit length keeps the NULs, at which a plain
  // C string would end.
  EXPECT_EQ(bytes.substr(108, 16), std::string("0000000\0"
                                               "0000000\0",
                                               16));
  EXPECT_EQ(bytes.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(bytes.substr(257, 8), std::string("ustar\0"
                                              "00",
                                              8));
  EXPECT_EQ(archiveOf(tmp, {{"manifest.json", "{}\n"}, {"a/b.zip", std::string(700, 'x')}}), bytes);

  std::vector<TarMember> members;
  ASSERT_EQ(indexOf(tmp, bytes, members), std::nullopt);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].Name, "manifest.json");
  EXPECT_EQ(members[1].Name, "a/b.zip");
  EXPECT_EQ(members[1].Size, 700);
  // The first header lies at 0, its data at 512 and the second header at 1024, so this data starts
  // at 1536.
  EXPECT_EQ(members[1].Offset, 3 * 512);
  const UniqueFd fd(::open((tmp / "read.tar").c_str(), O_RDONLY));
  std::string content;
  ASSERT_EQ(StreamTarMember(fd.Get(), members[1],
                            [&content](std::string_view piece) -> console::MaybeError {
                              content.append(piece);
                              return std::nullopt;
                            }),
            std::nullopt);
  EXPECT_EQ(content, std::string(700, 'x'));
}

TEST(Tar, NamesThatLeaveTheirFolderCannotBeWritten) {
  TempDir tmp;
  // The list covers empty and dot parts, a control character, and a name one byte longer than the
  // header's 100-byte name field. A fresh writer for each name keeps one refusal from causing the
  // next.
  for (const std::string& name : std::vector<std::string>{"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/",
                                                          "a\nb", std::string(101, 'n')}) {
    EXPECT_FALSE(IsSafeTarName(name)) << name;
    const UniqueFd fd(::open((tmp / "x.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    TarWriter tar(fd.Get(), "x.tar");
    EXPECT_NE(tar.AddBytes(name, "x"), std::nullopt) << name;
  }
  EXPECT_TRUE(IsSafeTarName("updates/KAVO-BASALT-UPDATE-4.9.0-0001.zip"));
}

TEST(Tar, AnythingButPlainFilesWithSafeNamesThatFitIsRefused) {
  TempDir tmp;
  const std::string good = archiveOf(tmp, {{"manifest.json", "{}\n"}, {"data", "abc"}});
  const size_t second = 1024;  // the second member's header
  struct Case {
    std::string Name;
    std::string Bytes;
    std::string Error;
  };
  std::string damaged = good;
  // This byte lies past the NUL that ends 'data', so the name still reads the same and the
  // checksum, left as it was, is what gives the damage away.
  damaged[second + 5] ^= 1;
  const std::string cut = good.substr(0, second + 1024);
  // The size 77777 is octal for 32767 bytes, while the whole archive has 3072. The name "/x"
  // brings two NULs to cover the rest of 'data'; without them it would read '/xta'.
  const Case cases[] = {
      {"a symbolic link", withField(good, second, 156, "2"), "the member 'data' of the bundle is not a plain file"},
      {"a hard link", withField(good, second, 156, "1"), "the member 'data' of the bundle is not a plain file"},
      {"a folder", withField(good, second, 156, "5"), "the member 'data' of the bundle is not a plain file"},
      {"a name that leads up", withField(good, second, 0, "../x"), "the member '../x' leads outside the bundle"},
      {"an absolute name", withField(good, second, 0, std::string("/x\0\0", 4)),
       "the member '/x' leads outside the bundle"},
      {"a name given twice", withField(good, second, 0, std::string("manifest.json\0", 14)),
       "the member 'manifest.json' is in the bundle twice"},
      {"a long name in the prefix", withField(good, second, 345, "p"), "the member 'data' has a long name"},
      {"a size past the end", withField(good, second, 124, "00000077777"),
       "the member 'data' runs past the bundle's end"},
      {"a size that is not a number", withField(good, second, 124, "0000000x003"), "the member 'data' has no size"},
      {"a damaged header", damaged, "the header at byte 1024 of the bundle is damaged"},
      {"no end", cut, "the bundle ends without the end of its archive"},
  };
  for (const Case& c : cases) {
    std::vector<TarMember> members;
    const console::MaybeError err = indexOf(tmp, c.Bytes, members);
    ASSERT_NE(err, std::nullopt) << c.Name;
    EXPECT_EQ(err->Text, c.Error) << c.Name;
  }
}

}  // namespace
}  // namespace tar_test
}  // namespace fs
