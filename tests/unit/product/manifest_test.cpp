/*
 * Exercises the manifest of a backup: its text form, the refusal of damaged text, the order of its
 * entries and the comparison of a folder on disk with it. Some tests work on text or on manifests
 * built by hand. The fixture instead lays out a small real tree, describes it, fills in digests
 * and writes the manifest, so that a test can change the disk and ask which difference is named
 * first. A tree listed after the manifest was written has to go through LeaveOutManifest before it
 * is compared, since the manifest does not record itself.
 */
#include "product/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs/copy.h"
#include "support/fs_helpers.h"
#include "support/temp_dir.h"

namespace product {
namespace {

using support::TempDir;
using support::WriteFile;
namespace stdfs = std::filesystem;

// Stand for SHA-256 digests, which are 64 hex characters long; the parser refuses one of 63. No
// file content hashes to them, so the tests assign them by hand.
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

TEST(ManifestText, EveryNameAndTargetComesBackAsItWas) {
  Manifest manifest;
  // The entries are listed in tree order, as the parser refuses any other. The names and targets
  // hold what could break a line based format: spaces, a newline, a leading '-', an empty target,
  // and a literal "%20" that must not come back as a space.
  manifest.Entries = {
      {.Relative = "/-lead", .Type = 'f', .Mode = 0600, .Size = 0, .Digest = digestA},
      {.Relative = "/bin", .Type = 'd', .Mode = 0755},
      {.Relative = "/bin/run me.sh",
       .Type = 'f',
       .Mode = 04755,
       .Size = 12,
       .Digest = digestB,
       .Source = FileSource{.Device = 2049, .Inode = 77, .ModifiedNs = 1, .ChangedNs = 1700000000123456789}},
      {.Relative = "/bin/x%20\ny\x7f\xc3\xa9", .Type = 'f', .Mode = 0644, .Size = 3, .Digest = digestA},
      {.Relative = "/link", .Type = 'l', .Mode = 0777, .Size = 9, .Target = "-../a b%"},
      {.Relative = "/link2", .Type = 'l', .Mode = 0777, .Size = 0, .Target = ""},
  };
  // Nine newlines are the header, the run, six entries and the end line. The newline inside the
  // fourth name would make a tenth if it were written as it is.
  const std::string text = ManifestText(manifest);
  // One line an entry, whatever the names hold, after the header and the run.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
  Manifest read;
  ASSERT_EQ(ParseManifest(text, read), std::nullopt) << text;
  EXPECT_EQ(read.Entries, manifest.Entries);
}

TEST(ManifestText, ADamagedManifestIsRefusedNamingItsLine) {
  const std::string header = "kavo-update backup manifest 1\n";
  // The fields are type, permission bits, size, digest, file identity and path, with '-' where
  // there is no identity. With the header before it and "end 1" after it this is a whole manifest,
  // which most cases below damage in one place.
  const std::string file = "f 0644 3 " + digestA + " - /a\n";
  struct Case {
    std::string Text;
    std::string Error;
  };
  const Case cases[] = {
      {"", "empty"},
      {"some other file\nend 0\n", "line 1: not a backup manifest"},
      {header + file, "cut short: it has no end line"},
      {header + file + "end 1", "line 3: cut short"},
      {header + file + "end 2\n", "line 3: the count of entries is not 1"},
      {header + file + "end 1\nf\n", "line 4: after the end"},
      {header + "f 0644 3 " + digestA.substr(1) + " - /a\nend 1\n", "line 2: no digest"},
      {header + "f 644 3 " + digestA + " - /a\nend 1\n", "line 2: no permission bits"},
      {header + "f 0644 -3 " + digestA + " - /a\nend 1\n", "line 2: no size"},
      {header + "d 0755 0 " + digestA + " - /a\nend 1\n", "line 2: a digest for what is not a file"},
      {header + "f 0644 3 " + digestA + " 1:2:3 /a\nend 1\n", "line 2: no file identity"},
      {header + "f 0644 3 " + digestA + " - a\nend 1\n", "line 2: no path"},
      {header + "f 0644 3 " + digestA + " - /x/../a\nend 1\n", "line 2: no path"},
      {header + "f 0644 3 " + digestA + " - /a%2\nend 1\n", "line 2: no path"},
      {header + "l 0777 1 - - /a\nend 1\n", "line 2: not an entry"},
      {header + "x 0644 3 " + digestA + " - /a\nend 1\n", "line 2: not an entry"},
      {header + file + file + "end 2\n", "line 3: out of order"},
  };
  for (const Case& c : cases) {
    Manifest read;
    const console::MaybeError err = ParseManifest(c.Text, read);
    EXPECT_EQ(err ? err->Text : "", c.Error) << c.Text;
  }
}

TEST(ManifestOrder, AFolderComesBeforeWhatItHoldsAndNamesInByteOrder) {
  // Plain string comparison would put "/a.b" before "/a/b", because '.' (0x2e) sorts below '/'
  // (0x2f). Tree order keeps all of "/a" together first. The loops compare every pair both ways,
  // and each path with itself, which must not be less.
  const std::vector<std::string> ordered = {"/a", "/a/b", "/a/b/c", "/a.b", "/a0", "/b"};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(TreeOrderLess(ordered[i], ordered[j]), i < j) << ordered[i] << " " << ordered[j];
    }
  }
}

// A backup laid out with a link, two names of one file and an attribute,
// and the manifest a backup writes for it; or, for an earlier tool's
// backup, one of the first version, which named the links it left out.
class ManifestCheck : public ::testing::Test {
 protected:
  // The work sits in a void method because ASSERT macros return from the function they are in,
  // which a constructor does not allow. It also lets a test lay the tree out again.
  ManifestCheck() { layOut(); }

  // Starts from nothing on each call and replaces the manifest too, so tree and manifest agree
  // again whatever a test did to either.
  void layOut() {
    stdfs::remove_all(backup);
    WriteFile(backup + "/conf/a.conf", "abc", 0644);
    WriteFile(backup + "/lib/core.jar", "jar", 0644);
    // A hard link: both names share one inode, which the manifest records and a later case breaks.
    ASSERT_EQ(::link((backup + "/lib/core.jar").c_str(), (backup + "/lib/same.jar").c_str()), 0);
    stdfs::create_symlink("a.conf", backup + "/conf/link");
    // False where the file system takes no user attributes; the tests use it to skip only the
    // attribute check.
    attributes = ::lsetxattr((backup + "/conf/a.conf").c_str(), "user.note", "x", 1, 0) == 0;
    stdfs::create_directories(backup + "/updates");
    // Fixed times, folders last: the manifest's folder gets its time back
    // once the manifest is written, as a backup does.
    for (const std::string entry : {"/conf/a.conf", "/lib/core.jar", "/conf/link", "/conf", "/lib", "/updates", ""}) {
      // chmod follows symbolic links, so the link is passed over, or its turn would change a.conf.
      // Setting the bits here makes them independent of the umask.
      if (!entry.ends_with("link")) ::chmod((backup + entry).c_str(), entry.ends_with(".jar") ? 0644 : 0755);
      // 1700000000 seconds and 5 nanoseconds are the 1700000000000000005 that the expected
      // messages show.
      const struct timespec t[2] = {{1700000000, 5}, {1700000000, 5}};
      ::utimensat(AT_FDCWD, (backup + entry).c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
    ::chmod((backup + "/conf/a.conf").c_str(), 0644);
    // Listed before the manifest is written, so the manifest gets no entry for itself.
    fs::TreeListing tree;
    ASSERT_EQ(fs::ListTree(backup, tree), std::nullopt);
    manifest =
        Manifest{.Version = 2, .Run = BackupRun{.Started = 1, .From = 10, .To = 40}, .Entries = DescribeTree(tree)};
    // Both names of the jar get digestB, as they are one file; folders and the link keep no
    // digest.
    for (ManifestEntry& e : manifest.Entries) {
      if (e.Type == 'f') e.Digest = e.Relative == "/conf/a.conf" ? digestA : digestB;
    }
    ASSERT_EQ(WriteManifest(backup, manifest), std::nullopt);
    const struct timespec t[2] = {{1700000000, 5}, {1700000000, 5}};
    ::utimensat(AT_FDCWD, (backup + "/updates").c_str(), t, AT_SYMLINK_NOFOLLOW);
  }

  // Lists the disk afresh on each call. Without LeaveOutManifest the manifest file would itself be
  // reported as added. The listing is checked with EXPECT, since ASSERT cannot be used in a
  // function that returns a value.
  std::optional<std::string> difference(const Manifest& against) {
    fs::TreeListing tree;
    EXPECT_EQ(fs::ListTree(backup, tree), std::nullopt);
    LeaveOutManifest(tree);
    return FirstDifference(against, tree);
  }

  TempDir tmp;
  const std::string backup = tmp / "backup";
  Manifest manifest;
  bool attributes = false;
};

TEST_F(ManifestCheck, TheFirstDifferenceInTreeOrderIsNamed) {
  EXPECT_EQ(difference(manifest), std::nullopt);
  Manifest read;
  bool found = false;
  ASSERT_EQ(ReadManifest(backup, read, found), std::nullopt);
  EXPECT_TRUE(found);
  EXPECT_EQ(read.Entries, manifest.Entries);
  EXPECT_EQ(read.Run, manifest.Run);
  EXPECT_EQ(ReadBackupRun(backup), manifest.Run);

  auto setTime = [&](const std::string& path, int64_t ns) {
    // Splits nanoseconds into the two timespec fields: 1600000000000000001 becomes 1600000000
    // seconds and 1 nanosecond. Access and modification time are set alike.
    const struct timespec t[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
  };
  struct Case {
    std::function<void()> Change;
    std::string Difference;
  };
  const int64_t recorded = 1700000000000000005;
  // Most changes disturb more than one property, and the text shows which one is named. Adding
  // '/conf/added' also moves the time of '/conf', which comes earlier in tree order, yet the added
  // file is reported. Rewriting a.conf changes its time as well, but the size is named. The
  // ownership case expects 0:0 as recorded, so the tree must have been created by root.
  const Case cases[] = {
      {[&] { WriteFile(backup + "/conf/added", ""); }, "'/conf/added' has been added"},
      {[&] { stdfs::remove(backup + "/conf/link"); }, "'/conf/link' is missing"},
      {[&] { WriteFile(backup + "/conf/a.conf", "abcd"); },
       "'/conf/a.conf' holds 4 bytes, where the manifest records 3"},
      {[&] { ::chmod((backup + "/conf/a.conf").c_str(), 0600); },
       "'/conf/a.conf' has the permission bits 0600, where the manifest records 0644"},
      {[&] {
         stdfs::remove(backup + "/lib/core.jar");
         stdfs::create_directory(backup + "/lib/core.jar");
       },
       "'/lib/core.jar' is a folder, where the manifest records a file"},
      {[&] { ::lchown((backup + "/conf/link").c_str(), 65534, 65534); },
       "'/conf/link' is owned by 65534:65534, where the manifest records 0:0"},
      {[&] { setTime(backup + "/lib/core.jar", 1600000000000000001); },
       "'/lib/core.jar' has the modification time 1600000000000000001, where the manifest records 1700000000000000005"},
      {[&] {
         stdfs::remove(backup + "/conf/link");
         // "b.conf" is as long as "a.conf", so the size of the link does not change. Its time
         // does, but the target is what gets named.
         stdfs::create_symlink("b.conf", backup + "/conf/link");
       },
       "'/conf/link' links to 'b.conf', where the manifest records 'a.conf'"},
      // A file of its own in place of a second name of one.
      {[&] {
         stdfs::remove(backup + "/lib/same.jar");
         WriteFile(backup + "/lib/same.jar", "jar", 0644);
         // Content, bits and time now equal those of the old name, leaving only the separate inode
         // to tell them apart.
         setTime(backup + "/lib/same.jar", recorded);
       },
       "'/lib/same.jar' is not the same file as '/lib/core.jar', as the manifest records"},
      // Only a folder's time: named once nothing else differs.
      {[&] { setTime(backup + "/lib", 1600000000000000002); },
       "'/lib' has the modification time 1600000000000000002, where the manifest records 1700000000000000005"},
      // The first in tree order, of two.
      {[&] {
         WriteFile(backup + "/lib/new.jar", "");
         stdfs::remove(backup + "/conf/a.conf");
       },
       "'/conf/a.conf' is missing"},
  };
  for (const Case& c : cases) {
    // Each change starts from a fresh tree; otherwise an earlier difference could hide the one
    // under test.
    layOut();
    c.Change();
    EXPECT_EQ(difference(manifest), c.Difference);
  }
  if (!attributes) GTEST_SKIP() << "the file system of " << tmp.Path() << " holds no extended attributes";
  // The new value "y" is as long as the old "x", so the check has to compare values and not only
  // names or lengths.
  layOut();
  ::lsetxattr((backup + "/conf/a.conf").c_str(), "user.note", "y", 1, 0);
  EXPECT_EQ(difference(manifest), "'/conf/a.conf' has other extended attributes than the manifest records");
}

// An earlier tool's backup is checked for what its manifest holds: bits,
// sizes and digests, the links it left out only named.
TEST_F(ManifestCheck, AManifestOfTheFirstVersionIsCheckedForWhatItHolds) {
  Manifest first{.Version = 1, .Run = std::nullopt, .Entries = {}};
  for (const ManifestEntry& e : manifest.Entries) {
    // The root folder and the second name of the jar get no entry in this version 1 manifest. The
    // other entries are copied without owner, times or file identity.
    if (e.Relative == "/" || e.Relative == "/lib/same.jar") continue;
    first.Entries.push_back(ManifestEntry{.Relative = e.Relative,
                                          .Type = e.Type,
                                          .Mode = e.Mode,
                                          .Size = e.Size,
                                          .Digest = e.Digest,
                                          .Target = e.Target});
  }
  // The link is in the manifest but absent from the backup, and that is no difference in this
  // version. The new owner of a.conf passes too, as nothing recorded contradicts it. Once the link
  // exists again it counts as added, although the manifest names it.
  stdfs::remove(backup + "/conf/link");
  stdfs::remove(backup + "/lib/same.jar");
  ::lchown((backup + "/conf/a.conf").c_str(), 65534, 65534);
  Manifest read;
  ASSERT_EQ(ParseManifest(ManifestText(first), read), std::nullopt);
  EXPECT_EQ(read.Version, 1);
  EXPECT_EQ(difference(read), std::nullopt);
  stdfs::create_symlink("a.conf", backup + "/conf/link");
  EXPECT_EQ(difference(read), "'/conf/link' has been added");
}

TEST_F(ManifestCheck, TheContentIsCheckedByItsDigests) {
  fs::TreeListing tree;
  ASSERT_EQ(fs::ListTree(backup, tree), std::nullopt);
  LeaveOutManifest(tree);
  // Runs parallel to tree.Entries: digests[i] belongs to entry i, and stays empty for folders and
  // links.
  std::vector<std::string> digests(tree.Entries.size());
  for (size_t i = 0; i < tree.Entries.size(); ++i) {
    if (tree.Entries[i].Relative == "/conf/a.conf") digests[i] = digestA;
    if (tree.Entries[i].Relative == "/lib/core.jar" || tree.Entries[i].Relative == "/lib/same.jar") {
      digests[i] = digestB;
    }
  }
  EXPECT_EQ(FirstChangedContent(manifest, tree, digests), std::nullopt);
  // Now both names of the jar carry the wrong digest while a.conf still matches, so the first of
  // the two in tree order is named.
  for (std::string& digest : digests) {
    if (digest == digestB) digest = digestA;
  }
  EXPECT_EQ(FirstChangedContent(manifest, tree, digests),
            "'/lib/core.jar' has changed: its content is not the one the manifest records");
}

TEST(ManifestRead, ALargeManifestIsWrittenWholeInItsPiecesAndReadBack) {
  // Far more than one piece of the writer: every entry comes back, in order.
  TempDir tmp;
  Manifest manifest{.Version = 2, .Run = BackupRun{.Started = 1700000000000, .From = 1, .To = 2}};
  manifest.Entries.push_back({.Relative = "/", .Type = 'd', .Mode = 0755});
  for (int i = 0; i < 20000; ++i) {
    // Counting from 100000 gives every name six digits, so byte order equals number order, as the
    // parser requires. Unpadded, "/file-10" would sort before "/file-2" and be refused.
    manifest.Entries.push_back({.Relative = "/file-" + std::to_string(100000 + i) + " with a longer name",
                                .Type = 'f',
                                .Mode = 0644,
                                .Size = i,
                                .Digest = i % 2 ? digestA : digestB});
  }
  // Guards the premise of the test. Digest and path alone take 64 + 31 characters an entry, 1.9
  // million for 20000 files, and the other fields carry the text past 2097152 bytes.
  ASSERT_GT(ManifestText(manifest).size(), size_t{2} << 20);
  ASSERT_EQ(WriteManifest(tmp.Path(), manifest), std::nullopt);
  EXPECT_EQ(support::ReadAll(ManifestPath(tmp.Path())), ManifestText(manifest));
  Manifest read;
  bool found = false;
  ASSERT_EQ(ReadManifest(tmp.Path(), read, found), std::nullopt);
  EXPECT_TRUE(found);
  EXPECT_EQ(read.Entries, manifest.Entries);
}

TEST(ManifestRead, ABackupWithoutManifestIsToldApartFromADamagedOne) {
  TempDir tmp;
  Manifest read;
  // Starts as true so that the check below proves ReadManifest sets it to false. A missing
  // manifest is no error, so a caller has to look at found as well as at the result.
  bool found = true;
  EXPECT_EQ(ReadManifest(tmp.Path(), read, found), std::nullopt);
  EXPECT_FALSE(found);
  // A folder in the manifest's place: something is there, so found is true, but it cannot be read
  // as a manifest and the error says why.
  stdfs::create_directories(ManifestPath(tmp.Path()));
  const console::MaybeError err = ReadManifest(tmp.Path(), read, found);
  EXPECT_TRUE(found);
  EXPECT_EQ(err ? err->Text : "", "it is not a regular file");
}

}  // namespace
}  // namespace product
