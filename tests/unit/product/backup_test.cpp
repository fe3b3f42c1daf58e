#include "product/backup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/copy.h"
#include "fs/digest.h"
#include "fs/disk.h"
#include "product/manifest.h"
#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace product {
namespace {

using support::NamesIn;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;
namespace stdfs = std::filesystem;

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() {
    record.ActiveProdFolder = product;
    record.InPlaceHome = home;
    record.UUID = "0b6f3f5e-2f5c-4b53-9b0e-4d1d1bb7b1a1";
    record.Product.Pattern = "store-server-5.1.0";
    record.Product.Name = "store-server";
    // Values of an earlier backup, so that a fresh record can be told from one left as it was.
    record.Product.LastBackUpFolder = "/earlier/backup";
    record.Product.LastBackUpSize = 7;
    record.Repositories["kavo"] = config::UpdateRepository{true, "KAVO", "https://u", "https://u/token", "key", "", ""};
    WriteFile(product + "/bin/update", "tool", 0755);
    WriteFile(product + "/conf/server.conf", "port=8080\n");
    WriteFile(product + "/logs/empty.log", "");
    stdfs::create_directories(product + "/updates");
    config::WriteConfigFile(record, product + "/updates/config.yaml");
  }

  // Runs the backup in a child, which records it as a run does once it
  // changes the product and prints the recorded folder and size; with a
  // file size limit standing in for a full disk when one is given.
  Result backup(uint64_t fileSizeLimit = 0, bool verbose = false) {
    return RunInChild([&] {
      if (verbose) console::EnableVerboseMode();
      auto body = [&] {
        const config::TakenBackup taken =
            Backup(config::InstallationOf(record), BackupRun{.Started = 1736294400000, .From = 10, .To = 40});
        config::ConfigWriter writer(product + "/updates/config.yaml", record);
        const config::Installation recorded = RecordBackup(writer, taken);
        support::SayInChild(recorded.Product.LastBackUpFolder + " " + std::to_string(recorded.Product.LastBackUpSize));
      };
      if (fileSizeLimit == 0) {
        body();
      } else {
        support::WithFileSizeLimit(fileSizeLimit, body);
      }
    });
  }

  TempDir tmp;
  // tmp must be declared before this and home, as both paths are built from it.
  const std::string product = tmp / "product";
  const std::string home = tmp / "home/.kavo-updates";
  config::InPlaceConfig record;
};

// The backup is the product tree as it is, as `cp -a` copies it; the size
// recorded is that of the folder, manifest included.
TEST_F(BackupTest, CopiesTheWholeTreeAndRecordsFolderAndSize) {
  const bool attributes = support::AddEveryKindOfEntry(product, tmp / "outside");
  const std::string listing = support::AdministratorsListing(product);
  const std::string configBefore = ReadAll(product + "/updates/config.yaml");
  Result r = backup();
  ASSERT_EQ(r.Status, 0) << r;
  const std::regex folder(home + "/backup/store-server-5\\.1\\.0-[1-9][0-9]{12}");
  std::smatch m;
  const std::string shown = r.Out.substr(0, r.Out.find(' '));
  ASSERT_TRUE(std::regex_match(shown, m, folder)) << r.Out;
  EXPECT_EQ(r.Out, shown + " " + std::to_string(fs::DirSizeOrExit(shown)));
  EXPECT_EQ(r.Err, "\nBacking up product...\nSuccessfully backed up to : " + shown + "\n\n");

  // The copy holds config.yaml as it stood before the backup was recorded,
  // and beside it only the manifest.
  EXPECT_EQ(ReadAll(shown + "/updates/config.yaml"), configBefore);
  EXPECT_EQ(support::AdministratorsListing(shown, {"./updates/backup-manifest"}), listing);
  Manifest manifest;
  bool found = false;
  ASSERT_EQ(ReadManifest(shown, manifest, found), std::nullopt);
  EXPECT_EQ(manifest.Run, (BackupRun{.Started = 1736294400000, .From = 10, .To = 40}));
  fs::TreeListing tree;
  ASSERT_EQ(fs::ListTree(shown, tree), std::nullopt);
  LeaveOutManifest(tree);
  EXPECT_EQ(FirstDifference(manifest, tree), std::nullopt);

  config::InPlaceConfig stored = config::LoadInPlaceConfig(product + "/updates");
  EXPECT_EQ(stored.Product.LastBackUpFolder, shown);
  EXPECT_EQ(stored.Product.LastBackUpSize, fs::DirSizeOrExit(shown));
  EXPECT_EQ(stored.Product.Name, "store-server");
  EXPECT_EQ(stored.UUID, record.UUID);

  // A second backup adds a folder and is the one recorded.
  Result second = backup();
  ASSERT_EQ(second.Status, 0) << second;
  EXPECT_NE(second.Out.substr(0, second.Out.find(' ')), shown);
  EXPECT_EQ(NamesIn(home + "/backup").size(), 2u);
  EXPECT_EQ(config::LoadInPlaceConfig(product + "/updates").Product.LastBackUpFolder,
            second.Out.substr(0, second.Out.find(' ')));
  if (!attributes) GTEST_SKIP() << "the file system of " << tmp.Path() << " holds no extended attributes";
}

// A run that ends before it changes the product gives its backup up: the
// store and the record are as they were.
TEST_F(BackupTest, ABackupNotYetRecordedGoesWithARunThatFails) {
  const std::string configBefore = ReadAll(product + "/updates/config.yaml");
  const Result r = RunInChild([&] {
    (void)Backup(config::InstallationOf(record), BackupRun{});
    console::PrintErrorMessageAndExit("the download failed");
  });
  EXPECT_EQ(r.Status, 1) << r;
  EXPECT_THAT(r.Err, ::testing::EndsWith("\n\nkavo-update: the download failed\n"));
  EXPECT_EQ(NamesIn(home + "/backup"), std::vector<std::string>{});
  EXPECT_EQ(ReadAll(product + "/updates/config.yaml"), configBefore);
}

TEST_F(BackupTest, AFolderAnotherInstallationTookInTheSameMillisecondIsLeftToIt) {
  // Another installation of the product, sharing the home, backs up in
  // each of the coming milliseconds (more than a fork takes).
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<std::string> taken;
  // Takes 200 names, one for each millisecond from now on, so that the name the backup would
  // choose first is in use.
  for (int64_t at = now; at < now + 200; ++at) {
    taken.push_back("store-server-5.1.0-" + std::to_string(at));
    WriteFile(home + "/backup/" + taken.back() + "/conf/server.conf", "theirs\n");
  }
  Result r = backup();
  ASSERT_EQ(r.Status, 0) << r;
  const std::string shown = r.Out.substr(0, r.Out.find(' '));
  const std::string name = stdfs::path(shown).filename().string();
  EXPECT_TRUE(name.starts_with("store-server-5.1.0-")) << name;
  // The backup has to move on to a name outside the taken ones rather than merge into a folder
  // that exists.
  EXPECT_EQ(std::find(taken.begin(), taken.end(), name), taken.end()) << name;
  EXPECT_EQ(ReadAll(shown + "/conf/server.conf"), "port=8080\n");
  // The new folder carries the product's own mode, whatever mode it was created with.
  EXPECT_EQ(support::ModeOf(shown), support::ModeOf(product));
  EXPECT_EQ(NamesIn(home + "/backup").size(), taken.size() + 1);
  for (const std::string& folder : taken) {
    EXPECT_EQ(NamesIn(home + "/backup/" + folder + "/conf"), std::vector<std::string>{"server.conf"});
    EXPECT_EQ(ReadAll(home + "/backup/" + folder + "/conf/server.conf"), "theirs\n");
  }
}

// As another user than root, the files of others stay that user's in the
// backup, and the backup says so once.
TEST_F(BackupTest, AsAnotherUserTheOwnersItCannotSetAreToldOnce) {
  stdfs::create_directories(home + "/backup");
  for (const auto& entry : stdfs::recursive_directory_iterator(tmp.Path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  ASSERT_EQ(::chown((product + "/conf/server.conf").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((product + "/bin/update").c_str(), 0, 0), 0);
  ::chmod(tmp.Path().c_str(), 0777);
  const Result r = RunInChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
    support::SayInChild(Backup(config::InstallationOf(record), BackupRun{}).Path);
  });
  ASSERT_EQ(r.Status, 0) << r;
  EXPECT_EQ(r.Err, "\nBacking up product...\n[WARNING] 2 entries of '" + r.Out +
                       "' could not be given their owner and group, which only root may set: they belong to the "
                       "user running the tool.\n\nSuccessfully backed up to : " +
                       r.Out + "\n\n");
  EXPECT_EQ(ReadAll(r.Out + "/conf/server.conf"), "port=8080\n");
}

TEST_F(BackupTest, SpecialFilesAreLeftOutWithAWarningEach) {
  ASSERT_EQ(::mkfifo((product + "/conf/pipe").c_str(), 0644), 0);
  support::MakeSocket(product + "/conf/control.sock");
  Result r = backup();
  ASSERT_EQ(r.Status, 0) << r;
  const std::string shown = r.Out.substr(0, r.Out.find(' '));
  const std::string leftOut = "' is a FIFO, socket or device, which is no product data: the backup leaves it out.\n";
  EXPECT_EQ(r.Err, "\nBacking up product...\n[WARNING] '" + product + "/conf/control.sock" + leftOut + "[WARNING] '" +
                       product + "/conf/pipe" + leftOut + "\nSuccessfully backed up to : " + shown + "\n\n");
  EXPECT_EQ(NamesIn(shown + "/conf"), std::vector<std::string>{"server.conf"});
  EXPECT_EQ(config::LoadInPlaceConfig(product + "/updates").Product.LastBackUpFolder, shown);
}

TEST_F(BackupTest, AFailedCopyEndsTheRunAndKeepsTheRecord) {
  // 8192 bytes exceed the limit of 4096 given below, so the copy breaks off at this file.
  WriteFile(product + "/conf/large.bin", std::string(8192, 'x'));
  const std::string configBefore = ReadAll(product + "/updates/config.yaml");
  Result r = backup(4096);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  // The outer part names the two folders, the reason names the file that failed. The error follows
  // "Backing up product..." on the same line, as no newline was printed yet.
  const std::regex message("\nBacking up product...kavo-update: unable to copy file '" + product + "' to '" + home +
                           "/backup/store-server-5\\.1\\.0-[0-9]+' reason: copy " + product +
                           "/conf/large\\.bin: File too large\n");
  EXPECT_TRUE(std::regex_match(r.Err, message)) << r.Err;
  EXPECT_EQ(ReadAll(product + "/updates/config.yaml"), configBefore);
  // No folder is left that looks like a backup, nor the partial copy.
  EXPECT_EQ(NamesIn(home + "/backup"), std::vector<std::string>{});
}

TEST_F(BackupTest, WhatAKilledBackupOrRemovalOfThisInstallationLeftIsRemoved) {
  const std::string store = home + "/backup";
  const std::string mine = store + "/.store-server-5.1.0-1547795200123.partial-" + record.UUID;
  const std::string others = store + "/.store-server-5.1.0-1547795200124.partial-1d4b7c2e-other";
  const std::string complete = store + "/store-server-5.1.0-1547795200125";
  // A backup whose removal was killed, under the name it was removed by.
  const std::string removed = store + "/.store-server-5.1.0-1547795200122.removed-" + record.UUID;
  for (const std::string& folder : {mine, others, complete, removed})
    WriteFile(folder + "/conf/server.conf", "port=1\n");
  // Every mode that takes the product's lock clears them first.
  EXPECT_EQ(RunInChild([&] { RemoveStoreLeftovers(config::InstallationOf(record)); }), (Result{"", "", 0}));
  Result r = backup();
  ASSERT_EQ(r.Status, 0) << r;
  const std::string made = stdfs::path(r.Out.substr(0, r.Out.find(' '))).filename();
  // The new backup's time sorts after the complete one's.
  EXPECT_EQ(NamesIn(store),
            (std::vector<std::string>{stdfs::path(others).filename(), stdfs::path(complete).filename(), made}));
}

// Only this installation's older backups go: never the one recorded as the
// last, nor one of another installation or one the tool cannot read.
TEST_F(BackupTest, PruningKeepsTheNewestAndRemovesOnlyThisInstallationsOlderBackups) {
  const std::string store = home + "/backup/store-server-5.1.0-";
  config::InPlaceConfig other = record;
  other.UUID = "1d4b7c2e-0000-4000-8000-000000000000";
  for (const char* stamp : {"1000", "2000", "3000", "4000"}) {
    stdfs::create_directories(store + stamp + "/updates");
    config::WriteConfigFile(record, store + stamp + "/updates/config.yaml");
  }
  stdfs::create_directories(store + "1500/updates");
  config::WriteConfigFile(other, store + "1500/updates/config.yaml");
  WriteFile(store + "1700/conf/server.conf", "no config.yaml\n");
  record.Product.LastBackUpFolder = store + "1000";
  struct Case {
    std::optional<int64_t> Keep;
    std::string Err;
    std::vector<std::string> Left;
  };
  const Case cases[] = {
      {std::nullopt, "", {"1000", "1500", "1700", "2000", "3000", "4000"}},
      {2,
       "Removed the backup '" + store + "2000': only the newest 2 are kept.\n",
       {"1000", "1500", "1700", "3000", "4000"}},
      {1, "Removed the backup '" + store + "3000': only the newest 1 are kept.\n", {"1000", "1500", "1700", "4000"}},
  };
  for (const Case& c : cases) {
    record.BackupsKept = c.Keep;
    EXPECT_EQ(RunInChild([&] { PruneBackups(config::InstallationOf(record)); }), (Result{"", c.Err, 0}));
    std::vector<std::string> left;
    for (const std::string& name : NamesIn(home + "/backup")) left.push_back(name.substr(name.rfind('-') + 1));
    EXPECT_EQ(left, c.Left);
  }
}

TEST(BackupStore, OnlyAPlainFolderDirectlyInTheStoreIsABackup) {
  TempDir tmp;
  const std::string home = tmp / ".kavo-updates";
  const std::string store = home + "/backup";
  stdfs::create_directories(store + "/sub");
  // Points at a real folder, so following the link would make it look like a backup.
  stdfs::create_directory_symlink(tmp.Path(), store + "/link");
  struct Case {
    std::string Folder;
    bool Inside;
  };
  // Paths are judged after their .. parts and extra slashes are resolved: sub/../name lies
  // directly in the store, while sub/.. is the store itself. The stamped folders do not exist on
  // disk, so existence is no condition. Names with a leading dot, deeper folders and links are
  // refused.
  const Case cases[] = {
      {store + "/store-server-5.1.0-1547795200123", true},
      {store + "//store-server-5.1.0-1547795200123/", true},
      {store + "/sub/../store-server-5.1.0-1547795200123", true},
      {store + "/.store-server-5.1.0-1.partial-x", false},
      {store + "/sub/store-server-5.1.0-1547795200123", false},
      {store, false},
      {store + "/sub/..", false},
      {store + "/../store-server-5.1.0-1547795200123", false},
      {tmp / "elsewhere", false},
      {store + "/link", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InBackupStore(home, c.Folder), c.Inside) << c.Folder;
}

TEST_F(BackupTest, AProductReachedThroughALinkIsNotBackedUpEmpty) {
  const std::string real = tmp / "real-product";
  // The product moves and a link takes its old place, so the path in the record now leads through
  // a link.
  stdfs::rename(product, real);
  stdfs::create_directory_symlink(real, product);
  const std::string configBefore = ReadAll(real + "/updates/config.yaml");
  Result r = backup();
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "\nBacking up product...kavo-update: error while creating backup\n");
  // Holds when the store is missing or empty; NamesIn is reached just when the folder exists.
  EXPECT_FALSE(stdfs::exists(home + "/backup") && !NamesIn(home + "/backup").empty());
  EXPECT_EQ(ReadAll(real + "/updates/config.yaml"), configBefore);
}

}  // namespace
}  // namespace product

namespace product {
namespace {

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// From the second backup on, a file is linked from the previous backup only
// while it is the very file that backup took: an edit in place that keeps
// its size and time, a new file of the same content, or a chmod is copied.
TEST_F(BackupTest, AFileIsLinkedFromThePreviousBackupOnlyWhileItIsTheFileThatBackupTook) {
  WriteFile(product + "/lib/core.jar", "jar 1.0", 0644);
  WriteFile(product + "/lib/edited.jar", "jar 2.0", 0644);
  WriteFile(product + "/lib/replaced.jar", "jar 3.0", 0644);
  WriteFile(product + "/lib/chmodded.sh", "run", 0644);
  WriteFile(product + "/lib/chowned.jar", "jar 4.0", 0644);
  // The lock file a run holds; the backup reads the file system's clock
  // from it. The files above must have changed a clock tick before.
  WriteFile(product + "/updates/update.lock", "1\n", 0600);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Result first = backup();
  ASSERT_EQ(first.Status, 0) << first;
  const std::string one = first.Out.substr(0, first.Out.find(' '));

  struct stat kept {};
  ASSERT_EQ(::lstat((product + "/lib/edited.jar").c_str(), &kept), 0);
  WriteFile(product + "/lib/edited.jar", "jar 2.1", 0644);
  const struct timespec times[2] = {kept.st_atim, kept.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (product + "/lib/edited.jar").c_str(), times, 0), 0);
  ASSERT_EQ(::lstat((product + "/lib/edited.jar").c_str(), &kept), 0);
  stdfs::remove(product + "/lib/replaced.jar");
  WriteFile(product + "/lib/replaced.jar", "jar 3.0", 0644);
  ::chmod((product + "/lib/chmodded.sh").c_str(), 0755);
  ASSERT_EQ(::chown((product + "/lib/chowned.jar").c_str(), 65534, 65534), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));

  Result second = backup(0, true);
  ASSERT_EQ(second.Status, 0) << second;
  const std::string two = second.Out.substr(0, second.Out.find(' '));
  EXPECT_THAT(second.Err, ::testing::HasSubstr("Linked 4 unchanged file(s) from the backup " + one + ".\n"));
  for (const char* same : {"/lib/core.jar", "/bin/update", "/logs/empty.log", "/conf/server.conf"}) {
    EXPECT_EQ(inodeOf(one + same), inodeOf(two + same)) << same;
  }
  for (const char* other :
       {"/lib/edited.jar", "/lib/replaced.jar", "/lib/chmodded.sh", "/lib/chowned.jar", "/updates/config.yaml"}) {
    EXPECT_NE(inodeOf(one + other), inodeOf(two + other)) << other;
  }
  EXPECT_EQ(ReadAll(one + "/lib/edited.jar"), "jar 2.0");
  EXPECT_EQ(ReadAll(two + "/lib/edited.jar"), "jar 2.1");
  EXPECT_EQ(support::ModeOf(two + "/lib/chmodded.sh"), 0755u);

  // Both backups check against their manifests, the linked files' digests
  // included.
  for (const std::string& folder : {one, two}) {
    Manifest manifest;
    bool found = false;
    ASSERT_EQ(ReadManifest(folder, manifest, found), std::nullopt) << folder;
    ASSERT_TRUE(found);
    fs::TreeListing tree;
    ASSERT_EQ(fs::ListTree(folder, tree), std::nullopt);
    LeaveOutManifest(tree);
    EXPECT_EQ(FirstDifference(manifest, tree), std::nullopt) << folder;
    std::vector<std::string> digests;
    for (const auto& entry : tree.Entries) {
      std::string digest;
      if (entry.Type == DT_REG) {
        fs::Digest sha(fs::DigestAlgorithm::SHA256);
        sha.Update(ReadAll(folder + entry.Relative));
        digest = sha.Hex();
      }
      digests.push_back(digest);
    }
    EXPECT_EQ(FirstChangedContent(manifest, tree, digests), std::nullopt) << folder;
  }
}

// Without the run's lock file the backup cannot read the file system's
// clock, and trusts no file: the next backup copies everything.
TEST_F(BackupTest, WithoutTheLockFileNothingIsLinked) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Result first = backup();
  ASSERT_EQ(first.Status, 0) << first;
  Result second = backup(0, true);
  ASSERT_EQ(second.Status, 0) << second;
  EXPECT_THAT(second.Err, ::testing::HasSubstr("Linked 0 unchanged file(s)"));
  const std::string one = first.Out.substr(0, first.Out.find(' '));
  const std::string two = second.Out.substr(0, second.Out.find(' '));
  EXPECT_NE(inodeOf(one + "/bin/update"), inodeOf(two + "/bin/update"));
}

}  // namespace
}  // namespace product
