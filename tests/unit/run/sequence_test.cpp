#include "run/sequence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/journal.h"
#include "fs/digest.h"
#include "support/fixture_installation.h"
#include "support/fs_helpers.h"
#include "support/run.h"

namespace run {
namespace {

using support::FixtureInstallation;
using support::LocalService;

// A first run on an installation value: every fact a step learns reaches
// config.yaml through the writer, and the next step works with it.
TEST(UpdateProductTest, AFirstRunStoresWhatEachStepLearnsAndAppliesTheUpdates) {
  FixtureInstallation fixture({.Registered = false});
  config::ConfigWriter writer = fixture.Writer();
  std::string summary;
  support::StandardErrorOf(
      [&] { summary = UpdateProduct(fixture.Installation(), writer, RunFlags{.Channel = "stable"}); });

  const config::InPlaceConfig stored = fixture.Record();
  EXPECT_EQ(writer.Record(), stored);
  // The renewed login.
  EXPECT_EQ(stored.Username, LocalService::Email);
  EXPECT_NE(stored.Repositories.at("kavo").AccessToken, fixture.login.Access);
  // The registration, with the distribution it fetched.
  EXPECT_EQ(stored.Product.Pattern, FixtureInstallation::Pattern);
  EXPECT_EQ(stored.Product.Name, "store-server");
  EXPECT_EQ(stored.Product.Version, "5.1.0");
  EXPECT_EQ(stored.Product.KernelVersion, "4.9.0");
  const std::string installationZip = fixture.product.InPlaceHome() + "/products/" + FixtureInstallation::Pattern +
                                      "/" + stored.UUID + "/" + FixtureInstallation::Pattern + ".zip";
  EXPECT_EQ(stored.Product.DefaultMd5, fs::CalculateMD5OrExit(installationZip));
  // The installation's zip is the store's file under a further name, not a
  // copy of it.
  const std::string storedZip = fixture.product.InPlaceHome() + "/products/" + FixtureInstallation::Pattern + "/" +
                                FixtureInstallation::Pattern + ".zip";
  EXPECT_TRUE(std::filesystem::equivalent(storedZip, installationZip));
  // The channel from the flag, and the backup of the product as it was.
  EXPECT_EQ(stored.Channel, "stable");
  ASSERT_FALSE(stored.Product.LastBackUpFolder.empty());
  EXPECT_EQ(support::ReadAll(stored.Product.LastBackUpFolder + "/conf/a.conf"), FixtureInstallation::EditedConf);
  EXPECT_GT(stored.Product.LastBackUpSize, 0);
  // The updates applied, and the summary the run stored.
  EXPECT_EQ(support::ReadAll(fixture.Path("conf/a.conf")), FixtureInstallation::MergedConf);
  EXPECT_EQ(summary, fixture.Path("updates/summary/store-server-5.1.0-summary-20.pdf"));
  EXPECT_TRUE(std::filesystem::exists(fixture.Path("updates/tev/20_update")));
}

// A dry run hands back the installation as it planned with: the login and
// the registration stored, the channel chosen but kept in memory.
TEST(PlanProductTest, PlansOnTheInstallationItLeavesWithTheChannelKeptInMemory) {
  FixtureInstallation fixture({.Registered = false});
  config::ConfigWriter writer = fixture.Writer();
  config::Installation installation = fixture.Installation();
  PlannedUpdates planned;
  support::StandardErrorOf([&] { planned = PlanProduct(installation, writer, RunFlags{.Channel = "stable"}); });

  EXPECT_EQ(installation.Channel, "stable");
  EXPECT_EQ(installation.Product.Pattern, FixtureInstallation::Pattern);
  const config::InPlaceConfig stored = fixture.Record();
  EXPECT_EQ(stored.Channel, "");
  EXPECT_EQ(stored.Product, installation.Product);
  EXPECT_NE(stored.Repositories.at("kavo").AccessToken, fixture.login.Access);
  EXPECT_EQ(planned.From, -1);
  EXPECT_EQ(planned.To, FixtureInstallation::LastLevel);
  ASSERT_EQ(planned.Updates.size(), 2u);
  EXPECT_EQ(planned.Updates[0].Number, "0001");
  EXPECT_EQ(planned.Updates[1].Number, "0002");
  // Nothing of the product changed.
  EXPECT_EQ(support::ReadAll(fixture.Path("conf/a.conf")), FixtureInstallation::EditedConf);
  EXPECT_EQ(config::LoadJournal(installation.ProductRoot), std::nullopt);
}

}  // namespace
}  // namespace run
