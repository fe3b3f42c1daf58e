/*
 * Builds zip archives, unpacks them with both unpacking functions, and compares the resulting
 * names, modes and contents with what is expected. Most tests loop over one table of the two
 * functions and give each its own destination, so that neither sees the other's files. Where the
 * test writer cannot produce an entry, the archive is reopened through libzip or its bytes are
 * edited before unpacking. An error is compared as text, and an empty text means success.
 */
#include "fs/unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fs/path.h"
#include "support/fs_helpers.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace fs {
namespace {

using support::ModeOf;
using support::NamesIn;
using support::ReadAll;
using support::TempDir;
using support::TextOf;
using support::UmaskScope;
using support::WriteFile;
using support::WriteZip;
using support::ZipEntry;

using UnzipFunc = console::MaybeError (*)(const std::string&, const std::string&);

struct Operation {
  const char* Name;
  UnzipFunc Func;
};
const Operation operations[] = {{"UnzipFile", &UnzipFile}, {"Unzip", &Unzip}};

// Reopens an archive written by WriteZip to give one entry what the writer
// cannot: DOS attribute bits or the stored method.
void changeEntry(const std::string& archive, const std::string& name,
                 const std::function<void(zip_t*, zip_uint64_t)>& change) {
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), 0, &code);
  if (za == nullptr) throw std::runtime_error("cannot reopen " + archive);
  zip_int64_t index = zip_name_locate(za, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) throw std::runtime_error("no entry " + name);
  change(za, static_cast<zip_uint64_t>(index));
  // libzip holds changes back until the archive is closed, so the entry is altered on disk only if
  // this succeeds.
  if (zip_close(za) != 0) throw std::runtime_error("cannot rewrite " + archive);
}

void setDosAttributes(const std::string& archive, const std::string& name, zip_uint32_t attributes) {
  changeEntry(archive, name, [&](zip_t* za, zip_uint64_t i) {
    // With DOS as the host system the low bits of the attributes count: 0x01 is read-only and 0x10
    // a folder, so 0x11 marks a read-only folder.
    zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, attributes);
  });
}

class UnzipTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string archive = tmp / "archive.zip";
};

TEST_F(UnzipTest, EachOperationGivesItsOwnModes) {
  WriteZip(archive, {
                        {"bin/", "", 0700},
                        {"bin/tool", "#!/bin/sh\n", 0755},
                        {"lib/deep/data.txt", "data", 0640},
                        {"plain/", "", std::nullopt},
                        {"plain.txt", "text", std::nullopt},
                        {"ro.txt", "locked", std::nullopt},
                        {"rodir/", "", std::nullopt},
                    });
  setDosAttributes(archive, "ro.txt", 0x01);
  setDosAttributes(archive, "rodir/", 0x11);

  struct Want {
    const char* Path;
    unsigned UnzipFileMode;
    unsigned UnzipMode;
  };
  // Files come out alike from both: the recorded mode, 0666 where none is recorded, 0444 for a DOS
  // read-only file. Folders differ. UnzipFile gives a folder entry its recorded mode, or 0777
  // without one, and uses 0755 for the destination and for parents such as lib that have no entry
  // of their own. Unzip asks for 0777 for every folder, even the read-only one. The empty path
  // stands for the destination itself.
  const Want wants[] = {
      {"", 0755, 0777},      {"bin", 0700, 0777},       {"bin/tool", 0755, 0755},
      {"lib", 0755, 0777},   {"lib/deep", 0755, 0777},  {"lib/deep/data.txt", 0640, 0640},
      {"plain", 0777, 0777}, {"plain.txt", 0666, 0666}, {"ro.txt", 0444, 0444},
      {"rodir", 0555, 0777},
  };
  // No mask shows the bits asked for; a mask shows that it is honoured.
  for (mode_t mask : {mode_t{0}, mode_t{027}}) {
    for (const auto& op : operations) {
      const std::string dest = tmp / (std::string(op.Name) + "-" + std::to_string(mask));
      {
        // The mask covers the unpacking alone and is back to its former value before the checks.
        UmaskScope scope(mask);
        ASSERT_EQ(TextOf(op.Func(archive, dest)), "") << op.Name;
      }
      EXPECT_EQ(support::TreeOf(dest),
                (std::vector<std::string>{"bin", "bin/tool", "lib", "lib/deep", "lib/deep/data.txt", "plain",
                                          "plain.txt", "ro.txt", "rodir"}))
          << op.Name;
      for (const auto& w : wants) {
        // Under mask 027 a wanted 0777 becomes 0750, 0666 becomes 0640, and 0640 stays as it is.
        const unsigned want = (op.Func == &UnzipFile ? w.UnzipFileMode : w.UnzipMode) & ~mask;
        EXPECT_EQ(ModeOf(Join(dest, w.Path)), want) << op.Name << " mask " << mask << " path \"" << w.Path << '"';
      }
      EXPECT_EQ(ReadAll(dest + "/bin/tool"), "#!/bin/sh\n");
      EXPECT_EQ(ReadAll(dest + "/lib/deep/data.txt"), "data");
      EXPECT_EQ(ReadAll(dest + "/ro.txt"), "locked");
    }
  }
}

TEST_F(UnzipTest, StoredAndDeflatedContentComesOutWhole) {
  // Longer than one read buffer and with every byte value.
  std::string content(200 * 1024 + 3, '\0');
  // Seven is odd, so i * 7 runs through all 256 byte values, but it repeats every 256 bytes.
  // Adding i / 251 shifts the pattern: byte 0 is 0 while byte 256 is 1. A block written twice or
  // in the wrong place therefore shows.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  WriteZip(archive, {{"deflated.bin", content, 0644}, {"stored.bin", content, 0644}});
  changeEntry(archive, "stored.bin",
              [](zip_t* za, zip_uint64_t i) { zip_set_file_compression(za, i, ZIP_CM_STORE, 0); });
  for (const auto& op : operations) {
    const std::string dest = tmp / op.Name;
    ASSERT_EQ(TextOf(op.Func(archive, dest)), "") << op.Name;
    // Compared inside EXPECT_TRUE so that a failure does not print 200 KiB of binary data.
    EXPECT_TRUE(ReadAll(dest + "/deflated.bin") == content) << op.Name;
    EXPECT_TRUE(ReadAll(dest + "/stored.bin") == content) << op.Name;
  }
}

TEST_F(UnzipTest, TheProgressHookHearsEveryEntryDoneOfAll) {
  // The folder entry counts as well, so the total is 3, and the first call already reports one
  // entry done.
  WriteZip(archive, {{"a/", "", 0755}, {"a/one", "1", 0644}, {"two", "2", 0644}});
  std::vector<std::pair<int64_t, int64_t>> heard;
  ASSERT_EQ(TextOf(Unpack(archive, tmp / "out", UnpackFolders::AsNeeded,
                          [&](int64_t done, int64_t total) { heard.emplace_back(done, total); })),
            "");
  EXPECT_EQ(heard, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(UnzipTest, AnEmptyArchiveCreatesOnlyTheUnzipFileDestination) {
  // libzip will not write an archive without entries: the bare end record.
  WriteFile(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  UmaskScope mask(0);
  EXPECT_EQ(TextOf(UnzipFile(archive, tmp / "a/dest")), "");
  EXPECT_EQ(ModeOf(tmp / "a/dest"), 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "a/dest"));
  EXPECT_EQ(TextOf(Unzip(archive, tmp / "b/dest")), "");
  // Unzip makes folders as entries need them, so without entries not even the parent b appears.
  EXPECT_FALSE(std::filesystem::exists(tmp / "b"));
}

TEST_F(UnzipTest, ExistingFilesAreReplaced) {
  WriteZip(archive, {{"a.txt", "new", 0644}});
  for (const auto& op : operations) {
    const std::string dest = tmp / op.Name;
    // The old text is longer than the new, so a file overwritten without being cut short would
    // keep a tail of it.
    WriteFile(dest + "/a.txt", "old and much longer");
    ASSERT_EQ(TextOf(op.Func(archive, dest)), "") << op.Name;
    EXPECT_EQ(ReadAll(dest + "/a.txt"), "new") << op.Name;
  }
}

// An empty folder that cannot be made would otherwise go missing without a
// word; here a file of the destination holds its name.
TEST_F(UnzipTest, AFolderEntryThatCannotBeCreatedIsAnError) {
  WriteZip(archive, {{"a.txt", "a", 0644}, {"logs/", "", 0755}});
  for (const auto& op : operations) {
    const std::string dest = tmp / op.Name;
    WriteFile(dest + "/logs", "a file of the same name");
    // The text is that of ENOTDIR, although mkdir on the name of an existing file would itself
    // report that the file exists.
    EXPECT_EQ(TextOf(op.Func(archive, dest)), "mkdir " + dest + "/logs: Not a directory") << op.Name;
  }
}

TEST_F(UnzipTest, EntriesClimbingOutOfTheDestinationAreRefused) {
  // The sibling case shares the destination's name as a prefix, which only
  // the trailing separator of the check tells apart.
  const char* names[] = {"../evil.txt", "a/../../evil.txt", "../dest-sibling/x.txt", "../up/"};
  int n = 0;
  for (const char* name : names) {
    for (const auto& op : operations) {
      // Each of the eight runs has its own root around the destination, so a file that climbed out
      // one level would show up in the listing of that root.
      const std::string root = tmp / ("case" + std::to_string(n++));
      const std::string zip = root + "/archive.zip";
      const std::string dest = root + "/dest";
      std::filesystem::create_directory(root);
      // The good entry comes first and stays unpacked: the refusal stops at the bad entry and does
      // not undo earlier ones.
      WriteZip(zip, {{"ok.txt", "fine", 0644}, {name, "bad", 0644}});
      EXPECT_EQ(TextOf(op.Func(zip, dest)), Join(dest, name) + ": illegal file path") << op.Name << ' ' << name;
      EXPECT_EQ(NamesIn(root), (std::vector<std::string>{"archive.zip", "dest"})) << op.Name << ' ' << name;
      EXPECT_EQ(NamesIn(dest), std::vector<std::string>{"ok.txt"}) << op.Name << ' ' << name;
    }
  }
}

TEST_F(UnzipTest, LinksAndSpecialEntriesAreLeftOut) {
  WriteZip(archive, {{"update/update", "tool", 0755}, {"update/link", "/bin/false", 0777}, {"update/fifo", "", 0644}});
  // The upper 16 bits of the attributes hold the Unix mode with its file type, which is how an
  // entry says that it is a link or a FIFO. Such entries are passed over without an error.
  changeEntry(archive, "update/link", [](zip_t* za, zip_uint64_t i) {
    zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  });
  changeEntry(archive, "update/fifo", [](zip_t* za, zip_uint64_t i) {
    zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFIFO | 0644u) << 16);
  });
  for (const auto& op : operations) {
    const std::string dest = tmp / op.Name;
    ASSERT_EQ(TextOf(op.Func(archive, dest)), "") << op.Name;
    EXPECT_EQ(support::TreeOf(dest), (std::vector<std::string>{"update", "update/update"})) << op.Name;
    EXPECT_EQ(ReadAll(dest + "/update/update"), "tool") << op.Name;
  }
}

TEST_F(UnzipTest, AnEntryWithABadChecksumIsAnErrorAndLeavesNothingOfItself) {
  const std::string content(4096, 'a');
  WriteZip(archive, {{"good.txt", "fine", 0644}, {"bad.txt", content, 0644}});
  // Stored without compression, the content appears literally in the archive, where the search
  // below can find it. The changed byte then lies within the data, and the headers stay intact.
  changeEntry(archive, "bad.txt", [](zip_t* za, zip_uint64_t i) { zip_set_file_compression(za, i, ZIP_CM_STORE, 0); });
  // Alter one stored byte of the content: the checksum no longer matches.
  std::string bytes = ReadAll(archive);
  const size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'b';
  WriteFile(archive, bytes);
  for (const auto& op : operations) {
    const std::string dest = tmp / op.Name;
    EXPECT_NE(TextOf(op.Func(archive, dest)), "") << op.Name;
    EXPECT_EQ(NamesIn(dest), std::vector<std::string>{"good.txt"}) << op.Name;
  }
}

TEST_F(UnzipTest, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  // A small file system: 1 MiB of free space at most.
  const std::string small = tmp / "small";
  std::filesystem::create_directory(small);
  // Mounting needs privileges that a test run may lack, so a failed mount skips the test.
  if (::system(("mount -t tmpfs -o size=1m tmpfs '" + small + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  // The archive itself would fit into the small file system, so the refusal has to come from the
  // unpacked size, 4 << 20 or 4194304 bytes.
  WriteZip(archive, {{"big.bin", std::string(4 << 20, '\0'), 0644}});  // compresses to a few KiB
  for (const auto& op : operations) {
    const std::string dest = small + "/" + op.Name;
    EXPECT_NE(TextOf(op.Func(archive, dest)).find(" unpacks to 4194304 bytes, more than the "), std::string::npos)
        << op.Name;
    EXPECT_FALSE(std::filesystem::exists(dest + "/big.bin")) << op.Name;
  }
  (void)::system(("umount '" + small + "'").c_str());
}

TEST_F(UnzipTest, OddNamesThatStayInsideAreUnpacked) {
  // A leading slash is taken as relative to the destination, and dot parts and doubled slashes are
  // resolved before folders are made: a/../b.txt gives b.txt and leaves no folder a. The
  // destination is passed with a trailing slash, which must not upset the check for names that
  // climb out.
  WriteZip(archive,
           {{"/abs.txt", "1", 0644}, {"a/../b.txt", "2", 0644}, {"./c.txt", "3", 0644}, {"x//y.txt", "4", 0644}});
  for (const auto& op : operations) {
    const std::string dest = tmp / op.Name;
    ASSERT_EQ(TextOf(op.Func(archive, dest + "/")), "") << op.Name;
    EXPECT_EQ(support::TreeOf(dest), (std::vector<std::string>{"abs.txt", "b.txt", "c.txt", "x", "x/y.txt"}))
        << op.Name;
    EXPECT_EQ(ReadAll(dest + "/x/y.txt"), "4");
  }
}

TEST_F(UnzipTest, ArchivesThatCannotBeOpenedAreErrors) {
  WriteFile(tmp / "not.zip", "this is plain text, not an archive");
  // A file of no bytes is not an archive without entries, which would still have its 22-byte end
  // record.
  WriteFile(tmp / "empty.zip", "");
  std::filesystem::create_directory(tmp / "folder.zip");
  for (const auto& op : operations) {
    EXPECT_EQ(TextOf(op.Func(tmp / "missing.zip", tmp / "dest")), "open " + tmp / "missing.zip" + ": No such file")
        << op.Name;
    EXPECT_EQ(TextOf(op.Func(tmp / "not.zip", tmp / "dest")), "open " + tmp / "not.zip" + ": Not a zip archive")
        << op.Name;
    EXPECT_EQ(TextOf(op.Func(tmp / "empty.zip", tmp / "dest")), "open " + tmp / "empty.zip" + ": Not a zip archive")
        << op.Name;
    EXPECT_EQ(TextOf(op.Func(tmp / "folder.zip", tmp / "dest")),
              "open " + tmp / "folder.zip" + ": Operation not supported")
        << op.Name;
    EXPECT_FALSE(std::filesystem::exists(tmp / "dest")) << op.Name;
  }
}

// The archive is read through a buffer of 1 MiB: entries that start,
// end and lie across its edges, and an archive many times its size, come
// out byte for byte.
TEST_F(UnzipTest, EntriesAcrossTheReadBufferComeOutWhole) {
  uint64_t state = 42;
  const auto noise = [&](size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
      // The product wraps modulo 2 to the 64th, which is well defined for unsigned numbers, and
      // the top byte is taken because the low bits of such a generator repeat quickly. The fixed
      // start gives the same bytes on every run, and noise hardly compresses, so the packed
      // entries stay large enough to cross the buffer.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(state >> 56);
    }
    return bytes;
  };
  std::vector<ZipEntry> entries;
  // The entries are part0 to part4. With the headers before it, part1 starts below the
  // 1048576-byte edge and ends beyond it; part2 alone spans three buffers' worth; part3 is empty,
  // and part4 has to be found after it.
  for (const size_t size : {size_t{1}, size_t{(1 << 20) - 7}, size_t{3 << 20}, size_t{0}, size_t{65537}}) {
    entries.push_back({"part" + std::to_string(entries.size()), noise(size), 0644});
  }
  WriteZip(archive, entries);
  // Stored, the bytes in the archive are the entries' own.
  changeEntry(archive, "part2", [](zip_t* za, zip_uint64_t i) { zip_set_file_compression(za, i, ZIP_CM_STORE, 0); });
  for (const auto& op : operations) {
    const std::string dest = tmp / op.Name;
    ASSERT_EQ(TextOf(op.Func(archive, dest)), "") << op.Name;
    for (const auto& entry : entries) {
      EXPECT_TRUE(ReadAll(dest + "/" + entry.Name) == entry.Content) << op.Name << " " << entry.Name;
    }
  }
}

}  // namespace
}  // namespace fs
