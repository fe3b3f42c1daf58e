// The update check of a registered product through the built binary: the
// level it starts from, the service's texts and refusals, and where a run
// with updates to apply goes on to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.h"
#include "e2e/expected.h"
#include "support/fs_helpers.h"
#include "support/product.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using support::LocalService;
using support::Result;
using support::TestProduct;

// The two level segments of a case are appended to this, so "-1/0" gives the full path of a check.
// The same string is the key for planting a fault and the value compared with the recorded
// request, and it must agree with the name, version and channel that prepare writes into the
// product's record.
const std::string CheckPath = "/updates/3.0.0/check-updates/store-server/5.1.0/stable/";

// Leaves Archive unset, since prepare gives each update its archive file.
updatesvc::CatalogUpdate update(const std::string& number, int64_t level, const std::string& channel = "stable") {
  return {.Level = level, .Number = number, .Channel = channel, .PlatformName = "basalt", .PlatformVersion = "4.9.0"};
}

// The code inside the JSON is 403 even where a case sends the body with HTTP status 404. Those
// cases expect only the message to be printed.
std::string errorBody(const std::string& message) {
  return nlohmann::json{{"error", {{"code", 403}, {"message", message}}}}.dump();
}

// One row of the table: what the product and the service hold before the run, then what the run
// must request, print and return. prepare reads only Updates, Logs and SecurityMessage; the
// arguments, the fault and the expectations are left to the test.
struct Case {
  std::string Name;
  std::vector<updatesvc::CatalogUpdate> Updates{};
  std::map<std::string, std::string> Logs{};  // updates/tev
  std::vector<std::string> Args{};
  std::string SecurityMessage = "";
  updatesvc::Fault Fault{};  // on the check's path, when its status is set
  // Starting level, then upper bound. The start is -1 without a log, and the bound is 0 without
  // --timestamp, which means no limit: "-1/0" still finds updates at levels 10 to 30.
  std::string Levels;        // the check's last two segments
  std::string Err;           // after the banner and the checking line
  int Status;
  bool Applies = false;  // goes on to the backup
};

class UpdateCheck : public ::testing::Test {
 protected:
  // A registered product with a stored login on the stable channel.
  void prepare(const Case& c) {
    const support::Tokens tokens = support::IssueTokens(service, LocalService::Email);
    config::InPlaceConfig record = service.Record(product, LocalService::Email, tokens.Refresh);
    record.Channel = "stable";
    record.Product.Pattern = "store-server-5.1.0";
    record.Product.Name = "store-server";
    record.Product.Version = "5.1.0";
    record.Product.KernelVersion = "4.9.0";
    support::WriteFile(product.ConfigPath(), config::ToYaml(record), 0600);
    // A test calls prepare once per case on the same product, so logs of the case before must go.
    // A leftover 30_update would make the next case start from 30 instead of -1.
    std::filesystem::remove_all(product.Updates() + "/tev");
    for (const auto& [name, content] : c.Logs) support::WriteFile(product.Updates() + "/tev/" + name, content);
    // With old backups gone, whatever backups() finds was left by the run under test.
    std::filesystem::remove_all(product.InPlaceHome() + "/backup");

    updatesvc::CatalogProduct entry{.Name = "store-server", .Version = "5.1.0", .KernelVersion = "4.9.0"};
    // The updates are copied because the loop below fills in Archive, and the case itself is
    // const.
    entry.Updates = c.Updates;
    // The run lists the updates before its backup, and the service lists
    // only updates whose archive it has.
    for (updatesvc::CatalogUpdate& u : entry.Updates) {
      u.Archive = archives / (u.Number + ".zip");
      support::WriteFile(u.Archive, "archive " + u.Number);
    }
    entry.SecurityMessage = c.SecurityMessage;
    service.service->State().Data.Products = {entry};
    // Faults outlive a run, and several cases share the path ending in "-1/0", so one case's
    // refusal could otherwise answer the next case's check.
    service.service->ClearFaults();
  }

  // Takes the number of requests recorded before the run, because the record grows over all cases.
  // Order and repeats are kept, so a check sent twice fails the comparison with a single path.
  std::vector<std::string> checks(size_t from) const {
    std::vector<std::string> seen;
    const auto requests = service.service->Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].Path.starts_with("/updates/3.0.0/check-updates/")) seen.push_back(requests[i].Path);
    }
    return seen;
  }

  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    const std::string folder = product.InPlaceHome() + "/backup";
    // Iterating over a missing folder would throw, and having no folder counts as having no
    // backups.
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  }

  // checks() depends on the recorded requests.
  LocalService service{{.RecordRequests = true}};
  TestProduct product;
  support::TempDir archives;
};

TEST_F(UpdateCheck, CountsTheUpdatesAfterTheProductsLevel) {
  const std::string none = "0 update(s) available.\n";
  // From -1 the stable channel gives 0001, 0002 and 0003, so three; 0004 is beta and is not
  // counted. Between 10 and 25 only 0002 at level 20 remains, and from 30 there is none.
  const std::vector<updatesvc::CatalogUpdate> published = {update("0001", 10), update("0002", 20), update("0003", 30),
                                                           update("0004", 40, "beta")};
  // The logs 30_update and 9_update must give 30, though "9_update" sorts last as text. In the
  // texts from the service the escape byte is expected as '?', with the rest of the sequence kept.
  // Status 1 stands both for updates to apply and for a connection problem, while a refusal with a
  // message ends with 0.
  const Case cases[] = {
      {.Name = "no updates published", .Levels = "-1/0", .Err = none, .Status = 0},
      {.Name = "up to date after the newest log",
       .Updates = published,
       .Logs = {{"30_update", "end-timestamp: 30\n"}, {"9_update", "end-timestamp: 9\n"}},
       .Levels = "30/0",
       .Err = none,
       .Status = 0},
      {.Name = "--timestamp bounds the check",
       .Updates = published,
       .Logs = {{"10_update", "end-timestamp: 10\n"}},
       .Args = {"--timestamp", "25"},
       .Levels = "10/25",
       .Err = "1 update(s) available.\n",
       .Status = 1,
       .Applies = true},
      {.Name = "never updated: every update of the channel, with the security message",
       .Updates = published,
       .SecurityMessage = "Apply\x1b[2J soon.",
       .Levels = "-1/0",
       .Err = "3 update(s) available.\nApply?[2J soon.\n",
       .Status = 1,
       .Applies = true},
      {.Name = "a refusal shows the service's message and applies nothing",
       .Updates = published,
       .Fault = {.Status = 403, .Body = errorBody("updates of\x1b[31m this product are withheld")},
       .Levels = "-1/0",
       .Err = "updates of?[31m this product are withheld\n",
       .Status = 0},
      {.Name = "404 with the service's message",
       .Fault = {.Status = 404, .Body = errorBody("no channel 'stable' for this product")},
       .Levels = "-1/0",
       .Err = "no channel 'stable' for this product\n",
       .Status = 0},
      {.Name = "404 without JSON",
       .Fault = {.Status = 404, .Body = "<html>not found</html>", .ContentType = "text/html"},
       .Levels = "-1/0",
       .Err = e2e::ConnectionProblem,
       .Status = 1},
      {.Name = "an empty message still prints its line; no security line",
       .Updates = published,
       .Fault = {.Status = 200, .Body = R"({"message": "", "security-message": "", "total-updates": 0})"},
       .Levels = "-1/0",
       .Err = "\n",
       .Status = 0},
      {.Name = "a check body that is not JSON",
       .Fault = {.Status = 200, .Body = "three"},
       .Levels = "-1/0",
       .Err = e2e::ConnectionProblem,
       .Status = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    prepare(c);
    // Must follow prepare, which clears the faults.
    if (c.Fault.Status != 0) service.service->SetFault(CheckPath + c.Levels, c.Fault);
    const size_t before = service.service->Requests().size();
    const Result r = product.Run(c.Args);

    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(checks(before), std::vector<std::string>{CheckPath + c.Levels});
    const std::string checking = "Checking updates for store-server-5.1.0 via stable channel...\n\n";
    const std::vector<std::string> taken = backups();
    if (c.Applies) {
      // Updates apply: the product is backed up and the updates are
      // applied, which starts with the distribution (this catalog has none
      // to give, so the run ends there). Ended before it changed the
      // product, the run gives its backup up and records none.
      const std::string folder = product.InPlaceHome() + "/backup/store-server-5.1.0-";
      // Stops at the dash after the version, because the rest of the backup's name differs from
      // run to run.
      const std::string before =
          e2e::Banner + checking + c.Err + "\nBacking up product...\nSuccessfully backed up to : ";
      // Has to be an ASSERT: substr below throws if the output is shorter than the expected text.
      ASSERT_TRUE(r.Err.starts_with(before + folder)) << r.Err;
      EXPECT_TRUE(r.Err.substr(before.size()).find("\n\nstore-server-5.1.0 not found in kavo-update...\n") !=
                  std::string::npos)
          << r.Err;
      EXPECT_EQ(taken, std::vector<std::string>{});
      // The fallback makes a missing key and an empty value pass alike.
      EXPECT_EQ(YAML::LoadFile(product.ConfigPath())["product"]["last.backup"].as<std::string>(""), "");
    } else {
      // Full equality also proves that no backup was announced.
      EXPECT_EQ(r.Err, e2e::Banner + checking + c.Err);
      EXPECT_EQ(taken, std::vector<std::string>{});
    }
    EXPECT_EQ(r.Status, c.Status);
  }
}

TEST_F(UpdateCheck, TheVerboseLogNamesTheLevels) {
  struct VerboseCase {
    std::vector<std::string> Args;
    std::string Logged;
  };
  const VerboseCase cases[] = {
      {{"-v"}, "Checking updates for product store-server-5.1.0 from -1\n"},
      {{"-v", "-t", "1735689600000"}, "Checking updates for product store-server-5.1.0 within -1 and 1735689600000 \n"},
  };
  for (const VerboseCase& c : cases) {
    // Without updates or logs the check starts from -1 and finds nothing, so both runs end with
    // status 0.
    prepare({.Name = "verbose", .Levels = "-1/0", .Err = "", .Status = 0});
    const Result r = product.Run(c.Args);
    // Joining the two texts requires the verbose line to come directly before the normal one.
    EXPECT_NE(r.Err.find(c.Logged + "Checking updates for store-server-5.1.0 via stable channel...\n\n"),
              std::string::npos)
        << r.Err;
    EXPECT_TRUE(r.Err.ends_with("0 update(s) available.\n")) << r.Err;
    EXPECT_EQ(r.Status, 0);
  }
}

// A FIFO in the product would hold the backup until a writer came; it is
// left out, named in the verbose log, and the run goes on.
TEST_F(UpdateCheck, TheBackupLeavesOutAFifoInTheProduct) {
  // One update is needed, since a run with nothing to apply never reaches the backup.
  prepare({.Name = "fifo", .Updates = {update("0001", 10)}, .Levels = "-1/0", .Err = "", .Status = 1});
  ASSERT_EQ(::mkfifo((product.Root() + "/bin/pipe").c_str(), 0644), 0);
  support::RunOptions options = product.RunEnv();
  // If the backup did open the FIFO, the run would block; the limit turns that into a failure.
  options.Timeout = std::chrono::seconds(60);
  const Result r = support::RunProgram(product.Binary(), {}, options);
  EXPECT_EQ(r.Status, 1) << r;
  EXPECT_EQ(r.Out, "");
  // One line names it, before the backup is done.
  const std::string warning = "Backing up product...\n[WARNING] '" + product.Root() +
                              "/bin/pipe' is a FIFO, socket or device, which is no product data: the backup leaves "
                              "it out.\n\nSuccessfully backed up to : ";
  // The text runs from the backup's first line to its last, so a second warning or any other line
  // between them would break the match.
  EXPECT_NE(r.Err.find(warning), std::string::npos) << r.Err;
}

}  // namespace
