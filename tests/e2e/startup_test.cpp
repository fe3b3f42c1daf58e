// Start-up through the built binary: finding the product from the
// executable's location, the first run, and loading config.yaml.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include "build_settings.h"
#include "e2e/expected.h"
#include "support/fs_helpers.h"
#include "support/product.h"

namespace {

using support::ReadAll;
using support::Result;
using support::TestProduct;
namespace stdfs = std::filesystem;

// The result is compared with config.yaml byte for byte, so key order, indentation and the quotes
// around empty strings are part of what is checked. The uuid is a parameter because the run makes
// it up: a test reads it back with uuidIn first and then builds the rest of the text around it.
std::string firstConfig(const std::string& root, const std::string& inPlaceHome, const std::string& uuid) {
  return "username: \"\"\n"
         "channel: \"\"\n"
         "active.prod: " +
         root +
         "\n"
         "kavo.updates: " +
         inPlaceHome +
         "\n"
         "uuid: " +
         uuid +
         "\n"
         "repositories:\n"
         "  kavo:\n"
         "    enabled: true\n"
         "    name: KAVO Update Repository\n"
         "    url: " UPDATE_REPO_API_URL
         "\n"
         "    tokenurl: " UPDATE_DEFAULT_TOKEN_URL
         "\n"
         "    appkey: " UPDATE_DEFAULT_APP_KEY
         "\n"
         "    refreshtoken: \"\"\n"
         "    accesstoken: \"\"\n"
         "product:\n"
         "  pattern: \"\"\n"
         "  name: \"\"\n"
         "  version: \"\"\n"
         "  kernel-version: \"\"\n"
         "  last.backup: \"\"\n"
         "  last.backup.size: 0\n"
         "  default.md5: \"\"\n";
}

// Returns an empty string when no line fits, so a caller has to check for that before it uses the
// value.
std::string uuidIn(const std::string& config) {
  std::smatch m;
  // The newlines at both ends make the uuid fill its line, so it can be neither the first line nor
  // an unfinished last one. The fixed 4 and the class [89ab] accept a random (version 4) uuid and
  // no other kind.
  static const std::regex line("\nuuid: ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\n");
  return std::regex_search(config, m, line) ? m[1].str() : "";
}

// Asking for the version is enough to trigger the set-up of a first run, so the test needs no
// update service.
TEST(StartUp, FirstRunCreatesTheHomeFoldersAndConfig) {
  TestProduct product;
  ASSERT_EQ(product.Run({"--version"}).Status, 0);

  // The empty suffix stands for the home folder itself; the others are appended to its path as
  // they are, hence their leading slash.
  for (const char* folder : {"", "/products", "/backup", "/updates"}) {
    EXPECT_TRUE(stdfs::is_directory(product.InPlaceHome() + folder)) << folder;
  }
  const std::string config = ReadAll(product.ConfigPath());
  const std::string uuid = uuidIn(config);
  // The expected text below is built around this uuid, so the test stops here if none was found
  // and prints the file instead of a misleading difference.
  ASSERT_FALSE(uuid.empty()) << config;
  EXPECT_EQ(config, firstConfig(product.Root(), product.InPlaceHome(), uuid));
  // The file has fields for the refresh and access tokens, so group and others get no access to
  // it.
  EXPECT_EQ(support::ModeOf(product.ConfigPath()), 0600u);

  // A second product gets an installation of its own.
  TestProduct other;
  ASSERT_EQ(other.Run({"--version"}).Status, 0);
  EXPECT_NE(uuidIn(ReadAll(other.ConfigPath())), uuid);
}

TEST(StartUp, RelativeInvocationFindsTheSameProduct) {
  // The blank and the dollar sign in the folder name check that the path is taken literally:
  // nothing splits it at the blank or expands $x, and active.prod holds it without quotes.
  TestProduct product({.ProductDirName = "my product $x"});
  support::RunOptions options = product.RunEnv();
  // The tool is started as "./update", so its own path says nothing about the product until it is
  // combined with the working folder. The config must still hold the full root.
  options.Cwd = product.Root() + "/bin";
  Result r = support::RunProgram("./update", {"--version"}, options);
  ASSERT_EQ(r.Status, 0) << r;
  EXPECT_THAT(ReadAll(product.ConfigPath()), ::testing::HasSubstr("\nactive.prod: " + product.Root() + "\n"));

  // From the product root, through "bin/../bin".
  options.Cwd = product.Root();
  // The ".." has to be reduced before the folder above bin is taken as the product. The config
  // exists by now, so success alone shows that the product was found again.
  EXPECT_EQ(support::RunProgram("bin/../bin/update", {"--version"}, options).Status, 0);
}

TEST(StartUp, SymbolicLinksToTheExecutableAreNotResolved) {
  // The link's own folder decides the product, and that one has no updates
  // folder.
  TestProduct product;
  stdfs::create_directories(product.dir / "elsewhere/bin");
  // The target belongs to a complete product, so a tool that followed the link would find an
  // updates folder and succeed. The error below is the proof that it did not.
  stdfs::create_symlink(product.Binary(), product.dir / "elsewhere/bin/update");
  Result r = support::RunProgram(product.dir / "elsewhere/bin/update", {"--version"}, product.RunEnv());
  // Comparing whole results checks three things at once: nothing on standard output, exactly this
  // text on standard error, and status 1.
  EXPECT_EQ(r, (Result{"", e2e::KeywordLine("cannot determine the updates directory."), 1}));
}

TEST(StartUp, MissingUpdatesFolderOrProductFileStopsBeforeAnythingIsCreated) {
  TestProduct noUpdates;
  stdfs::remove_all(noUpdates.Updates());
  EXPECT_EQ(noUpdates.Run({"--version"}), (Result{"", e2e::KeywordLine("cannot determine the updates directory."), 1}));

  TestProduct noProductTxt({.WithProductTxt = false});
  EXPECT_EQ(noProductTxt.Run({"--version"}), (Result{"", e2e::KeywordLine("unable to identify the product."), 1}));
  // The updates folder exists in this case, so the run came as far as looking for product.txt.
  // That neither the home nor config.yaml exists shows that the product is identified before
  // anything is written.
  EXPECT_FALSE(stdfs::exists(noProductTxt.InPlaceHome()));
  EXPECT_FALSE(stdfs::exists(noProductTxt.ConfigPath()));
}

TEST(StartUp, AFolderThatIsNoProductGetsNoLockFile) {
  TestProduct notAProduct({.WithProductTxt = false});
  // These three modes take the product's lock, as the test of a second run shows. The first
  // element spells out its type because bare nested braces would give the loop nothing to deduce
  // the element type from.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--revert"}, {"--continue"}}) {
    EXPECT_EQ(notAProduct.Run(args), (Result{"", e2e::KeywordLine("unable to identify the product."), 1}));
  }
  // An empty folder means that update.lock was not created either, so the product has to be
  // identified before the lock is opened.
  EXPECT_EQ(support::NamesIn(notAProduct.Updates()), std::vector<std::string>{});
}

// A copy of a product names the original in config.yaml and works there:
// the run says so, and holds both folders, so that a run started from the
// original waits its turn.
TEST(StartUp, ACopiedProductSaysItWorksOnTheOriginalAndLocksIt) {
  TestProduct product;
  // This run must come before the copy: it writes active.prod with the original's path, and the
  // copy then carries that line along. Copied earlier, the folder would have no config that points
  // elsewhere.
  ASSERT_EQ(product.Run({"--version"}).Status, 0);
  const std::string copy = product.dir / "copy";
  stdfs::copy(product.Root(), copy, stdfs::copy_options::recursive);
  const std::string notice =
      e2e::KeywordLine("config.yaml names the product folder '" + product.Root() +
                       "': this run works on that folder, not on '" + copy + "' where the tool was started.");

  // The original is busy: the copy's run ends without changing anything.
  const std::string lockPath = product.Updates() + "/update.lock";
  // O_CLOEXEC matters because a flock lock belongs to the open file and lasts until every
  // descriptor for it is closed. A started program that inherited this one could keep the lock
  // after the close below.
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The refusal quotes the number from the file's text, not the process that really holds the
  // lock, which is this test.
  ASSERT_EQ(::write(held, "4242\n", 5), 5);
  support::RunOptions options = product.RunEnv();
  // The lock is held in the original's updates folder while the run starts from the copy, so a
  // refusal shows that the copy's run locks the folder named in its config.
  EXPECT_EQ(support::RunProgram(copy + "/bin/update", {"--revert"}, options),
            (Result{"",
                    e2e::KeywordLine("another run of the tool is working on this product (process 4242). Try again "
                                     "when it has ended."),
                    1}));
  ::close(held);

  // With the lock free the same command gets past it, prints the notice after the banner and then
  // ends for a reason of its own: the first run left last.backup empty, so there is nothing to
  // revert.
  EXPECT_EQ(support::RunProgram(copy + "/bin/update", {"--revert"}, options),
            (Result{"", e2e::Banner + notice + "no backup has been taken", 1}));
  // --version works on no folder and says nothing of it.
  EXPECT_EQ(support::RunProgram(copy + "/bin/update", {"--version"}, options).Err, e2e::Banner);
}

TEST(StartUp, LaterRunsNeedNoProductFileAndLeaveConfigAlone) {
  TestProduct product;
  ASSERT_EQ(product.Run({"--version"}).Status, 0);
  // The product file serves to identify the product while there is no config.yaml. Once that
  // exists, removing product.txt must make no difference.
  stdfs::remove(product.Updates() + "/product.txt");
  // A comment survives only if start-up does not rewrite the file.
  const std::string config = ReadAll(product.ConfigPath()) + "# kept\n";
  support::WriteFile(product.ConfigPath(), config, 0600);

  EXPECT_EQ(product.Run({"--version"}).Status, 0);
  EXPECT_EQ(ReadAll(product.ConfigPath()), config);
}

TEST(StartUp, VerboseStartLinesComeFirst) {
  TestProduct product;
  // The first run writes config.yaml, so that the verbose run after it has a file to load and
  // validate.
  ASSERT_EQ(product.Run({"--version"}).Status, 0);
  Result r = product.Run({"--version", "-v"});
  ASSERT_EQ(r.Status, 0) << r;
  // The pattern has to match all of standard error, so nothing may come before the version line or
  // after the banner. The banner is plain text placed in a pattern, hence the escaped hyphens; the
  // date and time are matched by shape because they change with each run.
  static const std::regex expected(
      "kavo-update version: " UPDATE_VERSION
      "\n"
      "Executed kavo-update on (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n"
      "Loading zu-rerev config file...\n"
      "Loading zu-rerev config file completed successfully\n"
      "Validating zu-rerev config file...\n"
      "Validating enabled repository in zu-rerev config file.\n"
      "Validating enabled repository in zu-rerev config file completed successfully.\n"
      "Validating zu-rerev config file completed successfully.\n" +
      std::regex_replace(e2e::Banner, std::regex("-"), "\\-"));
  EXPECT_TRUE(std::regex_match(r.Err, expected)) << r.Err;
}

TEST(StartUp, UnparsableConfigEndsWithTheLoadMessageAndTheReadersReason) {
  TestProduct product;
  const std::string path = product.ConfigPath();
  const std::string loadFailed = support::ConfigLoadFailedPrefix(path);
  // The four contents fail in different ways: broken syntax, text where a number belongs, a list
  // where the file needs a map, and a map where a string belongs. Each has to end with the
  // reader's line and column.
  for (const char* content :
       {"username: [unclosed\n", "product:\n  last.backup.size: abc\n", "- a list\n", "username:\n  nested: map\n"}) {
    support::WriteFile(path, content, 0600);
    Result r = product.Run({"--version"});
    EXPECT_EQ(r.Status, 1) << content;
    EXPECT_EQ(r.Out, "") << content;
    EXPECT_THAT(r.Err, ::testing::MatchesRegex(loadFailed + "yaml-cpp: error at line [0-9]+, column [0-9]+: .+\n"))
        << content;
  }
}

TEST(StartUp, InvalidRepositoriesEndWithTheirMessage) {
  struct Case {
    std::string Content;
    std::string Message;
  };
  TestProduct product;
  const std::string activeProd = "active.prod: " + product.Root() + "\n";
  const std::string noneEnabled =
      "no enabled repository found in '" + product.ConfigPath() + "'. At leaset one repository should be enabled.";
  // The messages are compared exactly, down to the blank at the end of the one about multiple
  // repositories. The last two cases show the order of the checks: with only tokenurl given, 'url'
  // is reported, and once url is there too, 'appkey' is. Without active.prod the message falls
  // back to the relative path 'updates/config.yaml'.
  const Case cases[] = {
      {activeProd, noneEnabled},
      {activeProd + "repositories:\n  kavo:\n    enabled: false\n", noneEnabled},
      {"username: a\n",
       "no enabled repository found in 'updates/config.yaml'. At leaset one repository should be enabled."},
      {activeProd + "repositories:\n  a:\n    enabled: true\n  b:\n    enabled: true\n",
       "found multiple enabled repositories in '" + product.ConfigPath() +
           "'. Only one can be enabled at a given time. "},
      {activeProd + "repositories:\n  kavo:\n    enabled: true\n    tokenurl: t\n",
       "invalid repository found. Missing value for 'url' element."},
      {activeProd + "repositories:\n  kavo:\n    enabled: true\n    url: u\n    tokenurl: t\n",
       "invalid repository found. Missing value for 'appkey' element."},
  };
  for (const auto& c : cases) {
    support::WriteFile(product.ConfigPath(), c.Content, 0600);
    EXPECT_EQ(product.Run({"--version"}), (Result{"", e2e::KeywordLine(c.Message), 1})) << c.Content;
  }
}

// A config.yaml that cannot be read is said to be so, not taken for an
// empty one that lacks a repository.
TEST(StartUp, AConfigThatIsAFolderOrAFifoIsSaidToBeUnreadable) {
  TestProduct product;
  const std::string path = product.ConfigPath();
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { stdfs::create_directories(path); }, "read " + path + ": Is a directory"},
      {[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "read " + path + ": not a regular file"},
  };
  for (const auto& [make, reason] : cases) {
    stdfs::remove_all(path);
    make();
    for (const char* mode : {"--version", "--status"}) {
      EXPECT_EQ(product.Run({mode}), (Result{"", support::ConfigLoadFailedPrefix(path) + reason + "\n", 1}))
          << reason << " " << mode;
    }
  }
}

// One run at a time works on a product: a second one ends at once, naming
// the process that holds the product, and changes nothing.
TEST(StartUp, ASecondRunEndsAtOnceWhileAnotherHoldsTheProduct) {
  TestProduct product;
  ASSERT_EQ(product.Run({"--version"}).Status, 0);  // writes config.yaml
  const std::string config = ReadAll(product.ConfigPath());

  // Held as another run holds it: locked, its process number inside.
  const std::string lockPath = product.Updates() + "/update.lock";
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::write(held, "4242\n", 5), 5);

  const std::string busy = e2e::KeywordLine(
      "another run of the tool is working on this product (process 4242). Try again when it has ended.");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--revert"}, {"--continue"}}) {
    EXPECT_EQ(product.Run(args), (Result{"", busy, 1})) << testing::PrintToString(args);
  }
  // The refused runs came after the config was written, so identical text shows that none of them
  // rewrote it.
  EXPECT_EQ(ReadAll(product.ConfigPath()), config);
  // --version only reads once config.yaml exists.
  EXPECT_EQ(product.Run({"--version"}).Status, 0);

  // The lock ends with its holder, however it ends: the next run goes on.
  ::close(held);
  // No backup exists, so this revert has no reason to succeed. What counts is that it is no longer
  // refused because of the lock.
  const Result after = product.Run({"--revert"});
  EXPECT_EQ(after.Err.find("another run"), std::string::npos) << after.Err;
  // That run took the lock and wrote its own process number.
  const std::string pid = ReadAll(lockPath);
  EXPECT_NE(pid, "4242\n");
  // Matching the whole file means that the new number replaced the old text, with no digits or
  // lines left over from it.
  EXPECT_TRUE(std::regex_match(pid, std::regex("[1-9][0-9]*\n"))) << pid;
}

// A self-update killed while it staged the tool's new files leaves hidden
// temporaries in bin, of files it replaced or added. The next run that takes
// the lock removes them, and nothing that only looks like them.
TEST(StartUp, WritingRunsRemoveWhatAKilledSelfUpdateLeftInBin) {
  // A leftover's name is a dot, the file's name, ".tmp-" and six letters or digits, with "-old"
  // allowed at the end. Each lookalike breaks one part of that: five characters, no leading dot,
  // "-older" in place of "-old", or more text after the six.
  const std::vector<std::string> leftovers{".update.tmp-Ab3xZ9", ".update.tmp-Ab3xZ9-old", ".helper.sh.tmp-Q1w2E3"};
  const std::vector<std::string> lookalikes{".update.tmp-Ab3xZ", "update.tmp-Ab3xZ9", ".update.tmp-Ab3xZ9-older",
                                            ".update.tmp-Ab3xZ9.sh"};
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    bool ConfigFirst;  // config.yaml written before the leftovers are laid out
    bool Removed;
  };
  // The first and last cases pass the same argument and differ only in whether config.yaml exists.
  // Without it --version has to write the file and so cleans up; with it the run reads and leaves
  // the leftovers alone.
  const Case cases[] = {
      {"first run", {"--version"}, false, true},
      {"--continue", {"--continue"}, true, true},
      {"--revert", {"--revert"}, true, true},
      {"update run", {}, true, true},
      // Takes no lock: another run may be staging files right now.
      {"--version", {"--version"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestProduct product;
    if (c.ConfigFirst) {
      ASSERT_EQ(product.Run({"--version"}).Status, 0);
    }
    const std::string bin = product.Root() + "/bin/";
    // Listed before the files are laid out, so the tool's own files are expected too, whatever
    // they are.
    std::vector<std::string> expected = support::NamesIn(bin);
    for (const std::string& name : leftovers) support::WriteFile(bin + name, "partial");
    for (const std::string& name : lookalikes) support::WriteFile(bin + name, "mine");
    // "folder" and "sock00" are six characters long, so both names have the exact shape of a
    // leftover. They must stay because neither is a regular file.
    stdfs::create_directory(bin + ".update.tmp-folder");
    support::MakeSocket(bin + ".update.tmp-sock00");
    expected.insert(expected.end(), lookalikes.begin(), lookalikes.end());
    expected.insert(expected.end(), {".update.tmp-folder", ".update.tmp-sock00"});
    if (!c.Removed) expected.insert(expected.end(), leftovers.begin(), leftovers.end());
    std::sort(expected.begin(), expected.end());

    // The outcome is not checked: some of these modes have nothing to work on here, and the
    // cleaning must happen all the same.
    product.Run(c.Args);
    EXPECT_EQ(support::NamesIn(bin), expected);
    for (const std::string& name : lookalikes) EXPECT_EQ(ReadAll(bin + name), "mine") << name;
  }
}

// So does a run killed while it wrote its update log or its summary, in
// those folders; --version, which takes no lock, leaves them.
TEST(StartUp, WritingRunsRemoveWhatAKilledRunLeftAmongTheLogsAndSummaries) {
  for (const bool locks : {true, false}) {
    SCOPED_TRACE(locks ? "--continue" : "--version");
    TestProduct product;
    ASSERT_EQ(product.Run({"--version"}).Status, 0);
    const std::string tev = product.Root() + "/updates/tev/";
    const std::string summary = product.Root() + "/updates/summary/";
    stdfs::create_directories(tev);
    stdfs::create_directories(summary);
    support::WriteFile(tev + "1736294400000_update", "kept");
    support::WriteFile(tev + ".1736899200000_update.tmp-Ab3xZ9", "partial");
    support::WriteFile(summary + "store-server-5.1.0-summary-1.pdf", "%PDF-kept");
    support::WriteFile(summary + ".store-server-5.1.0-summary-2.pdf.tmp-Q1w2E3", "%PDF-partial");
    // Five characters after ".tmp-", one short of a temporary's name, so this file stays in both
    // cases.
    support::WriteFile(summary + ".summary.pdf.tmp-Q1w2E", "mine");

    // Both lists are kept in sorted order, as NamesIn returns them. A dot sorts before digits and
    // letters, and ".store" before ".summary", so the leftovers go in at the front.
    std::vector<std::string> logs{"1736294400000_update"};
    std::vector<std::string> summaries{".summary.pdf.tmp-Q1w2E", "store-server-5.1.0-summary-1.pdf"};
    if (!locks) {
      logs.insert(logs.begin(), ".1736899200000_update.tmp-Ab3xZ9");
      summaries.insert(summaries.begin(), ".store-server-5.1.0-summary-2.pdf.tmp-Q1w2E3");
    }

    product.Run({locks ? "--continue" : "--version"});
    EXPECT_EQ(support::NamesIn(tev), logs);
    EXPECT_EQ(support::NamesIn(summary), summaries);
  }
}

}  // namespace
