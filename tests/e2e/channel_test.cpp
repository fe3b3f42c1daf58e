// Choosing the product's update channel once, through the built binary: a
// stored channel, the newest update log, the flag, and the prompt.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "e2e/expected.h"
#include "support/product.h"
#include "support/pty.h"
#include "support/service.h"

namespace {

using support::LocalService;
using support::Result;
using support::TestProduct;

// Starts the built binary against a local service and compares its exit status, its standard
// error, the channel saved in config.yaml and whether the service was asked for the default
// channel. prepare() lays out the product record, the update logs and the catalog for a row, and
// run() then launches the binary with or without a terminal. The service and the product are
// shared by the rows of a test, so prepare() has to come before run() and must clear what the
// preceding row left. The expected text is put together in the order in which a run prints it.
std::string checked(const std::string& channel) { return e2e::NoUpdates("store-server-5.1.0", channel); }
// Ends in a blank and not in a newline, so the text expected after it continues on the same line.
const std::string Prompt = "Channel for '" + LocalService::Email + "': ";
const std::string UsingDefault = "Using the default channel stable because the channel is not specified\n";
// Has to match the requested path exactly: it finds the request in the recorded list and also
// selects the path whose answer SetFault() replaces.
const std::string ChannelPath = "/channels/3.0.0/default";

// An empty channel leaves the key out altogether, which gives a log that names no channel. The
// timestamps are the same in all these logs, so only the level in the file name can tell which one
// is the newest.
std::string log(const std::string& channel) {
  return "username: admin@example.com\nupdated-time: \"2026-01-02T03:04:05Z\"\nproduct-name: store-server\n"
         "installed-updates:\n  - \"0123\"\nstart-timestamp: 10\nend-timestamp: 30\n" +
         (channel.empty() ? "" : "channel: " + channel + "\n");
}

// What a run starts from may be left out of a row; what it must give may not.
struct Case {
  std::string Name;
  std::string Stored{};                       // channel already in config.yaml
  std::map<std::string, std::string> Logs{};  // updates/tev
  std::vector<std::string> Args{};
  // Reaches the run only when AtTerminal is set; run() ignores it otherwise.
  std::string Typed{};  // at a terminal; without: standard input at its end
  bool AtTerminal = false;
  std::string Err;  // after the banner
  int Status;
  // Empty when the run must end without saving a channel; the key itself is still expected in
  // config.yaml.
  std::string Channel;  // stored afterwards
  bool AsksService;     // for the default channel
};

class ChannelSelection : public ::testing::Test {
 protected:
  // A registered product with a stored login, so that the run reaches the
  // channel at once.
  void prepare(const Case& c) {
    const support::Tokens tokens = support::IssueTokens(service, LocalService::Email);
    config::InPlaceConfig record = service.Record(product, LocalService::Email, tokens.Refresh);
    record.Channel = c.Stored;
    record.Product.Pattern = "store-server-5.1.0";
    record.Product.Name = "store-server";
    record.Product.Version = "5.1.0";
    support::WriteFile(product.ConfigPath(), config::ToYaml(record), 0600);
    // Logs of the preceding row would otherwise still compete for the newest level. A row without
    // logs starts without the folder.
    std::filesystem::remove_all(product.Updates() + "/tev");
    for (const auto& [name, content] : c.Logs) support::WriteFile(product.Updates() + "/tev/" + name, content);
    // Known to the service without updates, so that a run that has its
    // channel ends at the check.
    service.service->State().Data.Products = {{.Name = "store-server", .Version = "5.1.0", .KernelVersion = "4.9.0"}};
  }
  // AtTerminal picks the launch. The plain one gives a prompt nothing to read, which is how the
  // end-of-input row gets its error and status 1.
  Result run(const Case& c) const {
    if (c.AtTerminal) return support::RunOnTerminal(product.Binary(), c.Args, product.RunEnv(), c.Typed);
    return product.Run(c.Args);
  }

  LocalService service{{.RecordRequests = true}};
  TestProduct product;
};

TEST_F(ChannelSelection, ChosenOnceFromTheStoreTheLogsTheFlagOrTheUser) {
  const std::string tev = product.Updates() + "/tev/";
  // The channel that stays comes first, the refused flag value second. It is built inside the test
  // because the message quotes the config path of this fixture's product.
  const auto ignored = [this](const std::string& kept, const std::string& flag) {
    return e2e::KeywordLine("the channel '" + kept + "' chosen earlier stays; '-c " + flag +
                            "' is ignored. To change the channel, set 'channel' in '" + product.ConfigPath() + "'.");
  };
  // The rows fix the order of precedence: stored channel, newest log, flag, prompt. Newest goes by
  // number: 100_update beats 99_update although it sorts before it as text, so beta is taken and
  // not alpha. The name notes.txt stands for level 0, so the run tries to open 0_update, reports
  // that it is missing and takes the default.
  const Case cases[] = {
      {.Name = "stored channel wins over the flag, which is said to be ignored",
       .Stored = "beta",
       .Logs = {{"30_update", log("alpha")}},
       .Args = {"-c", "gamma"},
       .Err = ignored("beta", "gamma") + checked("beta"),
       .Status = 0,
       .Channel = "beta",
       .AsksService = false},
      {.Name = "no logs: the flag",
       .Args = {"-c", "gamma"},
       .Err = checked("gamma"),
       .Status = 0,
       .Channel = "gamma",
       .AsksService = false},
      {.Name = "no logs, no flag: Enter takes the default",
       .Typed = "\n",
       .AtTerminal = true,
       .Err = Prompt + UsingDefault + checked("stable"),
       .Status = 0,
       .Channel = "stable",
       .AsksService = true},
      {.Name = "no logs, no flag: typed with blanks",
       .Typed = "  beta \t\n",
       .AtTerminal = true,
       .Err = Prompt + checked("beta"),
       .Status = 0,
       .Channel = "beta",
       .AsksService = false},
      {.Name = "the flag naming the stored channel",
       .Stored = "beta",
       .Args = {"-c", "beta"},
       .Err = checked("beta"),
       .Status = 0,
       .Channel = "beta",
       .AsksService = false},
      {.Name = "logs: the newest log's channel, the flag ignored",
       .Logs = {{"99_update", log("alpha")}, {"100_update", log("beta")}},
       .Args = {"-c", "gamma"},
       .Err = ignored("beta", "gamma") + checked("beta"),
       .Status = 0,
       .Channel = "beta",
       .AsksService = false},
      {.Name = "a bare level names the newest log",
       .Logs = {{"30_update", log("alpha")}, {"120", log("beta")}},
       .Err = checked("beta"),
       .Status = 0,
       .Channel = "beta",
       .AsksService = false},
      {.Name = "newest log without a channel: the default",
       .Logs = {{"30_update", log("")}},
       .Err = checked("stable"),
       .Status = 0,
       .Channel = "stable",
       .AsksService = true},
      {.Name = "a log that cannot be read counts as naming no channel",
       .Logs = {{"notes.txt", "not a log"}},
       .Err = "open " + tev + "0_update: No such file or directory\n" + checked("stable"),
       .Status = 0,
       .Channel = "stable",
       .AsksService = true},
      {.Name = "newest log not YAML",
       .Logs = {{"30_update", "channel: [beta\n"}},
       .Err = "kavo-update: unable to read the update log " + tev +
              "30_update reason: yaml-cpp: error at line 2, column 1: end of sequence flow not found\n",
       .Status = 1,
       .Channel = "",
       .AsksService = false},
      {.Name = "end of input at the prompt",
       .Err = Prompt + UsingDefault + e2e::UnreadableInput("end of input"),
       .Status = 1,
       .Channel = "",
       .AsksService = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    service.service->ClearFaults();
    prepare(c);
    // The service keeps its list across the rows, so the requests of this run begin at this index.
    // It is taken after prepare(), which talks to the service as well.
    const size_t before = service.service->Requests().size();
    EXPECT_EQ(run(c), (Result{"", e2e::Banner + c.Err, c.Status}));
    // Reading the key without a fallback throws when it is missing, so a run that fails must leave
    // config.yaml readable and with a channel key too.
    const YAML::Node root = YAML::LoadFile(product.ConfigPath());
    EXPECT_EQ(root["channel"].as<std::string>(), c.Channel);
    bool asked = false;
    const auto seen = service.service->Requests();
    // Searches all new requests because the run sends others as well, such as the update check.
    for (size_t i = before; i < seen.size(); ++i) asked = asked || seen[i].Path == ChannelPath;
    EXPECT_EQ(asked, c.AsksService);
  }
}

TEST_F(ChannelSelection, TheDefaultChannelIsShownWithoutItsControlCharacters) {
  // prepare() and run() read none of the four values given here; the expectations are spelled out
  // in the comparison below.
  const Case c{.Name = "", .Err = "", .Status = 1, .Channel = "", .AsksService = true};
  prepare(c);
  updatesvc::Fault answer;
  answer.Status = 200;
  // Encoding through the JSON library escapes the characters, so the body stays valid JSON and the
  // name reaches the tool whole.
  answer.Body = nlohmann::json{{"channel-name", e2e::HostileText}}.dump();
  service.service->SetFault(ChannelPath, answer);
  EXPECT_EQ(run(c), (Result{"",
                            e2e::Banner + Prompt + "Using the default channel " + e2e::HostileShown +
                                " because the channel is not specified\n" + e2e::UnreadableInput("end of input"),
                            1}));
}

// A newest log without a channel makes the run ask the service without prompting, so the refusal
// is all that follows the banner. The run must not fall back to a channel of its own.
TEST_F(ChannelSelection, ServiceRefusingTheDefaultEndsTheRun) {
  const Case c{
      .Name = "", .Logs = {{"30_update", log("")}}, .Err = "", .Status = 1, .Channel = "", .AsksService = true};
  prepare(c);
  updatesvc::Fault refused;
  refused.Status = 404;
  refused.Body = R"({"error":{"code":404,"message":"no channel is published for this product"}})";
  service.service->SetFault(ChannelPath, refused);
  EXPECT_EQ(run(c), (Result{"", e2e::Banner + e2e::KeywordLine("no channel is published for this product"), 1}));
  // A refused request must leave the choice open, so nothing may be stored.
  EXPECT_EQ(YAML::LoadFile(product.ConfigPath())["channel"].as<std::string>(), "");
}

}  // namespace
