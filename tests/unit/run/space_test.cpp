#include "run/space.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "config/config.h"
#include "fs/disk.h"
#include "run/driver.h"
#include "support/fs_helpers.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace run {
namespace {

config::RunPaths spacePaths() {
  config::RunPaths paths;
  paths.Home = "/home/admin/.kavo-updates";
  paths.Product = "/opt/store-server";
  return paths;
}

constexpr int64_t MiB = int64_t{1} << 20;

TEST(SpaceFiguresTest, EachFileSystemCountsWhatTheRunWritesThere) {
  struct Case {
    const char* Name;
    SpaceSizes Sizes;
    bool Same;
    std::vector<SpaceFigure> Want;
  };
  const config::RunPaths paths = spacePaths();
  // A backup of 100, a zip of 10 that unpacks to 30 (once: the other copy
  // is a clone), 20 unpacked of which 8 are the new updates', which they
  // bring into the clone: 100 + 10 + 30 + 20 + 8 in the home, 20 + 8 in the
  // product.
  const SpaceSizes typical{.Backup = 100,
                           .DistributionZip = 10,
                           .Distribution = 30,
                           .UnpackedUpdates = 20,
                           .UnpackedNew = 8,
                           .WorkFolder = 0,
                           .HomeFree = 1000,
                           .ProductFree = 2000};
  SpaceSizes leftover = typical;
  leftover.WorkFolder = 50;
  SpaceSizes bigLeftover = typical;
  bigLeftover.WorkFolder = 100000;
  SpaceSizes noBackup = typical;
  noBackup.Backup = 0;
  noBackup.WorkFolder = 100000;
  SpaceSizes unknownFree = typical;
  unknownFree.HomeFree = -1;
  // On the kept copy: no zip, no unpacked copy, only the new updates (8),
  // unpacked and brought into the clone.
  SpaceSizes kept = typical;
  kept.Kept = true;
  kept.UnpackedUpdates = 8;
  const Case cases[] = {
      {"one file system: the two needs add up", typical, true, {{paths.Home, 196, 1000}}},
      {"two file systems", typical, false, {{paths.Home, 168, 1000}, {paths.Product, 28, 2000}}},
      {"an earlier work folder counts as free", leftover, true, {{paths.Home, 196, 1050}}},
      // The backup is written before the work folder is emptied: that much
      // must be free whatever the work folder holds.
      {"but never for the backup", bigLeftover, true, {{paths.Home, 196, 1096}}},
      {"nor beyond what the run writes after it",
       bigLeftover,
       false,
       {{paths.Home, 168, 1068}, {paths.Product, 28, 2000}}},
      {"without a backup", noBackup, true, {{paths.Home, 96, 1096}}},
      {"a figure that could not be read is nothing", unknownFree, true, {{paths.Home, 196, 0}}},
      {"on the kept copy", kept, true, {{paths.Home, 132, 1000}}},
      {"on the kept copy, two file systems", kept, false, {{paths.Home, 116, 1000}, {paths.Product, 16, 2000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<SpaceFigure> got = SpaceFigures(paths, c.Sizes, c.Same);
    ASSERT_EQ(got.size(), c.Want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Folder, c.Want[i].Folder);
      EXPECT_EQ(got[i].Needed, c.Want[i].Needed);
      EXPECT_EQ(got[i].Available, c.Want[i].Available);
    }
  }
}

TEST(SpaceFiguresTest, SumsStayAtTheLargestCount) {
  constexpr int64_t largest = std::numeric_limits<int64_t>::max();
  const SpaceSizes sizes{.Backup = largest, .Distribution = largest, .UnpackedUpdates = largest, .HomeFree = 10};
  const std::vector<SpaceFigure> got = SpaceFigures(spacePaths(), sizes, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Needed, largest);
  EXPECT_FALSE(got[0].Fits());
}

// A shortage never reads as two equal figures: what is needed is rounded
// up, what is free down.
TEST(SpaceFiguresTest, MegabytesWithOneDecimal) {
  struct Case {
    int64_t Bytes;
    const char* Needed;
    const char* Free;
  };
  const Case cases[] = {
      {0, "0.0", "0.0"},
      {1, "0.1", "0.0"},
      {MiB, "1.0", "1.0"},
      {MiB + 1, "1.1", "1.0"},
      {MiB / 10 * 15, "1.5", "1.4"},
      {int64_t{816} * MiB + MiB / 5, "816.2", "816.1"},
      {-5, "0.0", "0.0"},
      {std::numeric_limits<int64_t>::max(), "8796093022208.0", "8796093022207.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeededMB(c.Bytes), c.Needed) << c.Bytes;
    EXPECT_EQ(FreeMB(c.Bytes), c.Free) << c.Bytes;
  }
}

// The sizes come from the product's tree, the stored zips' central
// directories and the work folder an earlier run left; an archive not yet
// stored counts as nothing, and asks the service nothing.
TEST(NeededSpaceTest, MeasuresWhatTheRunWillWrite) {
  support::TempDir tmp;
  config::InPlaceConfig record;
  record.ActiveProdFolder = tmp / "product";
  record.InPlaceHome = tmp / "home";
  record.UUID = "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
  record.Product.Pattern = "store-server-5.1.0";
  const config::RunPaths paths = config::RunPathsOf(config::InstallationOf(record));
  support::WriteFile(paths.Product + "/a.txt", std::string(100, 'a'));
  support::WriteFile(paths.Product + "/conf/b.txt", std::string(50, 'b'));
  std::filesystem::create_directories(std::filesystem::path(paths.SharedZip).parent_path());
  support::WriteZip(paths.SharedZip, {{"store-server-5.1.0/", "", {}},
                                      {"store-server-5.1.0/one", std::string(1000, '1'), {}},
                                      {"store-server-5.1.0/two", std::string(2000, '2'), {}}});
  const auto zipSize = static_cast<int64_t>(std::filesystem::file_size(paths.SharedZip));
  std::filesystem::create_directories(paths.Store + "/basalt/4.9.0");
  support::WriteZip(paths.Store + "/basalt/4.9.0/KAVO-BASALT-UPDATE-4.9.0-0001.zip",
                    {{"KAVO-BASALT-UPDATE-4.9.0-0001/basalt.home/lib/x.jar", std::string(500, 'x'), {}}});
  support::WriteFile(paths.Work + "/store-server-5.1.0/left-over", std::string(40, 'l'));
  // Emptying the work folder frees nothing of the distribution it links.
  ASSERT_EQ(::link(paths.SharedZip.c_str(), paths.InstallationZip.c_str()), 0);

  const auto listedOf = [](const std::string& number, const std::string& url) {
    ListedUpdates listed;
    listed.Required.PlatformName = "basalt";
    listed.Required.PlatformVersion = "4.9.0";
    updates::UpdateInfo update;
    update.UpdateNo = number;
    update.DownloadURL = url;
    listed.Required.UpdatesList.push_back(update);
    listed.Listing.Updates.push_back({});
    return listed;
  };
  RunUpdates listed;
  listed.Applied = 5;
  // Not stored; nothing listens there either.
  listed.UpToApplied = listedOf("0002", "http://127.0.0.1:1/KAVO-BASALT-UPDATE-4.9.0-0002.zip");
  listed.New = listedOf("0001", "http://127.0.0.1:1/KAVO-BASALT-UPDATE-4.9.0-0001.zip");

  ::setenv(fs::FreeSpaceCapVariable, "1000", 1);
  const std::vector<SpaceFigure> withBackup = NeededSpace(paths, listed, true, false);
  const std::vector<SpaceFigure> withoutBackup = NeededSpace(paths, listed, false, false);
  const std::vector<SpaceFigure> onKept = NeededSpace(paths, listed, true, true);
  ::unsetenv(fs::FreeSpaceCapVariable);

  // In the home the backup, the zip's copy, the unpacked copy, the unpacked
  // archive and what it brings into the clone; in the product the archive's
  // contents twice.
  const int64_t needed = 150 + zipSize + 3000 + 2 * 500 + 2 * 500;
  ASSERT_EQ(withBackup.size(), 1u);
  EXPECT_EQ(withBackup[0].Folder, paths.Home);
  EXPECT_EQ(withBackup[0].Needed, needed);
  EXPECT_EQ(withBackup[0].Available, 1000 + 40);
  ASSERT_EQ(withoutBackup.size(), 1u);
  EXPECT_EQ(withoutBackup[0].Needed, needed - 150);
  // On the kept copy the backup, the new archive unpacked and what it brings
  // into the clone, and the same in the product: neither the distribution
  // nor the earlier update.
  ASSERT_EQ(onKept.size(), 1u);
  EXPECT_EQ(onKept[0].Needed, 150 + 2 * 500 + 2 * 500);
  EXPECT_EQ(onKept[0].Available, 1000 + 40);
}

}  // namespace
}  // namespace run
