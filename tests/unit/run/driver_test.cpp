/*
 * Checks the two free-space comparisons at their limits, then runs ApplyUpdates on a fixture
 * installation with and without details. That run first lists the updates with ListRunUpdates and
 * passes the list on with a journal. Its standard error is captured, and the summary, the
 * product's tree, the journal and the captured text are inspected afterwards.
 */
#include "run/driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/journal.h"
#include "support/fixture_installation.h"
#include "support/fs_helpers.h"
#include "support/run.h"

namespace run {
namespace {

TEST(FreeSpaceGatesTest, CompareTheSpaceWithWhatTheRunNeeds) {
  struct Case {
    const char* Name;
    int64_t Available;
    bool Want;
  };
  // The limit itself is enough: 1073741824 bytes pass and 1073741823 do not. An unreadable figure
  // arrives as 0 and so stops the run.
  const Case store[] = {
      {"exactly 1 GiB", 1073741824, true},
      {"one byte less", 1073741823, false},
      {"more", int64_t{5} << 40, true},
      {"nothing (the figure could not be read)", 0, false},
  };
  for (const auto& c : store) EXPECT_EQ(EnoughSpaceForStore(c.Available), c.Want) << c.Name;

  struct CopyCase {
    const char* Name;
    int64_t Available;
    int64_t Size;
    bool Want;
  };
  // Free space equal to the size suffices, which is why an empty copy fits even with 0 bytes free,
  // unlike the store's check above.
  const CopyCase copies[] = {
      {"as much as the copy", 4096, 4096, true},
      {"one byte short", 4095, 4096, false},
      {"an empty copy", 0, 0, true},
  };
  for (const auto& c : copies) EXPECT_EQ(EnoughSpaceForCopy(c.Available, c.Size), c.Want) << c.Name;
}

// The whole application on an installation value and the local service, in
// this process: nothing of it reaches for a record of the process's.
TEST(ApplyUpdatesTest, MergesTheUpdatesReportsAndListsThePlanOnlyWithDetails) {
  for (const bool details : {false, true}) {
    SCOPED_TRACE(details ? "--details" : "without --details");
    // Built anew in each pass because the run changes the product: a second pass on the same one
    // would start from merged files.
    support::FixtureInstallation fixture;
    config::Installation installation = fixture.Installation();
    config::ConfigWriter writer = fixture.Writer();
    const RunUpdates listed = ListRunUpdates(installation, -1, 0);
    // From is the level the updates were listed from; To is left out here and is filled in by the
    // run, as checked below.
    config::RunJournal journal{.Started = 1, .Backup = "/backups/before", .BackupSize = 7, .From = -1};
    std::string summary;
    const std::string err = support::StandardErrorOf(
        [&] { summary = ApplyUpdates(installation, writer, listed, journal, std::nullopt, details); });

    EXPECT_EQ(summary, fixture.Path("updates/summary/store-server-5.1.0-summary-20.pdf"));
    EXPECT_TRUE(support::ReadAll(summary).starts_with("%PDF-"));
    EXPECT_EQ(support::ReadAll(fixture.Path("conf/a.conf")), support::FixtureInstallation::MergedConf);
    // The update replaces the library under a new name, so the old jar must go as well as the new
    // one appear.
    EXPECT_FALSE(std::filesystem::exists(fixture.Path("lib/core-1.0.jar")));
    EXPECT_TRUE(std::filesystem::exists(fixture.Path("lib/core-1.1.jar")));
    EXPECT_TRUE(std::filesystem::exists(fixture.Path("updates/tev/20_update")));
    EXPECT_EQ(journal.To, support::FixtureInstallation::LastLevel);
    // A run that ends well leaves no journal on disk, though the one in memory still holds its
    // levels.
    EXPECT_EQ(config::LoadJournal(installation.ProductRoot), std::nullopt);
    // The leading newlines tie both texts to the start of a line.
    const bool shown = err.find("\nThe following files will be modified in the update process.") != std::string::npos &&
                       err.find("\nUPDATED : /conf/a.conf") != std::string::npos;
    EXPECT_EQ(shown, details) << err;
  }
}

}  // namespace
}  // namespace run
