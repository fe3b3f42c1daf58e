// Two installations of one administrator, sharing the tool's home, updated
// at the same moment: each run unpacks into a scratch folder of its own, and
// what they store side by side (the distribution, the update archives) is
// never a half-written file under its name.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "e2e/expected.h"
#include "server.h"
#include "support/fs_helpers.h"
#include "support/product.h"
#include "support/service.h"
#include "support/tls.h"
#include "support/zip_writer.h"

// Named: the test files are compiled together in batches.
namespace shared_home {
namespace {

namespace fsys = std::filesystem;
using support::LocalService;
using support::Result;
using support::TestProduct;

const std::string Pattern = "store-server-5.1.0";
const std::string Conf = "host = localhost\nport = 9082\n";

struct Published {
  std::string Number;
  int64_t Level;
  std::string Path;
  std::string Content;
  bool Added;
};
const std::vector<Published> Updates = {
    {"0001", 10, "conf/server.conf", "host = localhost\nport = 9443\n", false},
    {"0002", 20, "lib/extra-1.0.jar", "PK\x03\x04 extra", true},
    {"0003", 30, "conf/new.conf", "new = true\n", true},
};

class SharedHome : public ::testing::Test {
 protected:
  SharedHome() {
    const std::string zip = service.dir / "distribution.zip";
    EXPECT_EQ(updatesvc::WriteZip(zip, {{Pattern + "/conf/server.conf", Conf, 0644}}, 0), std::nullopt);
    updatesvc::CatalogProduct entry{.Name = "store-server", .Version = "5.1.0", .KernelVersion = "4.9.0"};
    entry.Distribution = zip;
    for (const Published& p : Updates) {
      updatesvc::CatalogUpdate u{.Level = p.Level,
                                 .Number = p.Number,
                                 .Channel = "stable",
                                 .PlatformName = "basalt",
                                 .PlatformVersion = "4.9.0"};
      (p.Added ? u.AddedFiles : u.ModifiedFiles) = {p.Path};
      const std::string name = updatesvc::UpdateArchiveName(u);
      u.Archive = service.dir / name;
      EXPECT_EQ(updatesvc::WriteZip(u.Archive,
                                    {{name.substr(0, name.size() - 4) + "/basalt.home/" + p.Path, p.Content, 0644}}, 0),
                std::nullopt);
      entry.Updates.push_back(u);
    }
    service.service->State().Data.Products = {entry};
  }

  // A registered installation whose runs keep their state in `home`; the
  // distribution is not in the home's store yet.
  void install(const TestProduct& product, const std::string& home, const std::string& uuid) {
    const support::Tokens tokens = support::IssueTokens(service, LocalService::Email);
    config::InPlaceConfig record = service.Record(product, LocalService::Email, tokens.Refresh, tokens.Access);
    record.InPlaceHome = home + "/.kavo-updates";
    record.UUID = uuid;
    record.Channel = "stable";
    record.Product.Pattern = Pattern;
    record.Product.Name = "store-server";
    record.Product.Version = "5.1.0";
    record.Product.KernelVersion = "4.9.0";
    support::WriteFile(product.ConfigPath(), config::ToYaml(record), 0600);
    support::WriteFile(product.Root() + "/conf/server.conf", Conf);
  }

  // Every output a run may rightly give beside another run: it may find the
  // distribution stored by the other or fetch it, and find any number of
  // the archives stored by the other, which it verifies, and fetch the rest.
  static std::vector<Result> possibleResults(const std::string& product, const std::string& home,
                                             const std::string& backup) {
    const std::string folder = home + "/.kavo-updates/products/" + Pattern;
    const std::string fetched = Pattern + " not found in kavo-update...\nDownloading " + Pattern +
                                " ...\nDownloading product store-server-5.1.0...\nSuccessfully downloaded " + Pattern +
                                " to : " + folder + "\n";
    std::vector<Result> results;
    for (const bool distributionFetched : {true, false}) {
      for (size_t stored = 0; stored <= Updates.size(); ++stored) {
        const size_t missing = Updates.size() - stored;
        std::string downloads;
        if (stored > 0) {
          downloads = std::to_string(stored) + " update(s) already downloaded, " + std::to_string(missing) +
                      " more to download\nVerifying downloaded updates...\n";
        }
        if (missing > 0) {
          for (size_t i = 1; i <= missing; ++i) {
            downloads += "Downloading updates... [" + std::to_string(i) + "/" + std::to_string(missing) + "]\n";
          }
          downloads += "Downloading updates...\n";
        }
        results.push_back(
            {distributionFetched ? "\n" : "",
             e2e::Banner + "Checking updates for " + Pattern +
                 " via stable channel...\n\n3 update(s) available.\n\nBacking up product...\nSuccessfully backed "
                 "up to : " +
                 backup + "\n\n" + (distributionFetched ? fetched : "") + downloads +
                 "Installing updates...\nMerging configurations...\nSuccessfully completed merging "
                 "configurations.\nPreparing summary...\nBuilding updated product...\n\nUpdate summary:\n  Update "
                 "count: 3\n  * More information about updates are available inside the above product archive.\n"
                 "  Update summary (pdf): (" +
                 product +
                 "/updates/summary)/store-server-5.1.0-summary-30.pdf\n  * The above update summary has "
                 "also been emailed to [" +
                 LocalService::Email + "].\n",
             0});
      }
    }
    return results;
  }

  static std::string backupOf(const TestProduct& product) {
    return YAML::LoadFile(product.ConfigPath())["product"]["last.backup"].as<std::string>("");
  }

  LocalService service;
};

TEST_F(SharedHome, TwoInstallationsUpdatedAtOnceBothSucceed) {
  // Each round starts from an empty home, so that the two runs store the
  // distribution and the archives at the same time.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    support::TempDir home;
    const TestProduct first;
    const TestProduct second;
    install(first, home.Path(), "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a61");
    install(second, home.Path(), "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a62");
    std::vector<support::ProgramRun> runs;
    for (const TestProduct* product : {&first, &second}) {
      support::RunOptions options = product->RunEnv();
      options.Env["HOME"] = home.Path();
      runs.push_back({product->Binary(), {}, options});
    }

    const std::vector<Result> results = support::RunProgramsTogether(runs);

    for (size_t i = 0; i < results.size(); ++i) {
      const TestProduct& product = i == 0 ? first : second;
      const std::vector<Result> possible = possibleResults(product.Root(), home.Path(), backupOf(product));
      EXPECT_NE(std::find(possible.begin(), possible.end(), results[i]), possible.end())
          << "run " << i + 1 << ": " << results[i];
      for (const Published& p : Updates) {
        const std::string path = product.Root() + "/" + p.Path;
        EXPECT_EQ(fsys::exists(path) ? support::ReadAll(path) : "(missing)", p.Content) << path;
      }
    }
    // The stores hold each file once, whole, and no run left scratch behind.
    const std::string inPlaceHome = home.Path() + "/.kavo-updates";
    EXPECT_EQ(support::NamesIn(inPlaceHome + "/updates"), std::vector<std::string>{"basalt"});
    EXPECT_EQ(support::NamesIn(inPlaceHome + "/updates/basalt/4.9.0"),
              (std::vector<std::string>{"KAVO-BASALT-UPDATE-4.9.0-0001.zip", "KAVO-BASALT-UPDATE-4.9.0-0002.zip",
                                        "KAVO-BASALT-UPDATE-4.9.0-0003.zip"}));
    std::vector<std::string> stored = support::NamesIn(inPlaceHome + "/products/" + Pattern);
    EXPECT_EQ(std::erase(stored, Pattern + ".zip"), 1u);
    EXPECT_EQ(stored.size(), 2u);  // the two installations' work folders
    for (const std::string& name : stored) EXPECT_FALSE(name.starts_with(".")) << name;
  }
}

// Both installations are offered a newer tool at once: each downloads and
// unpacks it in a working folder of its own.
class SharedHomeSelfUpdate : public ::testing::Test {
 protected:
  SharedHomeSelfUpdate() : files(support::MakeTestCertificates(certs.Path())) {
    auto& data = service.service->State().Data;
    data.CompatibleToolVersions = {"0.9.0"};
    data.ToolArchive = archive;
    support::WriteZip(archive, {{"update/update", newTool, 0755}, {"update/helper.conf", "new helper\n", 0644}});
  }

  support::TempDir certs;
  support::TestCertificates files;
  LocalService service{{.CertFile = files.ServerCert, .KeyFile = files.ServerKey}};
  const std::string archive = service.dir / "tool.zip";
  const std::string newTool = "#!/bin/sh\necho the newer tool\n";
};

TEST_F(SharedHomeSelfUpdate, TwoInstallationsReplaceTheirToolAtOnce) {
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    support::TempDir home;
    const TestProduct first;
    const TestProduct second;
    std::vector<support::ProgramRun> runs;
    for (const TestProduct* product : {&first, &second}) {
      config::InPlaceConfig record = service.Record(*product);
      record.InPlaceHome = home.Path() + "/.kavo-updates";
      support::WriteFile(product->ConfigPath(), config::ToYaml(record), 0600);
      support::RunOptions options = product->RunEnv();
      options.Env["HOME"] = home.Path();
      options.Env["SSL_CERT_FILE"] = files.CACert;
      runs.push_back({product->Binary(), {"-u", LocalService::Email, "-p", LocalService::Password}, options});
    }

    const std::vector<Result> results = support::RunProgramsTogether(runs);

    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i], (Result{"", e2e::Banner + e2e::LoggedIn + e2e::ToolUpdated, 0})) << "run " << i + 1;
      const std::string bin = (i == 0 ? first : second).Root() + "/bin/";
      // Not compared by EXPECT_EQ: the tool left in place is a binary.
      EXPECT_TRUE(support::ReadAll(bin + "update") == newTool) << bin << "update is not the newer tool";
      EXPECT_EQ(support::ReadAll(bin + "helper.conf"), "new helper\n");
    }
    EXPECT_EQ(support::NamesIn(home.Path() + "/.kavo-updates/updates"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace shared_home
