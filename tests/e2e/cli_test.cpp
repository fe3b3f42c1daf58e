// The command line through the built binary: help, parse errors, the mode
// check and --version.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>

#include "build_settings.h"
#include "e2e/expected.h"
#include "support/fs_helpers.h"
#include "support/product.h"
#include "support/service.h"

namespace {

using support::Result;
using support::TestProduct;

// The date stamped in the build directory, read when the test runs: after a
// reconfigure the tool may be rebuilt while this test binary is not.
std::string stampedBuildDate() {
  std::string date = support::ReadAll(UPDATE_BUILD_DATE_FILE);
  if (date.ends_with('\n')) date.pop_back();
  return date;
}

std::string versionLines() {
  return std::string("kavo-update version: ") + UPDATE_VERSION + "\n" + "Release date: " + stampedBuildDate() + "\n" +
         "OS\\Arch: linux\\amd64\n" + "Compiler: g++ " + __VERSION__ + "\n";
}

TEST(CommandLine, HelpGoesToStandardOutputAndNeedsNoProduct) {
  // No updates folder and no product.txt: help must not look for either.
  support::TempDir dir;
  std::filesystem::create_directories(dir / "bare/bin");
  std::filesystem::copy_file(UPDATE_BINARY, dir / "bare/bin/update");
  const std::string help = "The Zu-rerev Updates tool keeps your KAVO product up-to-date\n\n" + e2e::Usage;
  support::RunOptions options;
  options.Env = {{"HOME", dir / "home"}};
  for (const char* flag : {"--help", "-h"}) {
    Result r = support::RunProgram(dir / "bare/bin/update", {flag}, options);
    EXPECT_EQ(r, (Result{help, "", 0})) << flag;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

// A program the harness cannot start says why on its standard error, so that
// a start that fails only under load shows its cause.
TEST(CommandLine, AProgramTheHarnessCannotStartSaysWhy) {
  support::TempDir dir;
  support::WriteFile(dir / "not-a-program", "", 0755);
  const struct {
    std::string Path, Cwd;
    Result Expected;
  } cases[] = {
      {dir / "missing", "", {"", "support::ProgramImage: execve: No such file or directory\n", 127}},
      {dir / "not-a-program", "", {"", "support::ProgramImage: execve: Exec format error\n", 127}},
      {UPDATE_BINARY, dir / "gone", {"", "support::ProgramImage: chdir: No such file or directory\n", 126}},
  };
  for (const auto& c : cases) {
    support::RunOptions options;
    options.Cwd = c.Cwd;
    EXPECT_EQ(support::RunProgram(c.Path, {"--version"}, options), c.Expected) << c.Path;
  }
}

TEST(CommandLine, ParseErrorsPrintUsageAndTheKeywordLineWithoutBanner) {
  struct Case {
    std::vector<std::string> Args;
    std::string Reason;
  };
  const Case cases[] = {
      {{"--foo"}, "The following argument was not expected: --foo"},
      {{"-t", "abc"}, "Could not convert: --timestamp = abc"},
      {{"--timestamp=abc"}, "Could not convert: --timestamp = abc"},
      {{"--username"}, "--username: 1 required string missing"},
  };
  TestProduct product;
  for (const auto& c : cases) {
    Result r = product.Run(c.Args);
    const std::string err = "Error: " + c.Reason + "\n" + e2e::Usage + "\n" +
                            e2e::KeywordLine("cannot execute application reason: " + c.Reason);
    EXPECT_EQ(r, (Result{"", err, 1})) << c.Args.front();
  }
  // Start-up never ran, so the first run's config.yaml was not written.
  EXPECT_FALSE(std::filesystem::exists(product.ConfigPath()));
}

TEST(CommandLine, VersionPrintsFourLinesAfterTheBanner) {
  TestProduct product;
  const Result expected{versionLines(), e2e::Banner, 0};
  // Positional arguments and both value forms change nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"},
           {"--version", "extra", "words"},
           {"--version", "--timestamp=5", "-c", "stable", "--details"},
           {"--version", "-t", "-7"},
       }) {
    EXPECT_EQ(product.Run(args), expected) << args.size();
  }
}

// The output asked for is the point of --version and of the help: when it
// cannot be written (a full disk behind standard output), the run fails.
TEST(CommandLine, OutputAskedForThatCannotBeWrittenIsAFailure) {
  TestProduct product;
  const std::string failure = e2e::KeywordLine("unable to write to standard output. reason: No space left on device");
  const std::pair<std::string, std::string> cases[] = {{"--version", e2e::Banner + failure}, {"--help", failure}};
  for (const auto& [flag, err] : cases) {
    const Result r = support::RunProgram(
        "/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", product.Root() + "/bin/update", flag}, product.RunEnv());
    EXPECT_EQ(r, (Result{"", err, 1})) << flag;
  }
}

// A word where a flag was meant would otherwise run a whole update.
TEST(CommandLine, AWordThatNamesAFlagOrAModeIsRefusedBeforeAnythingHappens) {
  TestProduct product;
  const auto flagWord = [](const std::string& word) {
    return e2e::KeywordLine("'" + word + "' is not a command: flags start with two dashes, as in 'update --" + word +
                            "'.");
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"continue"}, flagWord("continue")},
      {{"revert"}, flagWord("revert")},
      {{"--version", "extra", "version"}, flagWord("version")},
      {{"help"}, flagWord("help")},
      {{"channel", "beta"}, flagWord("channel")},
      {{"status"}, flagWord("status")},
      {{"dry-run"}, flagWord("dry-run")},
  };
  for (const auto& [args, err] : cases) {
    EXPECT_EQ(product.Run(args), (Result{"", err, 1})) << args.back();
  }
  EXPECT_FALSE(std::filesystem::exists(product.ConfigPath()));
}

// Before the tool ever ran on a product, --status says so and creates
// nothing: no config.yaml, no home, no lock file.
TEST(CommandLine, StatusOfAProductTheToolNeverRanOnCreatesNothing) {
  TestProduct product;
  const std::vector<std::string> before = support::TreeOf(product.dir.Path());
  EXPECT_EQ(product.Run({"--status"}), (Result{"The tool has not run on the product in '" + product.Root() +
                                                   "' yet: it has no updates/config.yaml.\n",
                                               e2e::Banner, 0}));
  EXPECT_EQ(support::TreeOf(product.dir.Path()), before);
  const Result json = product.Run({"--status", "--json"});
  EXPECT_EQ(json.Err, e2e::Banner);
  EXPECT_EQ(json.Status, 0);
  nlohmann::json expected = nlohmann::json::parse(
      R"({"schema": 1, "mode": "status", "configured": false, "product": null, "level": null, "channel": "",
          "user": "", "running": null, "conflicts": [], "unfinished": null, "revert_leftovers": [], "backups": [],
          "runs": [], "unreadable_logs": [], "unreadable_records": [], "hold": null})");
  expected["folder"] = product.Root();
  EXPECT_EQ(nlohmann::json::parse(json.Out), expected);
  EXPECT_EQ(support::TreeOf(product.dir.Path()), before);

  // A failure of --status is a document too.
  std::filesystem::remove(product.Root() + "/updates/product.txt");
  const std::string message = "unable to identify the product.";
  EXPECT_EQ(product.Run({"--status", "--json"}),
            (Result{R"({"schema":1,"mode":"status","error":")" + message + "\"}\n", e2e::KeywordLine(message), 1}));
}

// With --json, a command line refused for flags that do not go together, or
// by the parser, is the document of its mode too, as every other way out
// is; only --json itself in a mode without a document is refused plainly.
TEST(CommandLine, WithJsonARefusedCommandLineIsTheDocumentOfItsMode) {
  TestProduct product;
  const auto run = [](const std::string& message) -> std::string {
    return R"({"schema":1,"mode":"update","result":"failed","product":null,"channel":"","from":null,"to":null,)"
           R"("updates":[],"conflicts":[],"backup":null,"summary":null,"message":")" +
           message + "\"}\n";
  };
  const auto dryRun = [](const std::string& message) -> std::string {
    return R"({"schema":1,"mode":"dry-run","error":")" + message + "\"}\n";
  };
  const auto status = [](const std::string& message) -> std::string {
    return R"({"schema":1,"mode":"status","error":")" + message + "\"}\n";
  };
  const auto none = [](const std::string&) -> std::string { return ""; };
  using Document = std::string (*)(const std::string&);
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
    Document Of;
  };
  const std::vector<Case> cases = {
      {{"--json", "--history"}, "'--history' goes only with '--status'.", run},
      {{"--json", "--accept", "conf/a.conf"}, "'--accept' goes only with '--continue'.", run},
      {{"--json", "--for", "1d"}, "'--for', '--until' and '--reason' go only with '--hold'.", run},
      {{"--json", "--dry-run", "--from-level", "5"},
       "'--from-level' and '--to-level' go only with '--bundle-create'.",
       dryRun},
      {{"--json", "-n", "--sign-key", "key.pem"}, "'--sign-key' goes only with '--bundle-create'.", dryRun},
      {{"--json", "--status", "--ignore-hold"}, "'--ignore-hold' goes only with an update run or '--dry-run'.", status},
      {{"--json", "--status", "--no-hold"}, "'--no-hold' goes only with '--revert' or '--revert-to'.", status},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(product.Run(c.Args), (Result{c.Of(c.Message), e2e::KeywordLine(c.Message), 1})) << c.Args[1];
  }
  // A line the parser refuses, with its usage on standard error.
  for (const auto& [args, error, of] : std::vector<std::tuple<std::vector<std::string>, std::string, Document>>{
           {{"--json", "--timestamp", "abc"}, "Could not convert: --timestamp = abc", run},
           {{"--json", "-vn", "--timestamp"}, "--timestamp: 1 required int missing", dryRun},
           {{"--status", "--json", "--bogus"}, "The following argument was not expected: --bogus", status},
           // A mode without a document gets none.
           {{"--json", "--revert-to"}, "--revert-to: 1 required string missing", none},
       }) {
    const std::string message = "cannot execute application reason: " + error;
    EXPECT_EQ(product.Run(args),
              (Result{of(message), "Error: " + error + "\n" + e2e::Usage + "\n" + e2e::KeywordLine(message), 1}))
        << args[1];
  }
  // --json where it does not go is refused without a document.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--json", "--bundle-create", "out.bundle", "--history"}, "'--json' does not go with '--bundle-create'."},
           {{"--json", "--bundle-request", "request.json"}, "'--json' does not go with '--bundle-request'."},
       }) {
    EXPECT_EQ(product.Run(args), (Result{"", e2e::KeywordLine(message), 1})) << args[1];
  }
  EXPECT_FALSE(std::filesystem::exists(product.ConfigPath()));
}

TEST(CommandLine, TwoOrMoreModesAreRefusedAfterTheBanner) {
  TestProduct product;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--continue", "--revert"},
           {"--continue", "--version"},
           {"--revert", "--version"},
           {"--continue", "--revert", "--version"},
           {"--status", "--revert"},
           {"--status", "--version"},
           {"--status", "--dry-run"},
           {"--revert-to", "x", "--revert"},
           {"--revert-to=x", "--continue"},
       }) {
    EXPECT_EQ(product.Run(args), (Result{"", e2e::Banner + e2e::KeywordLine("too many flags."), 1}))
        << args[0] << " " << args[1];
  }
}

TEST(CommandLine, UpdateRunStopsPlainlyWhereThisBuildEnds) {
  support::LocalService service;
  TestProduct product;
  service.PointAt(product);
  Result r = product.Run({"-u", support::LocalService::Email, "-p", support::LocalService::Password});
  EXPECT_EQ(r, (Result{"", e2e::Banner + e2e::LoggedIn + e2e::UnknownProduct, 1}));
}

}  // namespace
