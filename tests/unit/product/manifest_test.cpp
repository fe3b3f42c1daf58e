#include "product/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

TEST(ManifestText, EveryNameAndTargetComesBackAsItWas) {
  Manifest manifest;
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
  const std::string text = ManifestText(manifest);
  // One line an entry, whatever the names hold.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
  Manifest read;
  ASSERT_EQ(ParseManifest(text, read), std::nullopt) << text;
  EXPECT_EQ(read.Entries, manifest.Entries);
}

TEST(ManifestText, ADamagedManifestIsRefusedNamingItsLine) {
  const std::string header = "kavo-update backup manifest 1\n";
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
  const std::vector<std::string> ordered = {"/a", "/a/b", "/a/b/c", "/a.b", "/a0", "/b"};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(TreeOrderLess(ordered[i], ordered[j]), i < j) << ordered[i] << " " << ordered[j];
    }
  }
}

class ManifestCheck : public ::testing::Test {
 protected:
  ManifestCheck() {
    WriteFile(backup + "/conf/a.conf", "abc", 0644);
    WriteFile(backup + "/lib/core.jar", "jar", 0644);
    stdfs::create_directories(backup + "/updates");
    ::chmod((backup + "/conf").c_str(), 0755);
    ::chmod((backup + "/lib").c_str(), 0755);
    ::chmod((backup + "/updates").c_str(), 0755);
    ::chmod(backup.c_str(), 0755);
    manifest.Entries = {
        {.Relative = "/conf", .Type = 'd', .Mode = 0755},
        {.Relative = "/conf/a.conf", .Type = 'f', .Mode = 0644, .Size = 3, .Digest = digestA},
        {.Relative = "/conf/link", .Type = 'l', .Mode = 0777, .Size = 6, .Target = "a.conf"},
        {.Relative = "/lib", .Type = 'd', .Mode = 0755},
        {.Relative = "/lib/core.jar", .Type = 'f', .Mode = 0644, .Size = 3, .Digest = digestB},
        {.Relative = "/updates", .Type = 'd', .Mode = 0755},
    };
    EXPECT_EQ(WriteManifest(backup, manifest), std::nullopt);
  }

  std::optional<std::string> difference() {
    fs::TreeListing tree;
    EXPECT_EQ(fs::ListTree(backup, tree), std::nullopt);
    LeaveOutManifest(tree);
    return FirstDifference(manifest, tree);
  }

  TempDir tmp;
  const std::string backup = tmp / "backup";
  Manifest manifest;
};

TEST_F(ManifestCheck, TheFirstDifferenceInTreeOrderIsNamed) {
  EXPECT_EQ(difference(), std::nullopt);
  Manifest read;
  bool found = false;
  ASSERT_EQ(ReadManifest(backup, read, found), std::nullopt);
  EXPECT_TRUE(found);
  EXPECT_EQ(read.Entries, manifest.Entries);

  struct Case {
    std::function<void()> Change;
    std::string Difference;
  };
  const Case cases[] = {
      {[&] { WriteFile(backup + "/conf/added", ""); }, "'/conf/added' has been added"},
      {[&] { stdfs::remove(backup + "/lib/core.jar"); }, "'/lib/core.jar' is missing"},
      {[&] { WriteFile(backup + "/conf/a.conf", "abcd"); },
       "'/conf/a.conf' holds 4 bytes, where the manifest records 3"},
      {[&] { ::chmod((backup + "/conf/a.conf").c_str(), 0600); },
       "'/conf/a.conf' has the permission bits 0600, where the manifest records 0644"},
      {[&] {
         stdfs::remove(backup + "/lib/core.jar");
         stdfs::create_directory(backup + "/lib/core.jar");
       },
       "'/lib/core.jar' is a folder, where the manifest records a file"},
      // The backup leaves the product's links out: one in it was put there.
      {[&] { stdfs::create_symlink("a.conf", backup + "/conf/link"); }, "'/conf/link' has been added"},
      // The first in tree order, of two.
      {[&] {
         WriteFile(backup + "/lib/new.jar", "");
         stdfs::remove(backup + "/conf/a.conf");
       },
       "'/conf/a.conf' is missing"},
  };
  for (const Case& c : cases) {
    const std::string saved = tmp / "saved";
    stdfs::copy(backup, saved, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    c.Change();
    EXPECT_EQ(difference(), c.Difference);
    stdfs::remove_all(backup);
    stdfs::rename(saved, backup);
  }
}

TEST_F(ManifestCheck, TheContentIsCheckedByItsDigests) {
  fs::TreeListing tree;
  ASSERT_EQ(fs::ListTree(backup, tree), std::nullopt);
  LeaveOutManifest(tree);
  std::vector<std::string> digests(tree.Entries.size());
  for (size_t i = 0; i < tree.Entries.size(); ++i) {
    if (tree.Entries[i].Relative == "/conf/a.conf") digests[i] = digestA;
    if (tree.Entries[i].Relative == "/lib/core.jar") digests[i] = digestB;
  }
  EXPECT_EQ(FirstChangedContent(manifest, tree, digests), std::nullopt);
  for (std::string& digest : digests) {
    if (digest == digestB) digest = digestA;
  }
  EXPECT_EQ(FirstChangedContent(manifest, tree, digests),
            "'/lib/core.jar' has changed: its content is not the one the manifest records");
}

TEST(ManifestRead, ABackupWithoutManifestIsToldApartFromADamagedOne) {
  TempDir tmp;
  Manifest read;
  bool found = true;
  EXPECT_EQ(ReadManifest(tmp.Path(), read, found), std::nullopt);
  EXPECT_FALSE(found);
  stdfs::create_directories(ManifestPath(tmp.Path()));
  const console::MaybeError err = ReadManifest(tmp.Path(), read, found);
  EXPECT_TRUE(found);
  EXPECT_EQ(err ? err->Text : "", "it is not a regular file");
}

}  // namespace
}  // namespace product
