// A whole update run through the built binary against the local update
// service: the pristine copies rebuilt in the work folder, the updates
// installed and merged into the administrator's product, the PDF summary,
// the update log and the summary lines; --continue after a conflict, a
// second run from the level reached, and the ways a run stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_writer.h"
#include "config/history.h"
#include "config/home_runs.h"
#include "config/journal.h"
#include "console/bytes.h"
#include "e2e/expected.h"
#include "fs/copy.h"
#include "fs/digest.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "product/conflicts.h"
#include "product/manifest.h"
#include "run/kept_copy.h"
#include "run/space.h"
#include "server.h"
#include "support/fs_helpers.h"
#include "support/product.h"
#include "support/pty.h"
#include "support/service.h"
#include "updates/update_log.h"

// Named: the test files are compiled together in batches, and another file
// may use the same names at file scope.
namespace update_run {
namespace {

namespace fsys = std::filesystem;
using support::LocalService;
using support::Result;
using support::TestProduct;

// One string with three uses: the name of the distribution's folder in the store, of its zip file,
// and of the top folder inside that zip.
const std::string Pattern = "store-server-5.1.0";
// The tests append the range as "from/to" to this path and to the next. A product never updated
// asks from -1, and a run without --timestamp asks up to 0: "-1/30" is a first run limited to
// level 30, "30/0" a later one without a limit.
const std::string CheckPath = "/updates/3.0.0/check-updates/store-server/5.1.0/stable/";
const std::string ListPath = "/updates/3.0.0/list/store-server/5.1.0/stable/";
const std::string SummaryPath = "/tevadmin/3.0.0/email";
const std::string Security = "Updates of lib-core close a security issue.";

// The distribution: a configuration file the administrator edits away from
// the update's change, one they edit where the update does, and a library.
const std::string AConf = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n";
const std::string BConf = "host = localhost\nport = 9082\n";
const std::string Jar = "PK\x03\x04 core 1.0";
// b.conf after the first update, both versions with the conflict marked.
const std::string BConfMarked =
    "host = localhost\n<<<<<<< yours\nport = 9090\n||||||| previous\nport = 9082\n=======\nport = 9443\n"
    ">>>>>>> update\n";

// One update as the fixture publishes it. The defaults let an entry of the table below name only
// what it has.
struct Published {
  std::string Number = "";
  int64_t Level = 0;
  std::map<std::string, std::string> Files = {};  // carried in basalt.home
  // These three lists go into the catalog as the update's description, while the contents travel
  // in Files. A removed file therefore has a name here and no content.
  std::vector<std::string> Modified = {};
  std::vector<std::string> Added = {};
  std::vector<std::string> Removed = {};
};

// Levels rise with the numbers, so a run up to level 30 takes the first three and a run from 30
// takes the last two. An update carries whole files, not differences: 0004 repeats the "eight
// (10)" of 0001, or it would undo that change. 0005 modifies a file that exists only since 0003.
const std::vector<Published> Updates = {
    {.Number = "0001",
     .Level = 10,
     .Files = {{"conf/a.conf", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight (10)\n"},
               {"conf/b.conf", "host = localhost\nport = 9443\n"}},
     .Modified = {"conf/a.conf", "conf/b.conf"}},
    {.Number = "0002",
     .Level = 20,
     .Files = {{"lib/core-1.1.jar", "PK\x03\x04 core 1.1"}},
     .Added = {"lib/core-1.1.jar"},
     .Removed = {"lib/core-1.0.jar"}},
    {.Number = "0003", .Level = 30, .Files = {{"conf/new.conf", "new = true\n"}}, .Added = {"conf/new.conf"}},
    {.Number = "0004",
     .Level = 40,
     .Files = {{"conf/a.conf", "one\ntwo\nthree\nfour (40)\nfive\nsix\nseven\neight (10)\n"}},
     .Modified = {"conf/a.conf"}},
    {.Number = "0005",
     .Level = 50,
     .Files = {{"conf/new.conf", "new = true\nnewer = true\n"}},
     .Modified = {"conf/new.conf"}},
};

// Makes the zip's central directory say that its entry `name` unpacks to
// 2 GiB less one byte. The name follows the 46 bytes of its central
// directory header, whose uncompressed size lies at 24.
void claimLargestEntry(const std::string& zip, const std::string& name) {
  std::string bytes = support::ReadAll(zip);
  size_t central = bytes.rfind(name);
  ASSERT_NE(central, std::string::npos);
  ASSERT_GE(central, size_t{46});
  central -= 46;
  ASSERT_EQ(bytes.compare(central, 4, "PK\x01\x02"), 0);
  bytes.replace(central + 24, 4, "\xff\xff\xff\x7f");
  support::WriteFile(zip, bytes);
}

const std::string Banner = e2e::Banner;
const std::string Checking = "Checking updates for store-server-5.1.0 via stable channel...\n\n";

class UpdateRun : public ::testing::Test {
 protected:
  UpdateRun() {
    const support::Tokens tokens = support::IssueTokens(service, LocalService::Email);
    config::InPlaceConfig record = service.Record(product, LocalService::Email, tokens.Refresh, tokens.Access);
    record.Channel = "stable";
    record.Product.Pattern = Pattern;
    record.Product.Name = "store-server";
    record.Product.Version = "5.1.0";
    record.Product.KernelVersion = "4.9.0";
    uuid = record.UUID;

    // The service's catalog: the distribution and five updates.
    const std::string zip = service.dir / "distribution.zip";
    EXPECT_EQ(updatesvc::WriteZip(zip,
                                  {{Pattern + "/conf/a.conf", AConf, 0644},
                                   {Pattern + "/conf/b.conf", BConf, 0644},
                                   {Pattern + "/lib/core-1.0.jar", Jar, 0644},
                                   {Pattern + "/README.txt", "Read me.\n", 0644}},
                                  0),
              std::nullopt);
    // The digest registration records of the distribution.
    record.Product.DefaultMd5 = fs::CalculateMD5OrExit(zip);
    support::WriteFile(product.ConfigPath(), config::ToYaml(record), 0600);
    updatesvc::CatalogProduct entry{.Name = "store-server", .Version = "5.1.0", .KernelVersion = "4.9.0"};
    entry.Distribution = zip;
    entry.SecurityMessage = Security;
    for (const Published& p : Updates) {
      updatesvc::CatalogUpdate u{.Level = p.Level,
                                 .Number = p.Number,
                                 .Channel = "stable",
                                 .PlatformName = "basalt",
                                 .PlatformVersion = "4.9.0",
                                 .ModifiedFiles = p.Modified,
                                 .AddedFiles = p.Added,
                                 .RemovedFiles = p.Removed};
      const std::string name = updatesvc::UpdateArchiveName(u);
      const std::string top = name.substr(0, name.size() - 4) + "/basalt.home/";
      std::vector<updatesvc::ZipEntry> entries;
      for (const auto& [path, content] : p.Files) entries.push_back({top + path, content, 0644});
      u.Archive = service.dir / name;
      EXPECT_EQ(updatesvc::WriteZip(u.Archive, entries, 0), std::nullopt);
      entry.Updates.push_back(u);
    }
    service.service->State().Data.Products = {entry};

    // The installed product, with the administrator's two edits, and its
    // distribution in the tool's store as registration left it.
    support::WriteFile(path("conf/a.conf"), "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n");
    support::WriteFile(path("conf/b.conf"), "host = localhost\nport = 9090\n");
    support::WriteFile(path("lib/core-1.0.jar"), Jar);
    support::WriteFile(path("README.txt"), "Read me.\n");
    fsys::create_directories(patternFolder());
    fsys::copy_file(zip, patternFolder() + "/" + Pattern + ".zip");
  }

  std::string path(const std::string& relative) const { return product.Root() + "/" + relative; }
  std::string read(const std::string& relative) const { return support::ReadAll(path(relative)); }
  std::string patternFolder() const { return product.InPlaceHome() + "/products/" + Pattern; }
  std::string workFolder() const { return patternFolder() + "/" + uuid; }

  // The requests from the given one on, as "METHOD path".
  // Archives are fetched several at once, in no fixed order: each run of
  // them is sorted, in what was seen and in what is expected alike.
  static std::vector<std::string> sortedRuns(std::vector<std::string> seen) {
    const auto isArchive = [](const std::string& r) { return r.starts_with("GET /update-archives/"); };
    for (auto first = seen.begin(); first != seen.end();) {
      first = std::find_if(first, seen.end(), isArchive);
      const auto last = std::find_if_not(first, seen.end(), isArchive);
      std::sort(first, last);
      first = last;
    }
    return seen;
  }
  std::vector<std::string> requests(size_t from = 0) const {
    std::vector<std::string> seen;
    const auto all = service.service->Requests();
    for (size_t i = from; i < all.size(); ++i) seen.push_back(all[i].Method + " " + all[i].Path);
    return sortedRuns(std::move(seen));
  }
  std::vector<std::string> summaryBodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : service.service->Requests()) {
      if (r.Path == SummaryPath) bodies.push_back(r.Body);
    }
    return bodies;
  }

  // The newest backup folder.
  std::string lastBackup() const {
    // A run that takes a backup changes this value, so it has to be read after the run whose
    // output is compared. A missing key gives an empty string.
    return YAML::LoadFile(product.ConfigPath())["product"]["last.backup"].as<std::string>("");
  }

  std::string backedUp(const std::string& folder) const {
    return "\nBacking up product...\nSuccessfully backed up to : " + folder + "\n\n";
  }

  // The end of the output of a run that reports. The count is the number of updates this run
  // installed, and pdf is the name under which the summary was stored.
  std::string summary(size_t count, const std::string& pdf) const {
    return "Preparing summary...\nBuilding updated product...\n\nUpdate summary:\n  Update count: " +
           std::to_string(count) + "\n  " + Security +
           "\n  * More information about updates are available inside the above product archive.\n"
           "  Update summary (pdf): (" +
           product.Root() + "/updates/summary)/" + pdf + "\n  * The above update summary has also been emailed to [" +
           LocalService::Email + "].\n";
  }

  std::string conflictLines() const { return e2e::ConflictsLeft({path("conf/b.conf")}); }

  static std::string archivePath(const std::string& number) {
    return "GET /update-archives/store-server/5.1.0/stable/KAVO-BASALT-UPDATE-4.9.0-" + number + ".zip";
  }

  // The start is the level before the run, -1 for a product never updated, and the end is the
  // level reached. A run from 30 without a limit therefore sends 30 and 50, although it asked the
  // service for "30/0".
  static std::string summaryBody(int64_t start, int64_t end) {
    return R"({"product-name":"store-server","product-version":"5.1.0","platform-name":"basalt",)"
           R"("platform-version":"4.9.0","channel":"stable","diff-mode":false,"timestamp-start":)" +
           std::to_string(start) + R"(,"timestamp-end":)" + std::to_string(end) + "}\n";
  }

  // Every file of the product with its content, but the tool's records
  // that a revert rewrites or keeps, and the update-log folder that every
  // check makes: what a revert must bring back.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : support::TreeOf(product.Root())) {
      if (name == "updates/config.yaml" || name == "updates/update.lock" || name == "updates/tev") continue;
      // The history keeps the runs a revert undoes: the tests of its own
      // check it.
      if (name.starts_with("updates/history")) continue;
      const std::string full = path(name);
      // A digest keeps a failure's diff small: the tool itself is a file.
      files[name] =
          fsys::is_directory(full) ? "(folder)" : std::to_string(std::hash<std::string>{}(support::ReadAll(full)));
    }
    return files;
  }

  static std::string utc(int64_t milliseconds) {
    // Levels and times are in milliseconds and the division drops the rest: 1000 gives 1970-01-01
    // 00:00:01 UTC, while level 10 and level 20 both give 00:00:00.
    const std::time_t seconds = milliseconds / 1000;
    std::tm t{};
    ::gmtime_r(&seconds, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &t);
    return text;
  }

  // The note names the backup, which is read from config.yaml at the time of the call, so it must
  // be built after the run.
  std::string mergedNote(int64_t level) const { return e2e::MergedNote(level, lastBackup()); }

  // Looks in two places: the updates folder of the tool's home, where the tool's own
  // IsRunScratchName decides what counts as scratch, and the product's updates folder, where a
  // backup of the config folder may stand during a run.
  void expectNoScratch() const {
    for (const std::string& name : support::NamesIn(product.InPlaceHome() + "/updates")) {
      EXPECT_FALSE(config::IsRunScratchName(name)) << name;
    }
    EXPECT_FALSE(fsys::exists(path("updates/backup-config-dir")));
  }

  // Members are built in the order of declaration and before the constructor's body, which uses
  // both the service and the product. Recording has to be on, or requests() would have nothing to
  // return.
  LocalService service{{.RecordRequests = true}};
  TestProduct product;
  std::string uuid;
};

TEST_F(UpdateRun, AFirstRunAppliesTheUpdatesMergesAndReports) {
  const Result r = product.Run({"--timestamp", "30"});
  const std::string backup = lastBackup();
  ASSERT_NE(backup, "");
  EXPECT_EQ(r, (Result{"",
                       Banner + Checking + "3 update(s) available.\n" + Security + "\n" + backedUp(backup) +
                           "Downloading updates... [1/3]\nDownloading updates... [2/3]\nDownloading updates... "
                           "[3/3]\nDownloading updates...\nInstalling updates...\n" +
                           conflictLines() + summary(3, "store-server-5.1.0-summary-30.pdf"),
                       0}));

  // The product: the clean merge, the conflict left as it was with its
  // companions, the library replaced, the new file and the licence added.
  EXPECT_EQ(read("conf/a.conf"), "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight (10)\n");
  EXPECT_EQ(read("conf/b.conf"), "host = localhost\nport = 9090\n");
  EXPECT_EQ(read("conf/b.conf.old"), BConf);
  EXPECT_EQ(read("conf/b.conf.updated"), "host = localhost\nport = 9443\n");
  EXPECT_TRUE(fsys::exists(path("conf/b.conf.diff")));
  EXPECT_EQ(read("conf/b.conf.merged"), BConfMarked);
  EXPECT_FALSE(fsys::exists(path("lib/core-1.0.jar")));
  EXPECT_EQ(read("lib/core-1.1.jar"), "PK\x03\x04 core 1.1");
  EXPECT_EQ(read("conf/new.conf"), "new = true\n");
  EXPECT_TRUE(fsys::exists(path("LICENSE.txt")));
  EXPECT_EQ(read("README.txt"), "Read me.\n");

  // The backup holds the product as it was.
  EXPECT_EQ(support::ReadAll(backup + "/conf/a.conf"), "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n");
  EXPECT_EQ(support::ReadAll(backup + "/lib/core-1.0.jar"), Jar);

  // The conflict's record waits for --continue in the work folder, beside
  // the distribution's link; the pristine copy at the level reached is kept
  // beside the work folder, with its record, and the previous copy, which
  // shared its files, is gone.
  const YAML::Node conflicts = YAML::LoadFile(workFolder() + "/conflicts.yaml");
  EXPECT_EQ(conflicts["patchFile"]["/conf/b.conf"]["finalFile"].as<std::string>(), path("conf/b.conf.final"));
  EXPECT_EQ(support::ReadAll(workFolder() + ".kept/" + Pattern + "/conf/new.conf"), "new = true\n");
  EXPECT_FALSE(fsys::exists(workFolder() + "/" + Pattern));
  EXPECT_EQ(support::NamesIn(workFolder() + ".kept"), (std::vector<std::string>{"record", Pattern}));
  EXPECT_FALSE(fsys::exists(workFolder() + "/" + Pattern + "-previous"));
  EXPECT_TRUE(fsys::exists(workFolder() + "/" + Pattern + ".zip"));
  expectNoScratch();

  // The update log and the PDF.
  const YAML::Node log = YAML::LoadFile(path("updates/tev/30_update"));
  EXPECT_EQ(log["installed-updates"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"0001", "0002", "0003"}));
  EXPECT_EQ(log["start-timestamp"].as<int64_t>(), 10);
  EXPECT_EQ(log["end-timestamp"].as<int64_t>(), 30);
  EXPECT_EQ(log["username"].as<std::string>(), LocalService::Email);
  EXPECT_TRUE(read("updates/summary/store-server-5.1.0-summary-30.pdf").starts_with("%PDF-"));

  // One GET for each archive not yet stored, when it is downloaded.
  EXPECT_EQ(requests(), sortedRuns((std::vector<std::string>{
                            "POST /token", "GET /tevadmin/3.0.0/version/zu-rerev/1.0.0", "GET " + CheckPath + "-1/30",
                            "GET " + ListPath + "-1/30", archivePath("0001"), archivePath("0002"), archivePath("0003"),
                            "POST " + SummaryPath})));
  EXPECT_EQ(summaryBodies(), std::vector<std::string>{summaryBody(-1, 30)});
}

TEST_F(UpdateRun, OnATerminalTheLongStepsShowHowFarTheyHaveCome) {
  const Result r = support::RunWithErrorsOnTerminal(product.Binary(), {"--timestamp", "30"}, product.RunEnv());
  EXPECT_EQ(r.Status, 0) << r.Err;
  for (const char* line :
       {"Copying the product... [", "Downloading updates... [3/3] [", "Unpacking the distribution... [",
        "Copying the pristine copy... [", "Installing updates... [1/3]\n", "Merging configurations... ["}) {
    EXPECT_NE(r.Err.find(line), std::string::npos) << line << "\n" << r.Err;
  }
  // Each line goes when its step ends; the backup's brings the cursor back
  // after the text it was drawn below.
  EXPECT_NE(r.Err.find("\x1b[1A\r\x1b[2K\x1b[1A\x1b[22G\nSuccessfully backed up to : "), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("\x1b[1A\r\x1b[2KMerging configurations failed."), std::string::npos) << r.Err;
  // The renewal of the stored login, which a slow service can hold.
  EXPECT_TRUE(r.Err.starts_with(Banner + "Renewing the stored login...\n\x1b[1A\r\x1b[2KChecking updates for "))
      << r.Err;
}

// Ctrl-C while an archive downloads prints the interrupt's line, as in every
// other step, and leaves no partial file and no backup; the archive stored
// before it stays.
TEST_F(UpdateRun, CtrlCDuringAnUpdateDownloadSaysSoAndLeavesNoPartialFile) {
  const std::string second = "/update-archives/store-server/5.1.0/stable/KAVO-BASALT-UPDATE-4.9.0-0002.zip";
  service.service->SetFault(second, {.Status = 200,
                                     .Body = support::ReadAll(service.dir / "KAVO-BASALT-UPDATE-4.9.0-0002.zip"),
                                     .ContentType = "application/zip",
                                     .StallAfter = 10});
  const std::map<std::string, std::string> files = contents();
  std::string echoed;
  const Result r =
      support::RunOnTerminalInTurns(product.Binary(), {"--timestamp", "30"}, product.RunEnv(),
                                    {{.WaitFor = "Downloading updates... [2/3]", .Typed = "\x03"}}, echoed);
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Err.ends_with("Interrupt signal received. Deleting the temp files...\n\n")) << r.Err;
  const std::string store = product.InPlaceHome() + "/updates/basalt/4.9.0";
  const std::vector<std::string> stored = support::NamesIn(store);
  EXPECT_TRUE(std::find(stored.begin(), stored.end(), "KAVO-BASALT-UPDATE-4.9.0-0001.zip") != stored.end());
  for (const std::string& name : stored) EXPECT_FALSE(name.starts_with(".")) << name;
  EXPECT_EQ(support::NamesIn(product.InPlaceHome() + "/backup"), std::vector<std::string>{});
  EXPECT_EQ(contents(), files);
}

// The merge starts no program: with a PATH that finds nothing (as a
// hardened unit or cron job may have) it merges byte for byte as with the
// usual one.
class UpdateRunOnPath : public UpdateRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(UpdateRunOnPath, MergesTheSameWhateverPathFinds) {
  support::RunOptions options = product.RunEnv();
  options.Env["PATH"] = GetParam();
  const Result r = support::RunProgram(product.Binary(), {"--timestamp", "30"}, options);
  EXPECT_EQ(r, (Result{"",
                       Banner + Checking + "3 update(s) available.\n" + Security + "\n" + backedUp(lastBackup()) +
                           "Downloading updates... [1/3]\nDownloading updates... [2/3]\nDownloading updates... "
                           "[3/3]\nDownloading updates...\nInstalling updates...\n" +
                           conflictLines() + summary(3, "store-server-5.1.0-summary-30.pdf"),
                       0}));
  EXPECT_EQ(read("conf/a.conf"), "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight (10)\n");
  EXPECT_EQ(read("conf/b.conf"), "host = localhost\nport = 9090\n");
  const std::string b = path("conf/b.conf");
  EXPECT_EQ(read("conf/b.conf.diff"),
            "--- " + b + ".old\n+++ " + b + ".updated\n@@ -2 +2 @@\n-port = 9082\n+port = 9443\n");
  EXPECT_EQ(read("conf/b.conf.merged"), BConfMarked);
  EXPECT_EQ(support::NamesIn(path("conf")),
            (std::vector<std::string>{"a.conf", "b.conf", "b.conf.diff", "b.conf.merged", "b.conf.old",
                                      "b.conf.updated", "new.conf"}));
}

INSTANTIATE_TEST_SUITE_P(Paths, UpdateRunOnPath, ::testing::Values("/usr/bin:/bin", "/nonexistent"),
                         [](const auto& info) { return info.index == 0 ? "Usual" : "FindingNothing"; });

TEST_F(UpdateRun, ContinueThenASecondRunFromTheLevelReached) {
  ASSERT_EQ(product.Run({"--timestamp", "30"}).Status, 0);
  support::WriteFile(path("conf/b.conf.final"), "host = localhost\nport = 9090\nresolved = yes\n");
  EXPECT_EQ(product.Run({"--continue"}), (Result{"", Banner + "successfully merged conflicts.\n", 0}));
  EXPECT_EQ(read("conf/b.conf"), "host = localhost\nport = 9090\nresolved = yes\n");
  for (const char* companion : {".old", ".updated", ".diff", ".merged"}) {
    EXPECT_FALSE(fsys::exists(path(std::string("conf/b.conf") + companion))) << companion;
  }

  // The run takes the kept copy as its previous copy: the earlier updates
  // are neither installed again nor said to be.
  const size_t before = service.service->Requests().size();
  const Result r = product.Run({});
  const std::string backup = lastBackup();
  EXPECT_EQ(r, (Result{"",
                       Banner + Checking + "2 update(s) available.\n" + Security + "\n" + backedUp(backup) +
                           "Downloading updates... [1/2]\nDownloading updates... [2/2]\nDownloading updates...\n"
                           "Installing updates...\nMerging configurations...\nSuccessfully completed merging "
                           "configurations.\n" +
                           summary(2, "store-server-5.1.0-summary-50.pdf"),
                       0}));
  // Only the new updates are fetched: the earlier ones are in the store.
  EXPECT_EQ(requests(before), sortedRuns((std::vector<std::string>{
                                  "POST /token", "GET /tevadmin/3.0.0/version/zu-rerev/1.0.0",
                                  "GET " + CheckPath + "30/0", "GET " + ListPath + "-1/30", "GET " + ListPath + "30/0",
                                  archivePath("0004"), archivePath("0005"), "POST " + SummaryPath})));
  EXPECT_EQ(summaryBodies(), (std::vector<std::string>{summaryBody(-1, 30), summaryBody(30, 50)}));
  // The previous copy stood at level 30, so only the changes after it reach
  // the product, and the administrator's edits stay.
  EXPECT_EQ(read("conf/a.conf"), "one (admin)\ntwo\nthree\nfour (40)\nfive\nsix\nseven\neight (10)\n");
  EXPECT_EQ(read("conf/b.conf"), "host = localhost\nport = 9090\nresolved = yes\n");
  EXPECT_EQ(read("conf/new.conf"), "new = true\nnewer = true\n");
  EXPECT_EQ(support::ReadAll(workFolder() + ".kept/" + Pattern + "/conf/new.conf"), "new = true\nnewer = true\n");
  EXPECT_FALSE(fsys::exists(workFolder() + "/" + Pattern + "-previous"));
  const YAML::Node log = YAML::LoadFile(path("updates/tev/50_update"));
  EXPECT_EQ(log["installed-updates"].as<std::vector<std::string>>(), (std::vector<std::string>{"0004", "0005"}));
  EXPECT_EQ(log["start-timestamp"].as<int64_t>(), 40);
  expectNoScratch();
}

// Each file of the product below the root but the tool's own folder, with
// its kind, permission bits and content (or target).
std::map<std::string, std::string> productFiles(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const std::string& relative : support::TreeOf(root)) {
    if (relative == "updates" || relative.starts_with("updates/")) continue;
    const fsys::path file = root + "/" + relative;
    const fsys::file_status st = fsys::symlink_status(file);
    const std::string mode = std::to_string(static_cast<unsigned>(st.permissions()));
    if (fsys::is_symlink(st)) {
      files[relative] = "link " + fsys::read_symlink(file).string();
    } else if (fsys::is_directory(st)) {
      files[relative] = "folder " + mode;
    } else {
      files[relative] = "file " + mode + " " + support::ReadAll(file);
    }
  }
  return files;
}

// The same history twice, once on the copy the last run kept and once on
// the rebuild that follows a revert: both leave the same product, conflict
// and companions included.
TEST_F(UpdateRun, TheKeptCopyAndTheRebuildLeaveTheSameProduct) {
  ASSERT_EQ(product.Run({"--timestamp", "30"}).Status, 0);
  support::WriteFile(path("conf/b.conf.final"), "host = localhost\nport = 9090\nresolved = yes\n");
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  // The administrator edits the line the next update changes.
  support::WriteFile(path("conf/a.conf"), "one (admin)\ntwo\nthree\nfour (admin)\nfive\nsix\nseven\neight (10)\n");
  const std::string rebuilt = "Downloading updates needed to merge configurations...\n\n";
  const std::string rebuiltDone = "Successfully downloaded the updates needed to merge configurations.\n\n";

  // A dry run plans on the kept copy and leaves it as it is, and leaves no
  // copy of its own for the run to remove.
  const std::string kept = workFolder() + ".kept";
  const std::string record = support::ReadAll(kept + "/record");
  const std::vector<std::string> keptTree = support::TreeOf(kept);
  const Result dry = product.Run({"-v", "--dry-run"});
  ASSERT_EQ(dry.Status, 0) << dry.Err;
  EXPECT_EQ(dry.Err.find("Rebuilding the previous copy"), std::string::npos);
  EXPECT_EQ(support::ReadAll(kept + "/record"), record);
  EXPECT_EQ(support::TreeOf(kept), keptTree);
  EXPECT_FALSE(fsys::exists(workFolder() + "/" + Pattern));
  EXPECT_FALSE(fsys::exists(workFolder() + "/" + Pattern + "-previous"));

  const Result onKept = product.Run({"-v"});
  ASSERT_EQ(onKept.Status, 0) << onKept.Err;
  EXPECT_EQ(onKept.Err.find(rebuilt), std::string::npos);
  EXPECT_EQ(onKept.Err.find(rebuiltDone), std::string::npos);
  EXPECT_EQ(onKept.Err.find("Rebuilding the previous copy"), std::string::npos);
  EXPECT_TRUE(fsys::exists(path("conf/a.conf.updated")));
  const std::map<std::string, std::string> keptWay = productFiles(product.Root());

  // The revert takes the product back to level 30 and leaves the copy kept
  // at 50, which the next run finds at another level.
  ASSERT_EQ(product.Run({"--revert", "--no-hold"}).Status, 0);
  EXPECT_TRUE(fsys::exists(workFolder() + ".kept/record"));
  const Result onRebuild = product.Run({"-v"});
  ASSERT_EQ(onRebuild.Status, 0) << onRebuild.Err;
  EXPECT_NE(onRebuild.Err.find(rebuilt), std::string::npos);
  EXPECT_NE(onRebuild.Err.find(rebuiltDone), std::string::npos);
  EXPECT_NE(onRebuild.Err.find("Rebuilding the previous copy: the kept copy stands at another level.\n"),
            std::string::npos);
  EXPECT_EQ(productFiles(product.Root()), keptWay);
}

// A kept copy that is not what its record says is no previous copy: the run
// rebuilds and says why in its verbose log, and the product is merged right.
// A write that keeps the size and puts the time back is caught by the file's
// change time.
TEST_F(UpdateRun, AKeptCopyWrittenSinceIsRebuilt) {
  ASSERT_EQ(product.Run({"--timestamp", "30"}).Status, 0);
  support::WriteFile(path("conf/b.conf.final"), "host = localhost\nport = 9090\nresolved = yes\n");
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  const std::string readme = workFolder() + ".kept/" + Pattern + "/README.txt";
  struct stat before {};
  ASSERT_EQ(::stat(readme.c_str(), &before), 0);
  {
    const int fd = ::open(readme.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  const Result r = product.Run({"-v"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("Rebuilding the previous copy: the kept copy differs from its record: '/README.txt' is not the "
                       "file its record names.\n"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find("Downloading updates needed to merge configurations...\n\n"), std::string::npos);
  EXPECT_EQ(read("conf/a.conf"), "one (admin)\ntwo\nthree\nfour (40)\nfive\nsix\nseven\neight (10)\n");
  EXPECT_EQ(read("README.txt"), "Read me.\n");
  // The copy kept now is the rebuilt one, at the new level.
  EXPECT_EQ(support::ReadAll(readme), "Read me.\n");
}

// The kept copy and the previous copy cloned from it share the files the
// update leaves alone: after a run on it, the copy kept at the new level
// holds, byte for byte, what its record says, with the identities it has,
// so that the run after it takes it in turn; and the copy the next run
// takes it from is the level it reached.
TEST_F(UpdateRun, ACopyKeptByARunOnTheKeptCopyIsWhatItsRecordSays) {
  ASSERT_EQ(product.Run({"--timestamp", "30"}).Status, 0);
  support::WriteFile(path("conf/b.conf.final"), "host = localhost\nport = 9090\nresolved = yes\n");
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  const std::string kept = workFolder() + ".kept/" + Pattern;
  const auto expectAsRecorded = [&](const std::vector<std::string>& numbers) {
    run::KeptRecord record;
    ASSERT_EQ(support::TextOf(run::ParseKeptRecord(support::ReadAll(workFolder() + ".kept/record"), record)), "");
    EXPECT_TRUE(record.Finished);
    std::vector<std::string> recorded;
    for (const run::KeptUpdate& update : record.Updates) recorded.push_back(update.Number);
    EXPECT_EQ(recorded, numbers);
    size_t files = 0;
    for (const product::ManifestEntry& entry : record.Tree.Entries) {
      if (entry.Type != 'f') continue;
      ++files;
      std::string digest;
      ASSERT_EQ(support::TextOf(fs::CalculateDigest(kept + entry.Relative, fs::DigestAlgorithm::SHA256, digest)), "")
          << entry.Relative;
      EXPECT_EQ(digest, entry.Digest) << entry.Relative;
      struct stat st {};
      ASSERT_EQ(::lstat((kept + entry.Relative).c_str(), &st), 0) << entry.Relative;
      EXPECT_EQ(st.st_nlink, 1U) << entry.Relative;
      ASSERT_TRUE(entry.Source.has_value()) << entry.Relative;
      EXPECT_EQ(entry.Source->Inode, static_cast<uint64_t>(st.st_ino)) << entry.Relative;
      EXPECT_EQ(entry.Source->ChangedNs, int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec)
          << entry.Relative;
    }
    EXPECT_GT(files, 3U);
    EXPECT_FALSE(fsys::exists(workFolder() + "/" + Pattern + "-previous"));
  };
  expectAsRecorded({"0001", "0002", "0003"});

  for (const char* level : {"40", "50"}) {
    const Result r = product.Run({"-v", "--timestamp", level});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err.find("Rebuilding the previous copy"), std::string::npos) << level << "\n" << r.Err;
    EXPECT_EQ(r.Err.find("Keeping no pristine copy"), std::string::npos) << level << "\n" << r.Err;
  }
  expectAsRecorded({"0001", "0002", "0003", "0004", "0005"});
  EXPECT_EQ(support::ReadAll(kept + "/conf/new.conf"), "new = true\nnewer = true\n");
  EXPECT_EQ(read("conf/a.conf"), "one (admin)\ntwo\nthree\nfour (40)\nfive\nsix\nseven\neight (10)\n");
}

// A run that takes the kept copy unpacks no distribution and installs no
// earlier update: its space check counts neither. Here the stored
// distribution's central directory claims 2 GiB more than it holds, which a
// rebuild would unpack twice, beyond the 1.5 GiB free; the run on the kept
// copy fits, and its dry run shows it.
TEST_F(UpdateRun, ARunOnTheKeptCopyCountsNoRebuildInItsSpace) {
  ASSERT_EQ(product.Run({"--timestamp", "30"}).Status, 0);
  support::WriteFile(path("conf/b.conf.final"), "host = localhost\nport = 9090\nresolved = yes\n");
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  claimLargestEntry(patternFolder() + "/" + Pattern + ".zip", Pattern + "/README.txt");
  support::RunOptions options = product.RunEnv();
  constexpr int64_t cap = int64_t{3} << 29;
  options.Env[fs::FreeSpaceCapVariable] = std::to_string(cap);

  const Result dry = support::RunProgram(product.Binary(), {"--dry-run", "--json"}, options);
  ASSERT_EQ(dry.Status, 0) << dry.Err;
  const nlohmann::json plan = nlohmann::json::parse(dry.Out);
  for (const char* figure : {"space", "space-stored"}) {
    EXPECT_LT(plan[figure]["needed"].get<int64_t>(), int64_t{1} << 30) << figure;
  }
  const Result r = support::RunProgram(product.Binary(), {"-v"}, options);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("Rebuilding the previous copy"), std::string::npos) << r.Err;
  EXPECT_EQ(read("conf/new.conf"), "new = true\nnewer = true\n");
}

TEST_F(UpdateRun, ARunWhileConflictsAreOpenIsRefusedBeforeAnyRequest) {
  ASSERT_EQ(product.Run({"--timestamp", "30"}).Status, 0);
  const std::string conflicts = workFolder() + "/conflicts.yaml";
  // The record as the run wrote it is kept, because the cases overwrite the file and the end of
  // the test needs it back.
  const std::string one = support::ReadAll(conflicts);
  ASSERT_NE(one, "");
  const std::string advice =
      " unresolved. Resolve them and finish with 'update --continue', or undo the update with 'update --revert'.";
  // Three entries: the first by name is shown.
  product::FailedFiles record;
  for (const char* name : {"conf/b.conf", "conf/x.conf", "conf/y.conf"}) {
    const std::string file = path(name);
    // The four paths are, in order, the old version, the updated one, their difference and the
    // file with the resolution.
    record.PatchFileMap["/" + std::string(name)] = {file + ".old", file + ".updated", file + ".diff", file + ".final"};
  }
  const std::string three = product::ConflictsToYaml(record);
  struct Case {
    const char* Name;
    std::string Content;
    std::string Message;
  };
  const Case cases[] = {
      {"one file", one, "the last update left the conflicts of '" + path("conf/b.conf") + "'" + advice},
      {"three files", three,
       "the last update left the conflicts of '" + path("conf/b.conf") + "' and 2 more file(s)" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    support::WriteFile(conflicts, c.Content);
    const size_t before = service.service->Requests().size();
    // The refusal comes after the banner, so start-up has ended by then, but before the login: the
    // next line expects no request at all.
    EXPECT_EQ(product.Run({}), (Result{"", Banner + e2e::KeywordLine(c.Message), 1}));
    EXPECT_EQ(requests(before), std::vector<std::string>{});
    EXPECT_EQ(support::ReadAll(conflicts), c.Content);
    EXPECT_FALSE(fsys::exists(path("updates/tev/50_update")));
  }
  // Resolved, the conflicts are put in place and the next run goes on.
  support::WriteFile(conflicts, one);
  support::WriteFile(path("conf/b.conf.final"), "host = localhost\nport = 9090\nresolved = yes\n");
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  const Result r = product.Run({});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(fsys::exists(path("updates/tev/50_update")));
}

TEST_F(UpdateRun, TheDistributionIsFetchedAgainWhenTheStoreLacksIt) {
  fsys::remove(patternFolder() + "/" + Pattern + ".zip");
  const Result r = product.Run({"--timestamp", "10"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  // The download notice follows directly after the backup lines, so a missing distribution is
  // noticed once the backup is taken. lastBackup() is read after the run and gives the folder that
  // the run printed.
  EXPECT_NE(
      r.Err.find(backedUp(lastBackup()) + Pattern + " not found in kavo-update...\nDownloading " + Pattern + " ...\n"),
      std::string::npos)
      << r.Err;
  // The downloaded distribution goes back to its place in the store, where the next run finds it.
  EXPECT_TRUE(fsys::exists(patternFolder() + "/" + Pattern + ".zip"));
  EXPECT_EQ(read("conf/a.conf"), "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight (10)\n");
}

TEST_F(UpdateRun, AListingWithoutUpdatesStopsBeforeTheProductIsTouched) {
  struct Case {
    const char* Name;
    updatesvc::Fault Fault;
    std::string Message;
  };
  const Case cases[] = {
      {"201",
       {.Status = 201, .Body = R"({"updates": []})"},
       "the update service listed no updates although the "
       "check reported some"},
      {"an empty list",
       {.Status = 200, .Body = R"({"updates": [], "jwt": "", "platform-name": "basalt"})"},
       "the update service listed no updates although the check reported some"},
      {"a refusal with a message",
       {.Status = 403, .Body = R"({"error": {"code": 403, "message": "updates are\u001b[2J withheld"}})"},
       "updates are?[2J withheld"},
  };
  // The lock file and the update-log folder that the check makes aside,
  // the product's tree stays as it was.
  const auto tree = [this] {
    std::vector<std::string> names = support::TreeOf(product.Root());
    std::erase(names, "updates/update.lock");
    std::erase(names, "updates/tev");
    return names;
  };
  const std::vector<std::string> before = tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    service.service->ClearFaults();
    service.service->SetFault(ListPath + "-1/0", c.Fault);
    const Result r = product.Run({});
    // The updates are listed before the backup, which is not taken.
    EXPECT_TRUE(r.Err.ends_with(" update(s) available.\n" + Security + "\n" + e2e::KeywordLine(c.Message))) << r.Err;
    EXPECT_EQ(lastBackup(), "");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(read("conf/a.conf"), "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n");
    EXPECT_FALSE(fsys::exists(path("updates/tev/50_update")));
    expectNoScratch();
  }
}

// Faults are put on the last request of the run, when the product is already merged. Whatever the
// answer is, the merge has to stand; the status, the stored PDF and the update log depend on it.
TEST_F(UpdateRun, TheSummaryRequest) {
  struct Case {
    const char* Name;
    updatesvc::Fault Fault;
    std::string End;  // of standard error, before the line of a failure after the merge
    int Status;
    std::string Pdf;  // stored as, when the run reports
  };
  const std::string pdfBody = "%PDF-1.4 summary";
  // Without a file name in the answer the PDF is stored as "update-summary-" and the end level. An
  // empty 404 and a body that breaks off both count as connection problems, while a 403 is
  // reported with its status and not with the service's own message "no".
  const Case cases[] = {
      {"no Content-Disposition names it by the end level",
       {.Status = 200, .Body = pdfBody, .ContentType = "application/pdf"},
       summary(1, "update-summary-10.pdf"),
       0,
       "update-summary-10.pdf"},
      {"404 without a body", {.Status = 404, .Body = ""}, e2e::ConnectionProblem, 1, ""},
      {"a refusal is not stored as the summary",
       {.Status = 403, .Body = R"({"error": {"code": 403, "message": "no"}})"},
       e2e::KeywordLine("unable to generate the update summary. reason: the update service answered 403 Forbidden"),
       1,
       ""},
      {"a body cut short",
       {.Status = 200, .Body = pdfBody, .ContentType = "application/pdf", .CutBodyAt = 4},
       e2e::ConnectionProblem,
       1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a product that no earlier case left unfinished.
    fsys::remove(path("updates/run-journal.yaml"));
    fsys::remove(workFolder() + "/conflicts.yaml");
    fsys::remove_all(path("updates/tev"));
    fsys::remove_all(path("updates/summary"));
    // The earlier case merged this file. Put back to the administrator's version, it shows again
    // whether this run has merged it.
    support::WriteFile(path("conf/a.conf"), "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n");
    service.service->ClearFaults();
    service.service->SetFault(SummaryPath, c.Fault);
    const Result r = product.Run({"--timestamp", "10"});
    // A failure after the merge says so last.
    EXPECT_TRUE(r.Err.ends_with(c.End + (c.Status == 0 ? "" : mergedNote(10)))) << r.Err;
    EXPECT_EQ(r.Status, c.Status);
    // The product is merged whatever the summary request gets.
    EXPECT_EQ(read("conf/a.conf"), "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight (10)\n");
    expectNoScratch();
    if (c.Status == 0) {
      EXPECT_EQ(read("updates/summary/" + c.Pdf), pdfBody);
      EXPECT_TRUE(fsys::exists(path("updates/tev/10_update")));
    } else {
      // The log is written after the summary arrives, so a failed request leaves neither a log nor
      // a partly written PDF.
      EXPECT_FALSE(fsys::exists(path("updates/tev/10_update")));
      EXPECT_EQ(support::NamesIn(path("updates/summary")), std::vector<std::string>{});
    }
  }
}

// A run that failed after the merge: its journal stays, and the next run
// writes only what it did not, with the backup taken before it as the
// revert point.
TEST_F(UpdateRun, ARunThatStoppedAfterTheMergeIsFinishedByTheNextAndTheRevertPointKept) {
  const auto original = contents();
  service.service->SetFault(SummaryPath, {.Status = 403, .Body = R"({"error": {"code": 403, "message": "no"}})"});
  const Result failed = product.Run({"--timestamp", "10"});
  const std::string backup = lastBackup();
  EXPECT_TRUE(failed.Err.ends_with(
      e2e::KeywordLine("unable to generate the update summary. reason: the update service answered 403 Forbidden") +
      mergedNote(10)))
      << failed.Err;
  ASSERT_EQ(failed.Status, 1);
  const int64_t started = YAML::LoadFile(path("updates/run-journal.yaml"))["started"].as<int64_t>();

  service.service->ClearFaults();
  const size_t before = service.service->Requests().size();
  // As a kill after the merge's plan leaves the run's record.
  std::optional<config::RunRecord> killed = config::ReadNewestRunRecord(product.Root());
  ASSERT_TRUE(killed);
  killed->Result = "running";
  killed->Ended.reset();
  killed->Message.clear();
  ASSERT_FALSE(config::WriteRunRecord(product.Root(), *killed));
  // The merge left a conflict: it stays for --continue, and does not keep
  // the run from being finished.
  EXPECT_EQ(product.Run({"--timestamp", "10"}),
            (Result{"",
                    Banner +
                        e2e::KeywordLine("the update run started " + utc(started) +
                                         " did not finish: it stopped after it merged the product to level 10, "
                                         "before it wrote the update log. This run finishes it; the backup '" +
                                         backup + "' taken before it stays the revert point.") +
                        summary(1, "store-server-5.1.0-summary-10.pdf"),
                    0}));
  EXPECT_EQ(requests(before),
            sortedRuns((std::vector<std::string>{"POST /token", "GET /tevadmin/3.0.0/version/zu-rerev/1.0.0",
                                                 "GET " + ListPath + "-1/10", "POST " + SummaryPath})));
  EXPECT_TRUE(fsys::exists(path("updates/tev/10_update")));
  EXPECT_FALSE(fsys::exists(path("updates/run-journal.yaml")));
  EXPECT_TRUE(fsys::exists(workFolder() + "/conflicts.yaml"));
  EXPECT_EQ(lastBackup(), backup);
  EXPECT_EQ(support::NamesIn(product.InPlaceHome() + "/backup").size(), 1u);

  ASSERT_EQ(product.Run({"--revert", "--no-hold"}).Status, 0);
  EXPECT_EQ(contents(), original);
  // The revert kept the history: the killed run, settled by the next one as
  // interrupted, the run that finished it, and the revert.
  const config::History history = config::ReadHistory(product.Root());
  ASSERT_EQ(history.Runs.size(), 3u);
  killed->Result = "interrupted";
  killed->Message = "the run was killed before it ended; the next run put it on record";
  EXPECT_EQ(history.Runs[2], *killed);
  EXPECT_EQ(history.Runs[1].Result, "conflicts");
  EXPECT_EQ(history.Runs[1].Updates, std::vector<std::string>{"0001"});
  EXPECT_EQ(history.Runs[1].To, 10);
  EXPECT_EQ(history.Runs[0].Mode, "revert");
  EXPECT_EQ(history.Runs[0].Result, "reverted");
  EXPECT_EQ(history.Runs[0].From, 10);
  EXPECT_EQ(history.Runs[0].To, -1);
  EXPECT_EQ(history.Runs[0].Backup, backup);
}

// A run killed during the merge leaves the product half-updated: the next
// run brings it to the level again without backing up that state.
TEST_F(UpdateRun, ARunKilledDuringTheMergeIsRedoneAndTheRevertPointKept) {
  const auto original = contents();
  service.service->SetFault(SummaryPath, {.Status = 403, .Body = R"({"error": {"code": 403, "message": "no"}})"});
  ASSERT_EQ(product.Run({"--timestamp", "10"}).Status, 1);
  service.service->ClearFaults();
  const std::string backup = lastBackup();
  // The state a kill in the middle of the merge leaves: one file merged,
  // the other not yet, no conflicts recorded, the journal at the merge.
  support::WriteFile(path("conf/b.conf"), "host = localhost\nport = 9090\n");
  for (const char* side : {".old", ".updated", ".diff"}) fsys::remove(path(std::string("conf/b.conf") + side));
  fsys::remove(workFolder() + "/conflicts.yaml");
  const std::string journalPath = path("updates/run-journal.yaml");
  std::string journal = support::ReadAll(journalPath);
  journal.replace(journal.find("step: reporting"), 15, "step: merging");
  support::WriteFile(journalPath, journal);
  const int64_t started = YAML::LoadFile(journalPath)["started"].as<int64_t>();
  // Killed before it wrote its record: the journal is all there is of it.
  fsys::remove_all(path("updates/history"));

  const Result r = product.Run({"--timestamp", "10"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(r.Err.starts_with(Banner +
                                e2e::KeywordLine("the update run started " + utc(started) +
                                                 " did not finish: it stopped while it merged the updates "
                                                 "into the product. This run finishes it; the backup '" +
                                                 backup + "' taken before it stays the revert point.") +
                                Checking))
      << r.Err;
  EXPECT_EQ(r.Err.find("Backing up product..."), std::string::npos) << r.Err;
  EXPECT_TRUE(r.Err.ends_with(conflictLines() + summary(1, "store-server-5.1.0-summary-10.pdf"))) << r.Err;
  EXPECT_EQ(read("conf/a.conf"), "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight (10)\n");
  EXPECT_TRUE(fsys::exists(path("updates/tev/10_update")));
  EXPECT_FALSE(fsys::exists(journalPath));
  EXPECT_EQ(lastBackup(), backup);
  EXPECT_EQ(support::NamesIn(product.InPlaceHome() + "/backup").size(), 1u);
  // This run put the killed one on record from its journal, then itself.
  const config::History history = config::ReadHistory(product.Root());
  ASSERT_EQ(history.Runs.size(), 2u);
  EXPECT_EQ(history.Runs[1], (config::RunRecord{.Started = started,
                                                .Result = "interrupted",
                                                .Product = Pattern,
                                                .Channel = "stable",
                                                .From = -1,
                                                .To = 10,
                                                .Backup = backup,
                                                .Message = "the run was killed while it merged the updates into the "
                                                           "product; the next run put it on record from its journal"}));
  EXPECT_EQ(history.Runs[0].Result, "conflicts");
  EXPECT_EQ(history.Runs[0].Backup, backup);

  ASSERT_EQ(product.Run({"--revert", "--no-hold"}).Status, 0);
  EXPECT_EQ(contents(), original);
}

// A run killed inside its commit: conf/a.conf still old, its merged version
// staged beside it. The next run finishes the commit when the staged file
// is there and puts the old version back when it is not, says which, and
// then merges again.
TEST_F(UpdateRun, ARunKilledInsideItsCommitIsRolledForwardOrBack) {
  const std::string merged = "one (admin)\ntwo\nthree\nfour\nfive\nsix\nseven\neight (10)\n";
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the staged file lost" : "every staged file there");
    const auto original = contents();
    const std::string before = read("conf/a.conf");
    service.service->SetFault(SummaryPath, {.Status = 403, .Body = R"({"error": {"code": 403, "message": "no"}})"});
    ASSERT_EQ(product.Run({"--timestamp", "10"}).Status, 1);
    service.service->ClearFaults();
    ASSERT_EQ(read("conf/a.conf"), merged);
    // conf/b.conf, whose conflict that run recorded, not reached yet.
    support::WriteFile(path("conf/b.conf"), "host = localhost\nport = 9090\n");
    for (const char* side : {".old", ".updated", ".diff"}) fsys::remove(path(std::string("conf/b.conf") + side));
    fsys::remove(workFolder() + "/conflicts.yaml");
    const std::string staged = path("conf/.a.conf.tmp-Kill01");
    const std::string old = path("updates/old-versions/9");
    fsys::rename(path("conf/a.conf"), staged);
    support::WriteFile(path("conf/a.conf"), before);
    fsys::create_directories(path("updates/old-versions"));
    fsys::create_hard_link(path("conf/a.conf"), old);
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    if (lost) fsys::remove(staged);
    const std::string journalPath = path("updates/run-journal.yaml");
    config::RunJournal journal;
    ASSERT_FALSE(config::ParseJournal(support::ReadAll(journalPath), journal));
    journal.Step = config::RunStep::Committing;
    journal.Commit = {{.Target = path("conf/a.conf"), .Staged = staged, .Old = old, .Inode = st.st_ino}};
    support::WriteFile(journalPath, config::JournalToYaml(journal));

    Result r = product.Run({"--status"});
    EXPECT_NE(r.Out.find("stopped inside the commit of its merge; the next run finishes it\n  Its commit: the next "
                         "run rolls it forward when every staged entry is there, back otherwise\n"),
              std::string::npos)
        << r.Out;

    r = product.Run({"--timestamp", "10"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    const std::string started = utc(journal.Started);
    const std::string recovered =
        lost ? "the update run started " + started +
                   " was stopped inside its commit; a staged entry was missing, so this run put the old versions back."
             : "the update run started " + started +
                   " was stopped inside its commit; every staged entry was there, so this run finished the commit.";
    EXPECT_TRUE(r.Err.starts_with(Banner + e2e::KeywordLine(recovered) +
                                  e2e::KeywordLine("the update run started " + started +
                                                   " did not finish: it stopped while it put the merged files in "
                                                   "place. This run finishes it; the backup '" +
                                                   journal.Backup + "' taken before it stays the revert point.")))
        << r.Err;
    EXPECT_EQ(read("conf/a.conf"), merged);
    EXPECT_FALSE(fsys::exists(staged));
    EXPECT_FALSE(fsys::exists(path("updates/old-versions")));
    EXPECT_FALSE(fsys::exists(journalPath));
    ASSERT_EQ(product.Run({"--revert", "--no-hold"}).Status, 0);
    EXPECT_EQ(contents(), original);
  }
}

// A journal whose backup is gone cannot give the run its revert point: one
// line says so, and the run backs the product up as it is, the journal left
// out of that backup.
TEST_F(UpdateRun, AJournalWhoseBackupIsGoneGivesOneLineAndStaysOutOfTheNewBackup) {
  service.service->SetFault(SummaryPath, {.Status = 403, .Body = R"({"error": {"code": 403, "message": "no"}})"});
  ASSERT_EQ(product.Run({"--timestamp", "10"}).Status, 1);
  service.service->ClearFaults();
  const std::string backup = lastBackup();
  for (const char* side : {".old", ".updated", ".diff"}) fsys::remove(path(std::string("conf/b.conf") + side));
  fsys::remove(workFolder() + "/conflicts.yaml");
  const std::string journalPath = path("updates/run-journal.yaml");
  const int64_t started = YAML::LoadFile(journalPath)["started"].as<int64_t>();
  fsys::remove_all(backup);

  const Result r = product.Run({"--timestamp", "10"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(r.Err.starts_with(Banner +
                                e2e::KeywordLine("the update run started " + utc(started) +
                                                 " did not finish: it stopped after it merged the product to level "
                                                 "10, before it wrote the update log. Its backup '" +
                                                 backup +
                                                 "' is missing or has been modified, so this run backs up the "
                                                 "product as it is now and then finishes it.") +
                                Checking))
      << r.Err;
  const std::string taken = lastBackup();
  EXPECT_NE(taken, backup);
  EXPECT_TRUE(fsys::exists(taken + "/updates/config.yaml"));
  EXPECT_FALSE(fsys::exists(taken + "/updates/run-journal.yaml"));
  EXPECT_FALSE(fsys::exists(journalPath));
}

// A server reading the product while a run lands updates 0001 to 0003. An
// observer outside the tool reads every file of the product (not the tool's
// own, not the staged temporaries) over and over, and the journal's file
// before and after each reading: the run replaces the journal right before
// the first rename of its commit and right after the last, so a reading
// that saw the same journal file at both ends, not at the step
// "committing", lies outside the commit. Every such reading is the product
// before the run or after it, whatever the timing.
TEST_F(UpdateRun, OutsideItsCommitTheProductIsAllOldOrAllNew) {
  using Files = std::map<std::string, std::string>;
  const std::string root = product.Root();
  const auto files = [&root] {
    Files found;
    std::error_code ec;
    for (auto it = fsys::recursive_directory_iterator(root, ec); !ec && it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
      // The names are cut from the path, not resolved: the run renames and
      // removes files as this walks.
      const std::string name = it->path().string().substr(root.size() + 1);
      if (name == "updates" || name == "bin/update") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->path().filename().string().starts_with(".") || !it->is_regular_file(ec)) continue;
      std::string content;
      if (!fs::ReadContent(it->path().string(), content)) found[name] = content;
    }
    return found;
  };
  // The journal as a reading sees it: its inode and time, and whether it is
  // at the commit.
  const std::string journalPath = path("updates/run-journal.yaml");
  const auto journalMark = [&journalPath] {
    struct stat st {};
    if (::stat(journalPath.c_str(), &st) != 0) return std::string("none");
    std::string content;
    (void)fs::ReadContent(journalPath, content);
    return std::to_string(st.st_ino) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + (content.find("step: committing") != std::string::npos ? " c" : "");
  };

  const Files before = files();
  ASSERT_TRUE(before.contains("lib/core-1.0.jar"));
  struct Reading {
    bool Outside;
    Files Seen;
  };
  std::vector<Reading> readings;
  std::atomic<bool> stop = false;
  std::thread observer([&] {
    while (!stop) {
      const std::string first = journalMark();
      Files seen = files();
      const std::string last = journalMark();
      readings.push_back({first == last && !first.ends_with(" c"), std::move(seen)});
    }
  });
  const Result r = product.Run({"--json", "--timestamp", "30"});
  stop = true;
  observer.join();
  ASSERT_EQ(r.Status, 0) << r.Err;
  const Files after = files();
  ASSERT_TRUE(after.contains("lib/core-1.1.jar"));
  ASSERT_FALSE(after.contains("lib/core-1.0.jar"));
  const nlohmann::json document = nlohmann::json::parse(r.Out);
  EXPECT_GT(document["commit"]["entries"], 0) << r.Out;
  // The run's history keeps the same figures.
  updates::UpdateLog log;
  ASSERT_FALSE(updates::DecodeUpdateLog(read("updates/tev/30_update"), log));
  ASSERT_TRUE(log.Commit);
  EXPECT_EQ(log.Commit->Entries, document["commit"]["entries"]);
  EXPECT_EQ(log.Commit->WindowMs, document["commit"]["window_ms"]);

  size_t outside = 0;
  for (const Reading& reading : readings) {
    if (!reading.Outside) continue;
    ++outside;
    EXPECT_FALSE(reading.Seen.contains("lib/core-1.0.jar") && reading.Seen.contains("lib/core-1.1.jar"));
    EXPECT_TRUE(reading.Seen == before || reading.Seen == after) << "a reading outside the commit is mixed";
  }
  EXPECT_GT(outside, 0u);
}

TEST_F(UpdateRun, AProductWhoseUpdatesFolderIsALinkIsRefusedBeforeAnyRequest) {
  const std::string real = product.dir / "records";
  fsys::rename(path("updates"), real);
  fsys::create_directory_symlink(real, path("updates"));
  EXPECT_EQ(
      product.Run({}),
      (Result{"",
              Banner + e2e::KeywordLine("the product's updates folder '" + path("updates") +
                                        "' is a symbolic link, which a backup keeps as a link: a revert could not "
                                        "bring back the tool's records. Make it a folder and run update again."),
              1}));
  EXPECT_EQ(requests(), std::vector<std::string>{});
  EXPECT_EQ(support::NamesIn(product.InPlaceHome() + "/backup"), std::vector<std::string>{});
}

// --status reads the state and changes nothing: the product, the home and
// the lock stay as they were, and it asks the service nothing.
TEST_F(UpdateRun, StatusTellsTheStateAndChangesNothing) {
  const auto everything = [this] {
    std::vector<std::string> names = support::TreeOf(product.dir.Path());
    names.push_back(support::ReadAll(product.ConfigPath()));
    return names;
  };
  const auto status = [this] {
    const size_t asked = service.service->Requests().size();
    const Result r = product.Run({"--status"});
    EXPECT_EQ(service.service->Requests().size(), asked);
    return r;
  };
  const std::string head = "Product: store-server-5.1.0 in " + product.Root() + "\n";
  const std::string who = "Channel: stable\nUser: " + LocalService::Email + "\n";
  const auto runLine = [this](int64_t level, const std::string& number) {
    const YAML::Node log = YAML::LoadFile(path("updates/tev/" + std::to_string(level) + "_update"));
    return "  level " + std::to_string(level) + ", " + log["updated-time"].as<std::string>() + ", updates " + number +
           ", channel stable, user " + LocalService::Email + "\n";
  };
  const auto backupLine = [](const std::string& folder, bool last, const std::string& level) {
    const std::string name = fsys::path(folder).filename();
    return "  " + folder + " (level " + level + ", " +
           console::ConvertBytesToReadableFormat(fs::DirSizeOrExit(folder)) + ", " +
           utc(std::stoll(name.substr(name.rfind('-') + 1))) + ")" + (last ? ", restored by --revert" : "") + "\n";
  };

  auto before = everything();
  EXPECT_EQ(status(), (Result{head + "Level: none (no update applied)\n" + who +
                                  "Running: no\nConflicts: none\nUnfinished run: none\nInterrupted revert: "
                                  "none\nBackups: none\nRuns: none\n",
                              Banner, 0}));
  EXPECT_EQ(everything(), before);

  // A conflict left, then resolved, and a second run.
  ASSERT_EQ(product.Run({"--timestamp", "10"}).Status, 0);
  const std::string first = lastBackup();
  before = everything();
  EXPECT_EQ(status(), (Result{head + "Level: 10 (1970-01-01 00:00:00 UTC)\n" + who +
                                  "Running: no\nConflicts: 1 pending\n  /conf/b.conf (resolved: no)\n"
                                  "Unfinished run: none\nInterrupted revert: none\nBackups: 1\n" +
                                  backupLine(first, true, "none") + "Runs: 1\n" + runLine(10, "0001"),
                              Banner, 0}));
  EXPECT_EQ(everything(), before);
  support::WriteFile(path("conf/b.conf.final"), "host = localhost\nport = 9090\n");
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  ASSERT_EQ(product.Run({"--timestamp", "20"}).Status, 0);
  const std::string second = lastBackup();

  // While another run holds the product.
  const int held = ::open(path("updates/update.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::ftruncate(held, 0), 0);
  ASSERT_EQ(::write(held, "4242\n", 5), 5);
  before = everything();
  EXPECT_EQ(status(), (Result{head + "Level: 20 (1970-01-01 00:00:00 UTC)\n" + who +
                                  "Running: yes, process 4242\nConflicts: none\nUnfinished run: none\nInterrupted "
                                  "revert: none\nBackups: 2\n" +
                                  backupLine(first, false, "none") + backupLine(second, true, "10") + "Runs: 2\n" +
                                  runLine(10, "0001") + runLine(20, "0002"),
                              Banner, 0}));
  EXPECT_EQ(everything(), before);
  ::close(held);

  // A run that stopped during its merge, and a revert killed beside the
  // product: the next run finishes both.
  config::WriteJournal({.Started = 1000, .Backup = second, .BackupSize = 1, .From = 20, .To = 30}, product.Root());
  const std::string leftover = product.dir / ".product.revert-1-2";
  fsys::create_directory(leftover);
  const Result r = status();
  EXPECT_NE(r.Out.find("Unfinished run: started 1970-01-01 00:00:01 UTC, to level 30, stopped while it merged the "
                       "updates; the next run finishes it\nInterrupted revert: the next run deals with what it "
                       "left:\n  " +
                       leftover + "\n"),
            std::string::npos)
      << r.Out;

  // After a revert the product record is empty until the next run
  // registers the product again: the product is named as product.txt names
  // it, and its backups are listed.
  fsys::remove(path("updates/run-journal.yaml"));
  fsys::remove(leftover);
  ASSERT_EQ(product.Run({"--revert", "--no-hold"}).Status, 0);
  const Result reverted = status();
  EXPECT_TRUE(reverted.Out.starts_with("Product: store-server-5.1.0 in " + product.Root() +
                                       ", not registered yet: the next run registers it\nLevel: 10 "))
      << reverted.Out;
  EXPECT_NE(reverted.Out.find("Backups: 2\n" + backupLine(first, false, "none") + backupLine(second, false, "10")),
            std::string::npos)
      << reverted.Out;
}

// The documents of --json: one on standard output whatever the outcome, the
// lines of the run on standard error as without it, the exit status the
// same.
class Documents : public UpdateRun {
 protected:
  // Standard output holds one document and nothing else.
  static nlohmann::json documentOf(const Result& r) {
    EXPECT_TRUE(r.Out.ends_with("}\n")) << r.Out;
    EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 1) << r.Out;
    return nlohmann::json::parse(r.Out);
  }

  // The document without its commit, which a run that changed the product
  // has: entries and a window in milliseconds, both counted by the run.
  static nlohmann::json withoutCommit(nlohmann::json document, size_t entries) {
    EXPECT_EQ(document["commit"]["entries"], entries) << document.dump();
    EXPECT_TRUE(document["commit"]["window_ms"].is_number() && document["commit"]["window_ms"] >= 0.0)
        << document.dump();
    document.erase("commit");
    return document;
  }

  nlohmann::json status() const {
    const Result r = product.Run({"--status", "--json"});
    EXPECT_EQ(r.Err, Banner);
    EXPECT_EQ(r.Status, 0);
    return documentOf(r);
  }

  nlohmann::json update(const nlohmann::json& fields) const {
    nlohmann::json document = {{"schema", 1},
                               {"mode", "update"},
                               {"product", Pattern},
                               {"channel", "stable"},
                               {"from", nullptr},
                               {"to", nullptr},
                               {"updates", nlohmann::json::array()},
                               {"conflicts", nlohmann::json::array()},
                               {"backup", nullptr},
                               {"summary", nullptr}};
    document.update(fields);
    return document;
  }

  std::string pdf(int64_t level) const {
    return path("updates/summary/store-server-5.1.0-summary-" + std::to_string(level) + ".pdf");
  }

  // The levels the run that took the backup went from and to; when it
  // started, the manifest says.
  static std::string utcText(int64_t milliseconds) {
    const std::time_t seconds = milliseconds / 1000;
    std::tm t{};
    ::gmtime_r(&seconds, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    return std::string(text);
  }

  static nlohmann::json backupEntry(const std::string& folder, bool last, int64_t from, int64_t to) {
    const std::string name = fsys::path(folder).filename();
    const std::optional<product::BackupRun> run = product::ReadBackupRun(folder);
    return {{"path", folder},
            {"size", fs::DirSizeOrExit(folder)},
            {"created", utcText(std::stoll(name.substr(name.rfind('-') + 1)))},
            {"last", last},
            {"level", from < 0 ? nlohmann::json(nullptr) : nlohmann::json(from)},
            {"run", {{"started", utcText(run ? run->Started : 0)}, {"from", from}, {"to", to}}}};
  }

  // The members an entry of `runs` has from its update log.
  static nlohmann::json logMembers(const nlohmann::json& runs) {
    nlohmann::json members = nlohmann::json::array();
    for (const nlohmann::json& run : runs) {
      nlohmann::json entry;
      for (const char* key : {"level", "from", "updates", "channel", "user", "time"}) entry[key] = run[key];
      members.push_back(entry);
    }
    return members;
  }

  nlohmann::json runEntry(int64_t level, int64_t from, const std::vector<std::string>& numbers) const {
    const YAML::Node log = YAML::LoadFile(path("updates/tev/" + std::to_string(level) + "_update"));
    return {{"level", level},
            {"from", from},
            {"updates", numbers},
            {"channel", "stable"},
            {"user", LocalService::Email},
            {"time", log["updated-time"].as<std::string>()}};
  }
};

// Two runs that each leave a conflict, two backups, and the state between:
// every document against the product's files.
TEST_F(Documents, RunsAndStatusAsDocuments) {
  nlohmann::json expected = nlohmann::json::parse(
      R"({"schema": 1, "mode": "status", "configured": true, "product": "store-server-5.1.0", "level": null,
          "channel": "stable", "running": null, "conflicts": [], "unfinished": null, "revert_leftovers": [],
          "backups": [], "runs": [], "unreadable_logs": [], "unreadable_records": [], "hold": null})");
  expected.update({{"folder", product.Root()}, {"user", LocalService::Email}});
  nlohmann::json state = status();
  EXPECT_EQ(state, expected);

  // The first run leaves /conf/b.conf in conflict; its lines stay on
  // standard error as a run without --json prints them.
  Result r = product.Run({"--json", "--timestamp", "10"});
  const std::string first = lastBackup();
  EXPECT_EQ(r.Err, Banner + Checking + "1 update(s) available.\n" + Security + "\n" + backedUp(first) +
                       "Downloading updates... [1/1]\nDownloading updates...\nInstalling updates...\n" +
                       conflictLines() + summary(1, "store-server-5.1.0-summary-10.pdf"));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(withoutCommit(documentOf(r), 7), update({{"result", "conflicts"},
                                                     {"from", -1},
                                                     {"to", 10},
                                                     {"updates", {"0001"}},
                                                     {"conflicts", {"/conf/b.conf"}},
                                                     {"backup", first},
                                                     {"summary", pdf(10)}}));

  // Resolved; the second run conflicts on the line of /conf/a.conf that
  // update 0004 changes.
  support::WriteFile(path("conf/b.conf.final"), "host = localhost\nport = 9090\n");
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  support::WriteFile(path("conf/a.conf"), "one (admin)\ntwo\nthree\nfour (admin)\nfive\nsix\nseven\neight (10)\n");
  r = product.Run({"--json", "--timestamp", "40"});
  const std::string second = lastBackup();
  ASSERT_NE(second, first);
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(withoutCommit(documentOf(r), 8), update({{"result", "conflicts"},
                                                     {"from", 10},
                                                     {"to", 40},
                                                     {"updates", {"0002", "0003", "0004"}},
                                                     {"conflicts", {"/conf/a.conf"}},
                                                     {"backup", second},
                                                     {"summary", pdf(40)}}));

  state = status();
  EXPECT_EQ(state["level"], 40);
  EXPECT_EQ(state["running"], nullptr);
  EXPECT_EQ(state["conflicts"], nlohmann::json::parse(R"([{"path": "/conf/a.conf", "resolved": false}])"));
  EXPECT_EQ(state["unfinished"], nullptr);
  EXPECT_EQ(state["backups"],
            nlohmann::json::array({backupEntry(first, false, -1, 10), backupEntry(second, true, 10, 40)}));
  EXPECT_EQ(logMembers(state["runs"]),
            nlohmann::json::array({runEntry(10, -1, {"0001"}), runEntry(40, 10, {"0002", "0003", "0004"})}));
  // Each run's record joins its log: the plan it applied, as a dry run
  // lists it, its conflicts, and the resolution --continue recorded.
  const auto recorded = [&state](size_t i, const std::string& backup) {
    nlohmann::json entry = state["runs"][i];
    EXPECT_EQ(entry["started"], utcText(entry["id"].get<int64_t>())) << entry.dump();
    EXPECT_TRUE(entry["ended"].is_string() && entry["ended"] >= entry["started"]) << entry.dump();
    EXPECT_EQ(entry["backup"], backup);
    EXPECT_EQ(entry["system_user"], "root");
    for (const char* key :
         {"level", "from", "updates", "channel", "user", "time", "id", "started", "ended", "backup", "system_user"}) {
      entry.erase(key);
    }
    for (nlohmann::json& resolution : entry["resolutions"]) {
      // Between the run's end and the next run.
      EXPECT_GE(resolution["time"].get<std::string>(), state["runs"][i]["ended"].get<std::string>());
      EXPECT_LE(resolution["time"].get<std::string>(), state["runs"][i + 1]["started"].get<std::string>());
      resolution.erase("time");
    }
    return entry;
  };
  EXPECT_EQ(recorded(0, first), nlohmann::json::parse(R"({
      "mode": "update", "result": "conflicts", "to": 10,
      "actions": [{"path": "/LICENSE.txt", "action": "add"}, {"path": "/conf/a.conf", "action": "merge"},
                  {"path": "/conf/b.conf", "action": "conflict"}],
      "actions_omitted": 0, "action_counts": {"add": 1, "conflict": 1, "merge": 1},
      "conflicts": ["/conf/b.conf"], "conflicts_omitted": 0,
      "resolutions": [{"path": "/conf/b.conf", "how": "checked", "system_user": "root"}],
      "message": null})"));
  EXPECT_EQ(recorded(1, second), nlohmann::json::parse(R"({
      "mode": "update", "result": "conflicts", "to": 40,
      "actions": [{"path": "/conf/a.conf", "action": "conflict"}, {"path": "/conf/new.conf", "action": "add"},
                  {"path": "/lib/core-1.0.jar", "action": "remove"}, {"path": "/lib/core-1.1.jar", "action": "add"}],
      "actions_omitted": 0, "action_counts": {"add": 2, "conflict": 1, "remove": 1},
      "conflicts": ["/conf/a.conf"], "conflicts_omitted": 0, "resolutions": [], "message": null})"));
  EXPECT_EQ(state["unreadable_logs"], nlohmann::json::array());

  // A log that cannot be read is listed apart, by its level; the text of
  // a file goes in as data.
  support::WriteFile(path("updates/tev/35_update"), "\x1b[2J: [\"\xff");
  support::WriteFile(path("conf/a.conf.final"), "resolved\n");
  state = status();
  EXPECT_EQ(state["conflicts"], nlohmann::json::parse(R"([{"path": "/conf/a.conf", "resolved": true}])"));
  ASSERT_EQ(state["unreadable_logs"].size(), 1u);
  EXPECT_EQ(state["unreadable_logs"][0]["path"], path("updates/tev/35_update"));
  EXPECT_EQ(state["unreadable_logs"][0]["level"], 35);
  EXPECT_TRUE(state["unreadable_logs"][0]["error"].is_string());
  EXPECT_EQ(state["runs"][1]["from"], 35);
  fsys::remove(path("updates/tev/35_update"));

  // Another run holds the product, and a killed revert left a folder
  // beside it.
  const int held = ::open(path("updates/update.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::ftruncate(held, 0), 0);
  ASSERT_EQ(::write(held, "4242\n", 5), 5);
  const std::string leftover = product.dir / ".product.revert-1-2";
  fsys::create_directory(leftover);
  state = status();
  EXPECT_EQ(state["running"], (nlohmann::json{{"pid", 4242}}));
  EXPECT_EQ(state["revert_leftovers"], nlohmann::json::array({leftover}));
  ::close(held);
  fsys::remove(leftover);

  // Refused before its backup: the conflicts it waits for are named, and
  // there is no backup of this run.
  r = product.Run({"--json", "--timestamp", "40"});
  const std::string refusal = "the last update left the conflicts of '" + path("conf/a.conf") +
                              "' unresolved. Resolve them and finish with 'update --continue', or undo the update "
                              "with 'update --revert'.";
  EXPECT_EQ(r.Err, Banner + e2e::KeywordLine(refusal));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(documentOf(r), update({{"result", "failed"}, {"conflicts", {"/conf/a.conf"}}, {"message", refusal}}));

  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  r = product.Run({"--json", "--timestamp", "40"});
  EXPECT_EQ(r.Err, Banner + Checking + "0 update(s) available.\n");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(documentOf(r), update({{"result", "up-to-date"}, {"from", 40}, {"to", 40}}));
}

// A revert holds back what it took away; the hold caps every run until it
// is lifted or ends, each held run names it, and --status and the documents
// show it. One history, step by step.
TEST_F(Documents, AHoldKeepsBackWhatARevertTookAwayUntilItIsLiftedOrEnds) {
  ASSERT_EQ(product.Run({"--timestamp", "10"}).Status, 0);
  support::WriteFile(path("conf/b.conf.final"), "host = localhost\nport = 9090\n");
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  ASSERT_EQ(product.Run({}).Status, 0);  // 0002 to 0005: level 50
  const std::string atTen = lastBackup();
  const auto holdIn = [this] { return YAML::LoadFile(product.ConfigPath())["hold"]; };
  const auto tail = [](const Result& r, const std::string& lines) {
    EXPECT_TRUE(r.Err.ends_with(lines)) << r.Err;
    EXPECT_EQ(r.Status, 0) << r.Err;
  };
  const std::string available4 = Checking + "4 update(s) available.\n" + Security + "\n";

  // The revert holds level 20, the first its update log of level 50 took
  // away, and says how to lift it.
  EXPECT_EQ(product.Run({"--revert"}), (Result{"Reverting to the last backup state " + atTen + " \n",
                                               Banner + e2e::Reverted(product.Root()) + e2e::HeldAfterRevert(20), 0}));
  ASSERT_TRUE(holdIn().IsMap());
  EXPECT_EQ(holdIn()["level"].as<int64_t>(), 20);

  // The next run applies nothing and names the hold; its listing stops
  // below it, and the check's count tells what it keeps back.
  size_t asked = service.service->Requests().size();
  Result r = product.Run({"--json"});
  tail(r, available4 + "held at 20 (reverted): 4 newer update(s) not applied\n");
  EXPECT_EQ(requests(asked).back(), "GET " + ListPath + "10/19");
  EXPECT_EQ(support::NamesIn(path("updates/tev")), std::vector<std::string>{"10_update"});
  nlohmann::json document = documentOf(r);
  ASSERT_TRUE(document["hold"].is_object()) << document.dump();
  EXPECT_EQ(document["hold"]["level"], 20);
  EXPECT_EQ(document["hold"]["reason"], "reverted");
  EXPECT_EQ(document["hold"]["until"], nullptr);
  EXPECT_EQ(document["hold"]["newer_available"], 4);
  document.erase("hold");
  EXPECT_EQ(document, update({{"result", "up-to-date"}, {"from", 10}, {"to", 10}}));
  nlohmann::json state = status();
  EXPECT_EQ(state["hold"]["level"], 20);
  EXPECT_EQ(state["hold"]["newer_available"], 4);
  EXPECT_TRUE(state["hold"]["since"].is_string());
  r = product.Run({"--status"});
  EXPECT_NE(r.Out.find("\nHold: level 20, since "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(", reason: reverted; the last run kept back 4 update(s)\n"), std::string::npos) << r.Out;

  // A dry run plans as the held run would, and says so too.
  r = product.Run({"--dry-run", "--json"});
  tail(r, available4 + "held at 20 (reverted): 4 newer update(s) not applied\n");
  EXPECT_EQ(documentOf(r)["hold"]["level"], 20);
  EXPECT_EQ(documentOf(r)["updates"], nlohmann::json::array());

  // Lifted, then set again higher with a reason: the run applies what lies
  // below it and ends with the line.
  EXPECT_EQ(product.Run({"--unhold"}), (Result{"", Banner + "The hold at level 20 is lifted.\n", 0}));
  EXPECT_EQ(product.Run({"--unhold"}), (Result{"", Banner + "There is no hold to lift.\n", 0}));
  EXPECT_EQ(product.Run({"--hold", "40", "--reason", "db migration"}),
            (Result{"", Banner + "Updates at level 40 and above are held. 'update --unhold' lifts the hold.\n", 0}));
  r = product.Run({"--json"});
  tail(r,
       summary(2, "store-server-5.1.0-summary-30.pdf") + "held at 40 (db migration): 2 newer update(s) not applied\n");
  document = documentOf(r);
  EXPECT_EQ(document["result"], "updated");
  EXPECT_EQ(document["to"], 30);
  EXPECT_EQ(document["hold"]["newer_available"], 2);

  // --ignore-hold takes no notice of it for one run, and says so.
  r = product.Run({"--dry-run", "--ignore-hold"});
  EXPECT_NE(r.Err.find("The hold at level 40 is ignored for this run.\n"), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("Plan: 2 update(s) on channel stable, level 30 -> 50"), std::string::npos) << r.Out;

  // A hold for a second ends, is said once, and is gone.
  ASSERT_EQ(product.Run({"--hold", "50", "--for", "1s"}).Status, 0);
  const int64_t until = holdIn()["until"].as<int64_t>();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r = product.Run({});
  EXPECT_NE(r.Err.find(Checking), std::string::npos);
  EXPECT_TRUE(r.Err.starts_with(Banner + "The hold at level 50 ended " + utc(until) +
                                ": updates at and above it apply again.\n"))
      << r.Err;
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(fsys::exists(path("updates/tev/50_update")));
  EXPECT_FALSE(holdIn().IsDefined());
  EXPECT_EQ(status()["hold"], nullptr);
}

// A conflict resolved with --continue, met again after a revert: the
// earlier resolution waits for review and one --continue finishes; the
// dry run plans it as a replay; forgotten, the conflict is back as it was;
// with resolutions.finish the run puts it in place itself.
TEST_F(Documents, AConflictResolvedOnceIsResolvedAsBeforeWhenItComesAgain) {
  const std::string resolved = "host = localhost\nport = 9091\n";
  const std::string b = path("conf/b.conf");
  const auto again = [&] {
    ASSERT_EQ(product.Run({"--revert", "--no-hold"}).Status, 0);
    ASSERT_EQ(read("conf/b.conf"), "host = localhost\nport = 9090\n");
  };
  ASSERT_EQ(product.Run({"--timestamp", "10"}).Status, 0);
  support::WriteFile(b + ".final", resolved);
  ASSERT_EQ(product.Run({"--continue"}), (Result{"", Banner + "successfully merged conflicts.\n", 0}));
  again();

  Result r = product.Run({"--dry-run", "--json", "--timestamp", "10"});
  EXPECT_EQ(r.Status, 0);
  const nlohmann::json actions = documentOf(r)["actions"];
  EXPECT_NE(std::find(actions.begin(), actions.end(), nlohmann::json{{"path", "/conf/b.conf"}, {"action", "replay"}}),
            actions.end())
      << actions.dump();
  EXPECT_FALSE(fsys::exists(b + ".final"));

  r = product.Run({"--json", "--timestamp", "10"});
  EXPECT_NE(r.Err.find(conflictLines() + "'" + b + "': resolved as before, review it: '" + b +
                       ".final' holds the earlier resolution, which 'update --continue' puts in place.\nPreparing "),
            std::string::npos)
      << r.Err;
  nlohmann::json document = documentOf(r);
  EXPECT_EQ(document["result"], "conflicts");
  EXPECT_EQ(document["conflicts"], nlohmann::json::array({"/conf/b.conf"}));
  EXPECT_EQ(document["replays"],
            nlohmann::json::parse(R"([{"path": "/conf/b.conf", "regions": 1, "replayed": 1, "finished": false}])"));
  EXPECT_EQ(read("conf/b.conf.final"), resolved);
  EXPECT_EQ(read("conf/b.conf.merged"), resolved);
  EXPECT_EQ(product.Run({"--continue"}), (Result{"", Banner + "successfully merged conflicts.\n", 0}));
  EXPECT_EQ(read("conf/b.conf"), resolved);

  // Forgotten, the conflict comes back as it was.
  again();
  EXPECT_EQ(product.Run({"--forget-resolution", b}),
            (Result{"", Banner + "Forgot 1 recorded resolution(s) of '" + b + "'.\n", 0}));
  EXPECT_EQ(product.Run({"--forget-resolution", b + ".final"}),
            (Result{"", Banner + "No resolution is recorded for '" + b + "'.\n", 0}));
  EXPECT_EQ(product.Run({"--forget-resolution", "/etc/passwd"}),
            (Result{"",
                    Banner + e2e::KeywordLine("'--forget-resolution /etc/passwd' names no file of the product '" +
                                              product.Root() + "'."),
                    1}));
  r = product.Run({"--json", "--timestamp", "10"});
  EXPECT_NE(r.Err.find(conflictLines() + "Preparing "), std::string::npos) << r.Err;
  EXPECT_FALSE(documentOf(r).contains("replays"));
  EXPECT_FALSE(fsys::exists(b + ".final"));
  EXPECT_EQ(read("conf/b.conf.merged"), BConfMarked);

  // Resolved again, and with resolutions.finish the next run puts it in
  // place itself.
  support::WriteFile(b + ".final", resolved);
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);
  again();
  config::InPlaceConfig record = config::LoadInPlaceConfig(product.Updates());
  record.FinishReplays = true;
  config::WriteConfigFile(record, product.ConfigPath());
  r = product.Run({"--json", "--timestamp", "10"});
  EXPECT_NE(r.Err.find("Successfully completed merging configurations.\n'" + b +
                       "': resolved as before (1 conflict region(s)), and put in place.\n"),
            std::string::npos)
      << r.Err;
  document = documentOf(r);
  EXPECT_EQ(document["result"], "updated");
  EXPECT_EQ(document["replays"][0]["finished"], true);
  EXPECT_EQ(read("conf/b.conf"), resolved);
  EXPECT_FALSE(fsys::exists(b + ".final"));
}

// --continue --keep-mine keeps the administrator's lines of a conflict:
// the rule holds while their lines stay as they are, each later merge
// drops the update's lines with a line that lists them and keeps them as
// <file>.theirs, --status lists the rule and --forget-resolution removes it.
TEST_F(Documents, TheAdministratorsLinesKeptStayKeptWhileTheyAreAsTheyWere) {
  const std::string b = path("conf/b.conf");
  const std::string mine = "host = localhost\nport = 9090\n";
  ASSERT_EQ(product.Run({"--timestamp", "10"}).Status, 0);
  EXPECT_EQ(product.Run({"--continue", "--keep-mine", b + ".final", "--keep-mine", b}),
            (Result{"",
                    Banner + "'" + b +
                        "': the administrator's lines are kept in 1 conflict region(s), now and in later updates "
                        "while they stay as they are ('update --forget-resolution " +
                        b + "' forgets the rule).\nsuccessfully merged conflicts.\n",
                    0}));
  EXPECT_EQ(read("conf/b.conf"), mine);
  EXPECT_NE(product.Run({"--status"}).Out.find("Kept lines (--keep-mine):\n  " + b + " (1 region(s))\n"),
            std::string::npos);
  EXPECT_EQ(status()["kept"], nlohmann::json::parse(R"([{"path": ")" + b + R"(", "regions": 1}])"));

  // The update changes the line again: merged with the administrator's.
  ASSERT_EQ(product.Run({"--revert", "--no-hold"}).Status, 0);
  Result r = product.Run({"--json", "--timestamp", "10"});
  EXPECT_NE(r.Err.find("Successfully completed merging configurations.\n'" + b +
                       "': the administrator's lines kept in 1 conflict region(s), as 'update --continue --keep-mine' "
                       "asked; the update's lines dropped, kept in '" +
                       b + ".theirs':\n  - port = 9443\n"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(documentOf(r)["result"], "updated");
  EXPECT_EQ(read("conf/b.conf"), mine);
  EXPECT_EQ(read("conf/b.conf.theirs"), "port = 9443\n");

  // Their line changed since: the rule holds no more, the conflict is back.
  ASSERT_EQ(product.Run({"--revert", "--no-hold"}).Status, 0);
  support::WriteFile(b, "host = localhost\nport = 9091\n");
  r = product.Run({"--timestamp", "10"});
  EXPECT_NE(r.Err.find(conflictLines() + "Preparing "), std::string::npos) << r.Err;
  support::WriteFile(b + ".final", "host = localhost\nport = 9091\n");
  ASSERT_EQ(product.Run({"--continue"}).Status, 0);

  // Forgotten with the file's other records.
  EXPECT_EQ(product.Run({"--forget-resolution", b}),
            (Result{"", Banner + "Forgot 2 recorded resolution(s) of '" + b + "'.\n", 0}));
  EXPECT_FALSE(status().contains("kept"));
  EXPECT_EQ(product.Run({"--keep-mine", b}),
            (Result{"", e2e::KeywordLine("'--keep-mine' goes only with '--continue'."), 1}));
}

// Every flag of a hold with the mode it serves, and what a hold cannot be:
// refused before anything changes.
TEST_F(UpdateRun, TheFlagsOfAHoldAreRefusedWhereTheyServeNothing) {
  ASSERT_EQ(product.Run({"--timestamp", "10"}).Status, 0);
  const std::string config = support::ReadAll(product.ConfigPath());
  const struct {
    std::vector<std::string> Args;
    std::string Line;
  } cases[] = {
      {{"--for", "7d"}, "'--for', '--until' and '--reason' go only with '--hold'."},
      {{"--reason", "x"}, "'--for', '--until' and '--reason' go only with '--hold'."},
      {{"--hold", "40", "--for", "7d", "--until", "2099-01-01"}, "'--for' and '--until' do not go together: give one."},
      {{"--no-hold"}, "'--no-hold' goes only with '--revert' or '--revert-to'."},
      {{"--continue", "--ignore-hold"}, "'--ignore-hold' goes only with an update run or '--dry-run'."},
      {{"--hold", "40", "--unhold"}, "too many flags."},
      {{"--hold", "0"}, "the level of '--hold' must be 1 or more."},
      {{"--hold", "10"}, "a hold at level 10 holds nothing: the product is at level 10 already."},
      {{"--hold", "40", "--for", "7x"},
       "'--for 7x' is no duration: give a whole number and s, m, h, d or w, as in '--for 7d'."},
      {{"--hold", "40", "--until", "2099-02-30"},
       "'--until 2099-02-30' is no date: give YYYY-MM-DD or YYYY-MM-DDThh:mm:ssZ, in UTC."},
      {{"--hold", "40", "--until", "2020-01-01"}, "'--until 2020-01-01' lies in the past."},
      {{"--hold", "40", "--reason", std::string(201, 'r')}, "'--reason' must be one line of at most 200 bytes."},
  };
  for (const auto& c : cases) {
    const Result r = product.Run(c.Args);
    EXPECT_TRUE(r.Err.ends_with(e2e::KeywordLine(c.Line))) << c.Args.front() << ": " << r.Err;
    EXPECT_EQ(r.Status, 1) << c.Args.front();
    EXPECT_EQ(support::ReadAll(product.ConfigPath()), config) << c.Args.front();
  }
}

// A run that fails or is interrupted after its backup: the document names
// the backup a revert goes back to, and --status the run that did not
// finish.
TEST_F(Documents, AFailureAfterTheBackupAndAnInterrupt) {
  service.service->SetFault(SummaryPath, {.Status = 403, .Body = R"({"error": {"code": 403, "message": "no"}})"});
  Result r = product.Run({"--json", "--timestamp", "10"});
  const std::string backup = lastBackup();
  EXPECT_EQ(r.Status, 1);
  const std::string message =
      "unable to generate the update summary. reason: the update service answered 403 Forbidden";
  EXPECT_TRUE(r.Err.ends_with(e2e::KeywordLine(message) + mergedNote(10))) << r.Err;
  EXPECT_EQ(withoutCommit(documentOf(r), 7), update({{"result", "failed"},
                                                     {"from", -1},
                                                     {"to", 10},
                                                     {"conflicts", {"/conf/b.conf"}},
                                                     {"backup", backup},
                                                     {"message", message}}));
  nlohmann::json state = status();
  EXPECT_EQ(state["level"], nullptr);
  ASSERT_TRUE(state["unfinished"].is_object());
  EXPECT_EQ(state["unfinished"]["from"], -1);
  EXPECT_EQ(state["unfinished"]["to"], 10);
  EXPECT_EQ(state["unfinished"]["step"], "reporting");
  EXPECT_EQ(state["unfinished"]["backup"], backup);
  EXPECT_TRUE(state["unfinished"]["started"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(state["backups"], nlohmann::json::array({backupEntry(backup, true, -1, 10)}));
  // It wrote no update log: its record is in `runs` on its own, at the level
  // the logs still give, with the plan it applied and why it failed.
  ASSERT_EQ(state["runs"].size(), 1u);
  const nlohmann::json failedRun = state["runs"][0];
  EXPECT_EQ(failedRun["result"], "failed");
  EXPECT_EQ(failedRun["message"], message);
  EXPECT_EQ(failedRun["level"], -1);
  EXPECT_EQ(failedRun["from"], -1);
  EXPECT_EQ(failedRun["to"], 10);
  EXPECT_EQ(failedRun["updates"], nlohmann::json::array({"0001"}));
  EXPECT_EQ(failedRun["backup"], backup);
  EXPECT_EQ(failedRun["conflicts"], nlohmann::json::array({"/conf/b.conf"}));
  EXPECT_EQ(failedRun["actions"].size(), 3u);
  EXPECT_EQ(failedRun["started"], state["unfinished"]["started"]);
  service.service->SetFault(
      SummaryPath, {.Status = 200, .Body = "%PDF-1.4 summary", .ContentType = "application/pdf", .StallAfter = 2});
  std::string echoed;
  r = support::RunOnTerminalInTurns(product.Binary(), {"--json", "--timestamp", "10"}, product.RunEnv(),
                                    {{.WaitFor = "Preparing summary...\n", .Typed = "\x03"}}, echoed);
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Err.ends_with("Interrupt signal received. Deleting the temp files...\n\n" + mergedNote(10))) << r.Err;
  EXPECT_EQ(documentOf(r), update({{"result", "failed"},
                                   {"from", -1},
                                   {"to", 10},
                                   {"conflicts", {"/conf/b.conf"}},
                                   {"backup", backup},
                                   {"message", "interrupted"}}));
  // The interrupted run is on record as such, newest; it only wrote the
  // reports, so it has no actions of its own.
  state = status();
  ASSERT_EQ(state["runs"].size(), 2u);
  EXPECT_EQ(state["runs"][0], failedRun);
  EXPECT_EQ(state["runs"][1]["result"], "interrupted");
  EXPECT_EQ(state["runs"][1]["message"], nullptr);
  EXPECT_EQ(state["runs"][1]["from"], -1);
  EXPECT_EQ(state["runs"][1]["to"], 10);
  EXPECT_EQ(state["runs"][1]["backup"], backup);
  EXPECT_EQ(state["runs"][1]["actions"], nlohmann::json::array());
  EXPECT_TRUE(state["runs"][1]["ended"].is_string());
}

// --json never waits at a prompt, and goes only with the modes that have a
// document.
TEST_F(Documents, NoPromptAndNoDocumentForTheOtherModes) {
  YAML::Node root = YAML::LoadFile(product.ConfigPath());
  root["username"] = "";
  support::WriteFile(product.ConfigPath(), YAML::Dump(root), 0600);
  const std::string login =
      "a login is needed and '--json' never asks for one: log in with '--username' and '--password'.";
  std::string echoed;
  const Result r = support::RunOnTerminalInTurns(product.Binary(), {"--json"}, product.RunEnv(), {}, echoed);
  EXPECT_EQ(r.Err, Banner + e2e::KeywordLine(login));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(documentOf(r), update({{"result", "failed"}, {"message", login}}));
  EXPECT_EQ(requests(), std::vector<std::string>{});

  const std::string refused = e2e::KeywordLine(
      "'--json' goes with '--status', '--dry-run' or an update run, not with '--continue', '--revert', "
      "'--revert-to', '--hold', '--unhold', '--forget-resolution' or '--version'.");
  for (const char* mode :
       {"--continue", "--revert", "--revert-to=x", "--hold=40", "--unhold", "--forget-resolution=x", "--version"}) {
    EXPECT_EQ(product.Run({mode, "--json"}), (Result{"", refused, 1})) << mode;
  }
}

// A stream the tool was started without is no free descriptor: what was
// meant for it reaches no file of the tool (the lock, config.yaml), and the
// document or the plan meant for a closed standard output fails on its
// write, as --status does.
TEST_F(Documents, AClosedStandardStreamReachesNoFileOfTheTool) {
  const std::string unwritable = e2e::KeywordLine("unable to write to standard output. reason: Bad file descriptor");
  const std::string checked = Banner + Checking + "0 update(s) available.\n";
  struct Case {
    std::string Closing;
    std::vector<std::string> Args;
    std::string Err;  // the end of standard error, for the plan's run
    int Status;
  };
  const Case cases[] = {
      {">&-", {"--json", "--timestamp", "5"}, checked + unwritable, 1},
      {">&-", {"--dry-run", "--timestamp", "10"}, "Installing updates...\n" + unwritable, 1},
      {">&-", {"--status", "--json"}, Banner + unwritable, 1},
      {"<&- 2>&-", {"--json", "--timestamp", "5"}, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + c.Closing, product.Binary()};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const Result r = support::RunProgram("/bin/sh", args, product.RunEnv());
    if (c.Args.front() == "--dry-run") {
      EXPECT_TRUE(r.Err.ends_with(c.Err)) << r.Err;
    } else {
      EXPECT_EQ(r.Err, c.Err) << c.Closing << " " << c.Args.front();
    }
    EXPECT_EQ(r.Status, c.Status) << c.Closing << " " << c.Args.front();
    if (c.Status == 0) {
      EXPECT_EQ(documentOf(r), update({{"result", "up-to-date"}, {"from", -1}, {"to", -1}}));
    }
    const std::string lock = support::ReadAll(path("updates/update.lock"));
    EXPECT_TRUE(!lock.empty() && lock.find_first_not_of("0123456789\n") == std::string::npos) << lock;
    EXPECT_EQ(YAML::LoadFile(product.ConfigPath())["product"]["pattern"].as<std::string>(), Pattern);
  }
}

// An interrupt at the process's very first instruction: a --json run still
// ends with its document, before it asks anything of the service; without
// --json the interrupt has its ordinary effect.
TEST_F(Documents, AnInterruptAtTheStartStillEndsWithTheDocument) {
  const std::string interrupted = "Interrupt signal received. Deleting the temp files...\n\n";
  const nlohmann::json failed =
      update({{"result", "failed"}, {"product", nullptr}, {"channel", ""}, {"message", "interrupted"}});
  struct Case {
    std::vector<std::string> Args;
    nlohmann::json Document;
  };
  const Case cases[] = {
      {{"--json", "--timestamp", "5"}, failed},
      {{"--dry-run", "--json"}, {{"schema", 1}, {"mode", "dry-run"}, {"error", "interrupted"}}},
      {{"--status", "--json"}, {{"schema", 1}, {"mode", "status"}, {"error", "interrupted"}}},
  };
  support::RunOptions options = product.RunEnv();
  options.InterruptAtStart = true;
  for (const Case& c : cases) {
    const Result r = support::RunProgram(product.Binary(), c.Args, options);
    EXPECT_EQ(r.Err, interrupted) << c.Args.front();
    EXPECT_EQ(r.Status, 1) << c.Args.front();
    EXPECT_EQ(documentOf(r), c.Document) << c.Args.front();
  }
  EXPECT_EQ(support::RunProgram(product.Binary(), {"--timestamp", "5"}, options), (Result{"", "", 128 + SIGINT}));
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

// --status --history: the lines of --status, then a section per run, newest
// first, byte for byte; a record's words are shown safe for the terminal,
// and a run recorded as running while no run holds the product was killed.
TEST_F(Documents, TheHistoryForPeople) {
  EXPECT_EQ(product.Run({"--status", "--history"}).Out, product.Run({"--status"}).Out + "\nHistory: none\n");
  ASSERT_EQ(product.Run({"--timestamp", "10"}).Status, 0);
  const std::string backup = lastBackup();
  support::WriteFile(path("conf/b.conf.final"), "<<<<<<< kept as it is\n");
  ASSERT_EQ(product.Run({"--continue", "--accept", path("conf/b.conf.final")}).Status, 0);
  ASSERT_EQ(product.Run({"--revert"}).Status, 0);
  // What a killed run of another tool's making left, with outside words.
  const config::RunRecord killed{.Started = 1000,
                                 .Result = "running",
                                 .SystemUser = "ops\x1b[2J",
                                 .From = 5,
                                 .To = 7,
                                 .Actions = {{"/conf/\x1b]0;x\x07.conf", "merge"}},
                                 .ActionsOmitted = 3,
                                 .ActionCounts = {{"add", 2}, {"merge", 2}},
                                 .Conflicts = {"/conf/a.conf"},
                                 .ConflictsOmitted = 2,
                                 .Message = "stopped\nhere"};
  ASSERT_FALSE(config::WriteRunRecord(product.Root(), killed));

  const config::History history = config::ReadHistory(product.Root());
  ASSERT_EQ(history.Runs.size(), 3u);
  const config::RunRecord& reverted = history.Runs[0];
  const config::RunRecord& first = history.Runs[1];
  ASSERT_EQ(first.Resolutions.size(), 1u);
  const std::string expected =
      "History: 3 run(s), newest first\n"
      "\n"
      "Run " +
      utcText(reverted.Started) +
      ": reverted\n"
      "  Mode: revert\n"
      "  Ended: " +
      utcText(*reverted.Ended) +
      "\n"
      "  User: root, account " +
      LocalService::Email +
      "\n"
      "  Levels: 10 -> none\n"
      "  Channel: stable\n"
      "  Backup restored: " +
      backup +
      "\n"
      "\n"
      "Run " +
      utcText(first.Started) +
      ": conflicts\n"
      "  Mode: update\n"
      "  Ended: " +
      utcText(*first.Ended) +
      "\n"
      "  User: root, account " +
      LocalService::Email +
      "\n"
      "  Levels: none -> 10\n"
      "  Channel: stable\n"
      "  Updates: 0001\n"
      "  Backup: " +
      backup +
      "\n"
      "  Actions: 3\n"
      "    add       /LICENSE.txt\n"
      "    merge     /conf/a.conf\n"
      "    conflict  /conf/b.conf\n"
      "  Conflicts: 1\n"
      "    /conf/b.conf: resolved " +
      utcText(first.Resolutions[0].Time) +
      " by root (accepted)\n"
      "\n"
      "Run 1970-01-01T00:00:01Z: interrupted\n"
      "  Mode: update\n"
      "  Ended: not recorded\n"
      "  User: ops?[2J\n"
      "  Levels: 5 -> 7\n"
      "  Backup: none\n"
      "  Actions: 4\n"
      "    merge     /conf/?]0;x?.conf\n"
      "    and 3 more, not kept in the record (2 add, 2 merge)\n"
      "  Conflicts: 3\n"
      "    /conf/a.conf\n"
      "    and 2 more, not kept in the record\n"
      "  Message: stopped?here\n";
  const Result r = product.Run({"--status", "--history"});
  EXPECT_EQ(r.Out, product.Run({"--status"}).Out + "\n" + expected);
  EXPECT_EQ(r.Err, Banner);
  EXPECT_EQ(r.Status, 0);
  // The document calls it interrupted too.
  EXPECT_EQ(status()["runs"][0]["result"], "interrupted");

  EXPECT_EQ(product.Run({"--history"}), (Result{"", e2e::KeywordLine("'--history' goes only with '--status'."), 1}));
}

// An archive's answer with more bytes than its Content-Length spoils the
// connection kept from it: the archive that gets that connection next
// fails, and the line names it, where the service was reached after all.
TEST_F(UpdateRun, AnArchiveFailingOnAConnectionAnEarlierAnswerSpoiledIsNamed) {
  // Every connection the first four leave, so whichever the fifth takes.
  for (const char* number : {"0001", "0002", "0003", "0004"}) {
    service.service->SetFault(archivePath(number).substr(4), {.ExtraBytes = 100});
  }
  const Result r = product.Run({"--timestamp", "50"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Err.ends_with("Downloading updates... [5/5]\n" +
                              e2e::KeywordLine("unable to download updates reason: GET " + service.URL() +
                                               archivePath("0005").substr(4) +
                                               ": Received HTTP/0.9 when not allowed (on the connection an earlier "
                                               "archive's answer left)")))
      << r.Err;
}

TEST_F(UpdateRun, CtrlCLeavesNoScratchFolderAndNoUpdateLog) {
  // The service stops in the middle of the PDF, so the run is still waiting for the rest when the
  // key arrives. With a complete answer it might have ended before that.
  service.service->SetFault(
      SummaryPath, {.Status = 200, .Body = "%PDF-1.4 summary", .ContentType = "application/pdf", .StallAfter = 2});
  std::string echoed;
  // The byte \x03 becomes an interrupt signal only when typed at a terminal, so the run needs one.
  // It is typed once the summary line has appeared, that is, after the merge.
  const Result r = support::RunOnTerminalInTurns(product.Binary(), {"--timestamp", "10"}, product.RunEnv(),
                                                 {{.WaitFor = "Preparing summary...\n", .Typed = "\x03"}}, echoed);
  // The product is merged by then, so the note about the merge must be printed even though the
  // user stopped the run.
  EXPECT_TRUE(r.Err.ends_with("Preparing summary...\nInterrupt signal received. Deleting the temp files...\n\n" +
                              mergedNote(10)))
      << r.Err;
  EXPECT_EQ(r.Status, 1);
  expectNoScratch();
  EXPECT_FALSE(fsys::exists(path("updates/tev/10_update")));
}

// Runs that each back the product up: the backups are linked where files did
// not change, pruned to the newest three, checked against their manifests
// before a revert, and any of them can be chosen.
class Backups : public UpdateRun {
 protected:
  Backups() {
    // No conflict stops the runs: the administrator's edit of b.conf is
    // undone, and a large file of theirs is what a backup costs.
    support::WriteFile(path("conf/b.conf"), BConf);
    support::WriteFile(path("data/store.db"), support::BinaryContent(2 << 20));
  }

  std::string store() const { return product.InPlaceHome() + "/backup"; }
  // What lies beside the product: a revert's staged copy must not stay.
  std::vector<std::string> namesBeside() const { return support::NamesIn(product.dir.Path()); }
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    for (const std::string& name : support::NamesIn(store())) names.push_back(store() + "/" + name);
    return names;
  }

  void runTo(int64_t level) {
    const Result r = product.Run({"--timestamp", std::to_string(level)});
    ASSERT_EQ(r.Status, 0) << r;
  }

  // The disk space the folders take together, each file counted once
  // however many links it has.
  static int64_t diskUsage(const std::vector<std::string>& folders) {
    std::set<std::pair<dev_t, ino_t>> seen;
    int64_t bytes = 0;
    for (const std::string& folder : folders) {
      for (const auto& entry : fsys::recursive_directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
        bytes += static_cast<int64_t>(st.st_blocks) * 512;
      }
    }
    return bytes;
  }

  // Every file and folder below the root with its bytes and permission bits;
  // the tool's records that a revert rewrites (config.yaml, the lock file)
  // and a backup's manifest left out.
  static std::map<std::string, std::string> bytesOf(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const std::string& name : support::TreeOf(root)) {
      if (name == "updates/config.yaml" || name == "updates/update.lock" || name == "updates/backup-manifest") {
        continue;
      }
      const std::string full = root + "/" + name;
      files[name] = std::to_string(support::ModeOf(full)) + ":" +
                    (fsys::is_directory(full) ? std::string("(folder)") : support::ReadAll(full));
    }
    return files;
  }

  Result refused(const std::string& announce, const std::string& message) const {
    return Result{announce, Banner + e2e::KeywordLine(message), 1};
  }
};

TEST_F(Backups, ThreeRunsCostOneProductAndWhatChangedAndAFourthPrunesTheOldest) {
  for (const int64_t level : {10, 20, 30}) runTo(level);
  const std::vector<std::string> taken = backups();
  ASSERT_EQ(taken.size(), 3u);
  const int64_t first = diskUsage({taken[0]});
  // What the runs changed (a.conf, b.conf, a jar, a new file, config.yaml and
  // the logs) is a few small files; the tool and the data file are not.
  EXPECT_LT(diskUsage(taken), first + (256 << 10)) << first;
  for (const char* unchanged : {"/data/store.db", "/bin/update", "/README.txt"}) {
    struct stat a {};
    struct stat c {};
    ASSERT_EQ(::lstat((taken[0] + unchanged).c_str(), &a), 0);
    ASSERT_EQ(::lstat((taken[2] + unchanged).c_str(), &c), 0);
    EXPECT_EQ(a.st_ino, c.st_ino) << unchanged;
  }

  const Result r = product.Run({"--timestamp", "40"});
  ASSERT_EQ(r.Status, 0) << r;
  EXPECT_TRUE(r.Err.ends_with("Removed the backup '" + taken[0] + "': only the newest 3 are kept.\n")) << r.Err;
  const std::vector<std::string> left = backups();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], taken[1]);
  // The files the removed backup shared stay whole in the others.
  EXPECT_EQ(support::ReadAll(left[0] + "/data/store.db"), support::BinaryContent(2 << 20));
}

TEST_F(Backups, RevertToRestoresTheFirstBackupByteForByte) {
  const auto original = bytesOf(product.Root());
  runTo(10);
  runTo(20);
  const std::vector<std::string> taken = backups();
  ASSERT_EQ(taken.size(), 2u);
  const std::string name = fsys::path(taken[0]).filename();
  EXPECT_EQ(product.Run({"--revert-to", name}),
            (Result{"Reverting to the backup state " + taken[0] + " \n",
                    Banner + e2e::Reverted(product.Root()) + e2e::HeldAfterRevert(10), 0}));
  auto restored = bytesOf(product.Root());
  // The history is not the backup's: it keeps the two runs the revert
  // undid, and the revert.
  std::vector<std::string> results;
  for (const config::RunRecord& run : config::ReadHistory(product.Root()).Runs) results.push_back(run.Result);
  EXPECT_EQ(results, (std::vector<std::string>{"reverted", "updated", "updated"}));
  std::erase_if(restored, [](const auto& entry) { return entry.first.starts_with("updates/history"); });
  EXPECT_EQ(restored, bytesOf(taken[0]));
  // The update logs came back with it: the product is at the level it had.
  restored.erase("updates/tev");
  auto before = original;
  before.erase("updates/tev");
  EXPECT_EQ(restored, before);
  const Result status = product.Run({"--status"});
  EXPECT_NE(status.Out.find("\nLevel: none (no update applied)\n"), std::string::npos) << status.Out;
  EXPECT_NE(status.Out.find("\nBackups: 2\n"), std::string::npos) << status.Out;
  EXPECT_EQ(namesBeside(), (std::vector<std::string>{"home", "product"}));
}

// A backup that is not as its manifest records is refused before anything
// of the product changes, naming the first difference. --revert-to checks
// an older backup by its manifest alone: no size was recorded for it.
// A product owned by a service account, with links of every kind, hard
// links, distinct times and an extended attribute, updated as root: what the
// update adds and replaces stays the service account's, and --revert and
// --revert-to give the tree back line for line, as find and getfattr list
// it and as rsync -aHAX compares it. The tool's own records (config.yaml,
// its lock, the folder of its update logs, and so their folder's time) are
// the tool's to write.
TEST_F(Backups, AProductOwnedByAnotherUserKeepsItsOwnersAndComesBackLineForLine) {
  const bool attributes = support::AddEveryKindOfEntry(product.Root(), product.dir / "outside");
  const std::vector<std::string> records = {"./updates",     "./updates/config.yaml", "./updates/update.lock",
                                            "./updates/tev", "./updates/history",     "./updates/history/*"};
  const std::string original = support::AdministratorsListing(product.Root(), records);
  // And as rsync compares it, with a copy that keeps as much.
  const std::string saved = product.dir / "saved";
  ASSERT_EQ(support::RunProgram("/usr/bin/rsync", {"-aHAX", product.Root() + "/", saved + "/"}, {}).Status, 0);
  runTo(10);
  // The tool's records in the product are its owner's too; only the lock,
  // which a run makes, is the running user's.
  for (const auto& entry : fsys::recursive_directory_iterator(product.Root())) {
    const std::string relative = entry.path().string().substr(product.Root().size() + 1);
    if (relative == "updates/update.lock" || relative == "conf/root-owned.conf") continue;
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << relative;
    EXPECT_EQ(st.st_gid, 65534u) << relative;
  }
  const std::string updated = support::AdministratorsListing(product.Root(), records);
  EXPECT_NE(updated, original);
  runTo(20);
  const std::vector<std::string> taken = backups();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(product.Run({"--revert"}).Status, 0);
  EXPECT_EQ(support::AdministratorsListing(product.Root(), records), updated);
  const Result r = product.Run({"--revert-to", fsys::path(taken[0]).filename().string()});
  EXPECT_EQ(r.Status, 0) << r;
  EXPECT_EQ(support::AdministratorsListing(product.Root(), records), original);
  EXPECT_EQ(support::RunProgram(
                "/usr/bin/rsync",
                {"-aHAXn", "--itemize-changes", "--exclude=/updates/config.yaml", "--exclude=/updates/update.lock",
                 "--exclude=/updates/tev", saved + "/", product.Root() + "/"},
                {}),
            (Result{".d..t...... updates/\n", "", 0}));
  if (!attributes) GTEST_SKIP() << "the file system of " << product.dir.Path() << " holds no extended attributes";
}

TEST_F(Backups, ABackupThatDiffersFromItsManifestIsRefusedAndTheProductKept) {
  runTo(10);
  runTo(20);
  const std::vector<std::string> taken = backups();
  ASSERT_EQ(taken.size(), 2u);
  const auto before = bytesOf(product.Root());
  const std::string older = taken[0];
  const std::string olderName = fsys::path(older).filename();
  const std::string announce = "Reverting to the backup state " + older + " \n";
  const std::string notAsRecorded = "cannot revert: the backup '" + older + "' is not as its manifest records: ";
  const std::string kept = ". The product has not been changed.";
  struct Case {
    std::string Name;
    std::function<void()> Change;
    std::function<void()> Undo;
    std::string Message;
  };
  const std::string conf = older + "/conf/a.conf";
  const std::string saved = support::ReadAll(conf);
  std::string changed = saved;
  changed[0] ^= 1;
  // The times of the backup's entries, which the manifest records too: a
  // case changes only what it names, and its undo gives them back.
  std::map<std::string, std::pair<struct timespec, struct timespec>> times;
  for (const auto& e : fsys::recursive_directory_iterator(older)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) times[e.path()] = {st.st_atim, st.st_mtim};
  }
  auto keepTimes = [&] {
    for (const auto& [path, t] : times) {
      const struct timespec both[2] = {t.first, t.second};
      ::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW);
    }
  };
  const Case cases[] = {
      // Of the same size and time: only the digest tells.
      {"one changed byte",
       [&] {
         support::WriteFile(conf, changed);
         keepTimes();
       },
       [&] { support::WriteFile(conf, saved); },
       notAsRecorded + "'/conf/a.conf' has changed: its content is not the one the manifest records" + kept},
      {"an added file", [&] { support::WriteFile(older + "/conf/extra.conf", "x\n"); },
       [&] { fsys::remove(older + "/conf/extra.conf"); }, notAsRecorded + "'/conf/extra.conf' has been added" + kept},
      {"a removed file", [&] { fsys::remove(older + "/README.txt"); },
       [&] { support::WriteFile(older + "/README.txt", "Read me.\n"); },
       notAsRecorded + "'/README.txt' is missing" + kept},
      {"changed permission bits", [&] { ::chmod(conf.c_str(), 0600); }, [&] { ::chmod(conf.c_str(), 0644); },
       notAsRecorded + "'/conf/a.conf' has the permission bits 0600, where the manifest records 0644" + kept},
      {"a manifest cut short",
       [&] {
         const std::string manifest = support::ReadAll(older + "/updates/backup-manifest");
         support::WriteFile(older + "/updates/backup-manifest.saved", manifest);
         support::WriteFile(older + "/updates/backup-manifest", manifest.substr(0, manifest.rfind("end ")));
       },
       [&] { fsys::rename(older + "/updates/backup-manifest.saved", older + "/updates/backup-manifest"); },
       "cannot revert: the manifest of the backup '" + older +
           "' cannot be read. The product has not been changed. reason: cut short: it has no end line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Change();
    EXPECT_EQ(product.Run({"--revert-to", olderName}), refused(announce, c.Message));
    c.Undo();
    keepTimes();
    EXPECT_EQ(bytesOf(product.Root()), before);
    EXPECT_EQ(namesBeside(), (std::vector<std::string>{"home", "product"}));
  }

  // The recorded backup with one changed byte keeps its size, which the
  // manifest's digest tells apart.
  const std::string last = lastBackup();
  ASSERT_EQ(last, taken[1]);
  const std::string lastConf = last + "/conf/a.conf";
  std::string edited = support::ReadAll(lastConf);
  edited[edited.size() - 2] ^= 1;
  struct stat lastStat {};
  ASSERT_EQ(::lstat(lastConf.c_str(), &lastStat), 0);
  support::WriteFile(lastConf, edited);
  const struct timespec lastTimes[2] = {lastStat.st_atim, lastStat.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, lastConf.c_str(), lastTimes, 0), 0);
  EXPECT_EQ(product.Run({"--revert"}),
            refused("Reverting to the last backup state " + last + " \n",
                    "cannot revert: the backup '" + last +
                        "' is not as its manifest records: '/conf/a.conf' has changed: its content is not the one "
                        "the manifest records" +
                        kept));
  EXPECT_EQ(bytesOf(product.Root()), before);
  edited[edited.size() - 2] ^= 1;
  support::WriteFile(lastConf, edited);

  // Its record says it was taken with a manifest: one deleted, and the
  // size made up, leaves a backup nothing vouches for.
  const std::string manifest = last + "/updates/backup-manifest";
  const std::string padding(fsys::file_size(manifest), 'x');
  fsys::remove(manifest);
  support::WriteFile(last + "/updates/padding", padding);
  EXPECT_EQ(product.Run({"--revert"}),
            refused("Reverting to the last backup state " + last + " \n",
                    "cannot revert: the backup '" + last +
                        "' was taken with a manifest, which is gone: it cannot be verified" + kept));

  // A folder of the store that config.yaml names but another installation
  // took is not restored.
  const std::string theirs = store() + "/store-server-5.1.0-1000";
  ASSERT_FALSE(fs::CopyDirectory(older, theirs));
  YAML::Node config = YAML::LoadFile(theirs + "/updates/config.yaml");
  config["uuid"] = "1d4b7c2e-0000-4000-8000-000000000000";
  support::WriteFile(theirs + "/updates/config.yaml", YAML::Dump(config) + "\n", 0600);
  YAML::Node mine = YAML::LoadFile(product.ConfigPath());
  mine["product"]["last.backup"] = theirs;
  mine["product"]["last.backup.size"] = fs::DirSizeOrExit(theirs);
  support::WriteFile(product.ConfigPath(), YAML::Dump(mine) + "\n", 0600);
  EXPECT_EQ(product.Run({"--revert"}),
            refused("Reverting to the last backup state " + theirs + " \n",
                    "cannot revert: '" + theirs +
                        "' is not one of this installation's backups; 'update --status' lists them."));
  EXPECT_EQ(bytesOf(product.Root()), before);
}

// What a dry run must leave as it was: the product's files, config.yaml but
// the renewed tokens, and the tool's home but for the work folder.
struct Untouched {
  std::map<std::string, std::string> Files;
  std::string Config;
  std::vector<std::string> Backups;
};

// A run renews the login and stores new tokens, so the files cannot be compared as text. The file
// is loaded and dumped again, which means that its layout and comments do not count, only its keys
// and values.
std::string configWithoutTokens(const std::string& file) {
  YAML::Node root = YAML::LoadFile(file);
  // The loop variable is a copy, but a YAML node refers to the tree it came from, so the removals
  // take effect in root.
  for (auto repo : root["repositories"]) {
    repo.second.remove("refreshtoken");
    repo.second.remove("accesstoken");
  }
  return YAML::Dump(root);
}

class DryRun : public UpdateRun {
 protected:
  std::vector<std::string> backups() const {
    const std::string store = product.InPlaceHome() + "/backup";
    // The store folder may not exist before a first backup, and that counts as no backups.
    return fsys::exists(store) ? support::NamesIn(store) : std::vector<std::string>{};
  }

  Untouched untouched() const { return {contents(), configWithoutTokens(product.ConfigPath()), backups()}; }

  // The plan's space lines (before the downloads, then with the updates
  // stored), checked for their form and taken out so that the rest
  // compares byte for byte: their figures depend on the size of the build
  // (the tool is a file of the product) and on the disk.
  std::string withoutSpaceLine(std::string text) const {
    for (const std::string prefix : {"Space: ", "Space with the updates stored: "}) {
      const size_t at = text.find("\n" + prefix);
      if (at == std::string::npos) {
        ADD_FAILURE() << "no line " << prefix << " in " << text;
        return text;
      }
      const size_t end = text.find('\n', at + 1);
      const std::string line = text.substr(at + 1, end - at);
      size_t i = prefix.size();
      const auto figure = [&] {
        const size_t digits = i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        const bool whole = i > digits && i + 1 < line.size() && line[i] == '.' &&
                           std::isdigit(static_cast<unsigned char>(line[i + 1]));
        i += 2;
        return whole;
      };
      const auto then = [&](const std::string& words) {
        const bool same = line.compare(i, words.size(), words) == 0;
        i += words.size();
        return same;
      };
      EXPECT_TRUE(figure() && then(" MB needed in '" + product.InPlaceHome() + "', ") && figure() &&
                  then(" MB free.\n") && i == line.size())
          << line;
      text = text.substr(0, at + 1) + text.substr(end + 1);
    }
    return text;
  }

  // The same for the document's space member.
  nlohmann::json withoutSpace(nlohmann::json plan) const {
    for (const char* key : {"space", "space-stored"}) {
      const nlohmann::json& space = plan[key];
      EXPECT_TRUE(space["needed"].is_number_integer() && space["available"].is_number_integer()) << key << space;
      EXPECT_EQ(space["folder"], product.InPlaceHome()) << key;
      plan.erase(key);
    }
    return plan;
  }

  // Fits only tests in which no real run came before: it expects no summary request since the
  // start of the test and neither an update log, a summary folder, a journal nor a conflicts
  // record.
  void expectUntouched(const Untouched& before) const {
    EXPECT_EQ(contents(), before.Files);
    EXPECT_EQ(configWithoutTokens(product.ConfigPath()), before.Config);
    EXPECT_EQ(backups(), before.Backups);
    // The check makes the update-log folder, as in every run; no log is in
    // it.
    if (fsys::exists(path("updates/tev"))) {
      EXPECT_EQ(support::NamesIn(path("updates/tev")), std::vector<std::string>{});
    }
    EXPECT_FALSE(fsys::exists(path("updates/summary")));
    EXPECT_FALSE(fsys::exists(path("updates/run-journal.yaml")));
    EXPECT_FALSE(fsys::exists(workFolder() + "/conflicts.yaml"));
    EXPECT_EQ(summaryBodies(), std::vector<std::string>{});
    expectNoScratch();
  }

  // Standard error of a dry run up to level 30 from a product never
  // updated.
  static std::string planningLines() {
    // Compared with a real run, the backup lines are missing and the output ends at the
    // installation, since nothing is merged or reported.
    return Banner + Checking + "3 update(s) available.\n" + Security +
           "\nDownloading updates... [1/3]\nDownloading updates... [2/3]\nDownloading updates... [3/3]\n"
           "Downloading updates...\nInstalling updates...\n";
  }

  // The requests of a dry run up to level 30: no summary; one for each
  // archive.
  static std::vector<std::string> planningRequests() {
    // The first four are needed for every plan; the three archives are fetched only while the
    // store lacks them. One test relies on this order and takes just the first four.
    return {"POST /token",
            "GET /tevadmin/3.0.0/version/zu-rerev/1.0.0",
            "GET " + CheckPath + "-1/30",
            "GET " + ListPath + "-1/30",
            archivePath("0001"),
            archivePath("0002"),
            archivePath("0003")};
  }
};

TEST_F(DryRun, ThePlanInLinesChangesNothingInTheProduct) {
  const Untouched before = untouched();
  const auto refreshToken = [this] {
    return YAML::LoadFile(product.ConfigPath())["repositories"].begin()->second["refreshtoken"].as<std::string>();
  };
  const std::string refresh = refreshToken();
  const std::string plan =
      "Plan: 3 update(s) on channel stable, level -1 -> 30: 0001 (10), 0002 (20), 0003 (30)\n"
      "  add       /LICENSE.txt\n"
      "  merge     /conf/a.conf\n"
      "  conflict  /conf/b.conf\n"
      "  add       /conf/new.conf\n"
      "  remove    /lib/core-1.0.jar\n"
      "  add       /lib/core-1.1.jar\n"
      "Nothing was changed: this was a dry run.\n";
  Result dry = product.Run({"--dry-run", "--timestamp", "30"});
  dry.Out = withoutSpaceLine(dry.Out);
  EXPECT_EQ(dry, (Result{plan, planningLines(), 0}));
  EXPECT_EQ(requests(), sortedRuns(planningRequests()));
  expectUntouched(before);
  // The renewed login is stored, as in any run.
  EXPECT_NE(refreshToken(), refresh);

  // The updates it fetched stay in the store; --details adds nothing.
  const size_t from = service.service->Requests().size();
  Result again = product.Run({"-n", "-d", "-t", "30"});
  again.Out = withoutSpaceLine(again.Out);
  EXPECT_EQ(again, (Result{plan,
                           Banner + Checking + "3 update(s) available.\n" + Security +
                               "\n3 update(s) already downloaded, 0 more to download\nVerifying downloaded updates...\n"
                               "Installing updates...\n",
                           0}));
  const std::vector<std::string> planning = planningRequests();
  EXPECT_EQ(requests(from), sortedRuns(std::vector<std::string>(planning.begin(), planning.begin() + 4)));
  expectUntouched(before);
}

// A run that cannot fit what it will write ends before it writes anything:
// no backup, no download, no pristine copy. Its line gives the figures a
// dry run of the same product shows; the free space is capped for it, and
// the work folder it would empty first counts as free.
TEST_F(DryRun, ARunThatCannotFitEndsBeforeWritingAnything) {
  // What an earlier run left in the work folder, which the run empties
  // first; the cap makes the figure it adds to the free space show.
  // The product is small beside the tool in it: what the run writes after
  // its backup, which is as much of the leftover as counts, is more than
  // this.
  constexpr int64_t leftover = 100;
  constexpr int64_t cap = (int64_t{12} << 20) / 10 - 50;
  support::WriteFile(workFolder() + "/" + Pattern + "/lib/old.jar", std::string(leftover, 'j'));
  const Untouched before = untouched();
  // Every run makes the home's folders; nothing is written into them.
  const auto homeTree = [this] {
    std::vector<std::string> names = support::TreeOf(product.InPlaceHome());
    for (const char* made : {"runs.lock", "backup", "updates"}) std::erase(names, made);
    return names;
  };
  const std::vector<std::string> home = homeTree();
  support::RunOptions options = product.RunEnv();
  options.Env[fs::FreeSpaceCapVariable] = std::to_string(cap);
  const size_t from = service.service->Requests().size();
  const Result r = support::RunProgram(product.Binary(), {"--timestamp", "30"}, options);
  expectUntouched(before);
  EXPECT_EQ(homeTree(), home);
  // The login, the check and the listing; nothing downloaded.
  const std::vector<std::string> planning = planningRequests();
  EXPECT_EQ(requests(from), sortedRuns(std::vector<std::string>(planning.begin(), planning.begin() + 4)));

  const Result dry = product.Run({"--dry-run", "--json", "--timestamp", "30"});
  ASSERT_EQ(dry.Status, 0) << dry.Err;
  const int64_t needed = nlohmann::json::parse(dry.Out)["space"]["needed"];
  EXPECT_GT(needed, cap + leftover);
  EXPECT_EQ(run::FreeMB(cap), "1.1");
  const std::string line = "not enough free space in '" + product.InPlaceHome() +
                           "' for this update: " + run::NeededMB(needed) + " MB needed, 1.2 MB free.";
  EXPECT_EQ(r,
            (Result{"", Banner + Checking + "3 update(s) available.\n" + Security + "\n" + e2e::KeywordLine(line), 1}));
}

// What an archive unpacks to is known once it is stored: a run that fits
// before its backup but not with the archives in the store ends there, as
// the first check does, before it unpacks anything; the product is as it
// was, the backup is given up and the verified archives stay in the store.
// The dry run shows both figures.
// A stored archive reaches the disk after it took its name: one that a
// power loss cut short or garbled under its name, size and time kept, is
// caught by the next run's check of the store before it is used, and
// fetched again.
TEST_F(DryRun, AStoredArchiveGarbledBehindTheToolsBackIsFetchedAgainBeforeUse) {
  Result first = product.Run({"--dry-run", "--timestamp", "30"});
  ASSERT_EQ(first.Status, 0) << first.Err;
  const std::string stored = product.InPlaceHome() + "/updates/basalt/4.9.0/KAVO-BASALT-UPDATE-4.9.0-0002.zip";
  const std::string whole = support::ReadAll(stored);
  const fsys::file_time_type modified = fsys::last_write_time(stored);
  for (const std::string& garbled :
       {std::string(whole.size(), '\0'),
        whole.substr(0, whole.size() / 2) + std::string(whole.size() - whole.size() / 2, '\0')}) {
    support::WriteFile(stored, garbled);
    fsys::last_write_time(stored, modified);
    const size_t from = service.service->Requests().size();
    Result again = product.Run({"--dry-run", "--timestamp", "30"});
    EXPECT_EQ(again.Err, Banner + Checking + "3 update(s) available.\n" + Security +
                             "\n3 update(s) already downloaded, 0 more to download\nVerifying downloaded updates...\n"
                             "[WARNING] Local modifications are not allowed. Replacing 1 update(s) containing local "
                             "modifications.\nDownloading updates... [1/1]\nDownloading updates...\n"
                             "Installing updates...\n");
    EXPECT_EQ(again.Status, 0);
    EXPECT_EQ(withoutSpaceLine(again.Out), withoutSpaceLine(first.Out));
    const std::vector<std::string> planning = planningRequests();
    std::vector<std::string> asked(planning.begin(), planning.begin() + 4);
    asked.push_back(archivePath("0002"));
    EXPECT_EQ(requests(from), asked);
    EXPECT_EQ(support::ReadAll(stored), whole);
  }
}

TEST_F(DryRun, ARunWhoseStoredUpdatesDoNotFitEndsBeforeInstallingThem) {
  // The figures of the catalog as it is, the second with the archives
  // stored; the store is emptied again.
  const Result dry = product.Run({"--dry-run", "--json", "--timestamp", "30"});
  ASSERT_EQ(dry.Status, 0) << dry.Err;
  const nlohmann::json plan = nlohmann::json::parse(dry.Out);
  const int64_t before = plan["space"]["needed"];
  const int64_t stored = plan["space-stored"]["needed"];
  EXPECT_GT(stored, before);
  fsys::remove_all(product.InPlaceHome() + "/updates/basalt");

  // Then the third update's central directory says one more file of it
  // unpacks to 2 GiB (less one byte): more than the 1.5 GiB the run may
  // take for free, which is more than the store's 1 GiB and the run's needs
  // before the download.
  const std::string name = "KAVO-BASALT-UPDATE-4.9.0-0003.zip";
  const std::string big = "KAVO-BASALT-UPDATE-4.9.0-0003/basalt.home/lib/big.bin";
  ASSERT_EQ(
      updatesvc::WriteZip(
          service.dir / name,
          {{"KAVO-BASALT-UPDATE-4.9.0-0003/basalt.home/conf/new.conf", "new = true\n", 0644}, {big, "", 0644}}, 0),
      std::nullopt);
  claimLargestEntry(service.dir / name, big);
  constexpr int64_t claimed = 0x7fffffff;
  constexpr int64_t cap = int64_t{3} << 29;
  EXPECT_LE(before, cap);

  const Untouched untouchedBefore = untouched();
  const int64_t backupSize = fs::DirSizeOrExit(product.Root());
  support::RunOptions options = product.RunEnv();
  options.Env[fs::FreeSpaceCapVariable] = std::to_string(cap);
  const size_t from = service.service->Requests().size();
  const Result r = support::RunProgram(product.Binary(), {"--timestamp", "30"}, options);
  const std::string shown = "Successfully backed up to : ";
  const size_t at = r.Err.find(shown);
  ASSERT_NE(at, std::string::npos) << r.Err;
  const std::string backup = r.Err.substr(at + shown.size(), r.Err.find('\n', at) - at - shown.size());
  // The backup is taken by then and counts no more; the claimed bytes count
  // twice in the home (unpacked, and brought into the clone) and twice in
  // the product; the work folder holds the distribution's link, whose
  // removal frees nothing.
  const std::string line = "not enough free space in '" + product.InPlaceHome() +
                           "' for this update: " + run::NeededMB(stored - backupSize + 4 * claimed) + " MB needed, " +
                           run::FreeMB(cap) + " MB free.";
  EXPECT_EQ(r, (Result{"",
                       Banner + Checking + "3 update(s) available.\n" + Security + "\n" + backedUp(backup) +
                           "Downloading updates... [1/3]\nDownloading updates... [2/3]\nDownloading updates... [3/3]\n"
                           "Downloading updates...\n" +
                           e2e::KeywordLine(line),
                       1}));
  EXPECT_FALSE(fsys::exists(backup));
  expectUntouched(untouchedBefore);
  EXPECT_EQ(requests(from), sortedRuns(planningRequests()));
  EXPECT_TRUE(fsys::exists(product.InPlaceHome() + "/updates/basalt/4.9.0/" + name));
}

// What a dry run plans is what the run that follows does: the same files
// conflict, and every file the run lists is planned with the same kind of
// change.
TEST_F(DryRun, TheDocumentHoldsThePlanThatTheFollowingRunCarriesOut) {
  const Untouched before = untouched();
  const Result dry = product.Run({"--dry-run", "--json", "--timestamp", "30"});
  EXPECT_EQ(dry.Err, planningLines());
  EXPECT_EQ(dry.Status, 0);
  ASSERT_TRUE(dry.Out.ends_with("}\n")) << dry.Out;
  const nlohmann::json plan = nlohmann::json::parse(dry.Out);
  EXPECT_EQ(withoutSpace(plan),
            nlohmann::json::parse(R"({"schema": 1, "mode": "dry-run", "product": "store-server-5.1.0",
      "channel": "stable", "from": -1, "to": 30, "updates": ["0001", "0002", "0003"],
      "actions": [{"path": "/LICENSE.txt", "action": "add"}, {"path": "/conf/a.conf", "action": "merge"},
                  {"path": "/conf/b.conf", "action": "conflict"}, {"path": "/conf/new.conf", "action": "add"},
                  {"path": "/lib/core-1.0.jar", "action": "remove"}, {"path": "/lib/core-1.1.jar", "action": "add"}]})"));
  expectUntouched(before);

  const Result real = product.Run({"--details", "--timestamp", "30"});
  ASSERT_EQ(real.Status, 0) << real.Err;
  std::map<std::string, std::string> planned;
  std::set<std::string> plannedConflicts;
  for (const auto& action : plan["actions"]) {
    planned[action["path"]] = action["action"];
    if (action["action"] == "conflict") plannedConflicts.insert(action["path"].get<std::string>());
  }
  std::set<std::string> conflicts;
  for (const auto& entry : YAML::LoadFile(workFolder() + "/conflicts.yaml")["patchFile"]) {
    conflicts.insert(entry.first.as<std::string>());
  }
  EXPECT_EQ(plannedConflicts, conflicts);
  // The listing's kinds of change and the actions that carry each.
  const std::map<std::string, std::set<std::string>> kinds = {{"REMOVED", {"remove", "keep"}},
                                                              {"ADDED", {"add", "merge", "conflict", "keep"}},
                                                              {"UPDATED", {"replace", "merge", "conflict", "keep"}}};
  size_t listed = 0;
  std::istringstream lines(real.Err);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(" : ");
    if (colon == std::string::npos || !kinds.contains(line.substr(0, colon))) continue;
    const std::string file = line.substr(colon + 3);
    ++listed;
    ASSERT_TRUE(planned.contains(file)) << file;
    EXPECT_TRUE(kinds.at(line.substr(0, colon)).contains(planned[file])) << file << " " << planned[file];
  }
  EXPECT_EQ(listed, planned.size());
}

// With no updates it says so, as a run does. A newer tool is only named,
// and a channel chosen by the flag is not stored.
TEST_F(DryRun, WithNoUpdatesItSaysSoAsARunDoes) {
  YAML::Node root = YAML::LoadFile(product.ConfigPath());
  root["channel"] = "";
  support::WriteFile(product.ConfigPath(), YAML::Dump(root), 0600);
  // Never fetched: a dry run installs no tool.
  auto& data = service.service->State().Data;
  data.CompatibleToolVersions = {"0.9.0"};
  data.ToolArchive = "tool.zip";
  data.ToolDownloadLink = "https://tools.example.test/update.zip";
  const Untouched before = untouched();
  const std::string err = Banner +
                          "A newer version of the update tool is available; a run without --dry-run installs it.\n" +
                          "Checking updates for store-server-5.1.0 via stable channel...\n\n0 update(s) available.\n";
  EXPECT_EQ(product.Run({"--dry-run", "--timestamp", "5", "-c", "stable"}), (Result{"", err, 0}));
  const Result json = product.Run({"--dry-run", "--json", "--timestamp", "5", "-c", "stable"});
  EXPECT_EQ(json.Err, err);
  EXPECT_EQ(json.Status, 0);
  const nlohmann::json document = nlohmann::json::parse(json.Out);
  // With nothing to apply, nothing is needed.
  EXPECT_EQ(document["space"]["needed"], 0);
  EXPECT_EQ(withoutSpace(document),
            nlohmann::json::parse(R"({"schema": 1, "mode": "dry-run", "product": "store-server-5.1.0",
                "channel": "stable", "from": -1, "to": -1, "updates": [], "actions": []})"));
  expectUntouched(before);
  EXPECT_EQ(YAML::LoadFile(product.ConfigPath())["channel"].as<std::string>(), "");
}

// A dry run refuses where a run would, before any request; with --json the
// document carries the refusal.
TEST_F(DryRun, RefusesWhereARunWouldBeforeAnyRequest) {
  product::FailedFiles record;
  record.PatchFileMap["/conf/b.conf"] = {path("conf/b.conf.old"), path("conf/b.conf.updated"), path("conf/b.conf.diff"),
                                         path("conf/b.conf.final")};
  struct Case {
    const char* Name;
    // A function and not ready-made files, because every case needs its state laid out just before
    // it runs and cleared before the next one.
    std::function<void()> Prepare;
    std::string Message;
    bool Banner;  // the refusals of start-up come before it
    std::vector<std::string> Args = {"--dry-run"};
  };
  // Kept outside the cases and captured by reference, so that the loop can release a lock which
  // one of the cases took.
  int held = -1;
  const Case cases[] = {
      {"conflicts wait for --continue",
       [&] {
         fsys::create_directories(workFolder());
         support::WriteFile(workFolder() + "/conflicts.yaml", product::ConflictsToYaml(record));
       },
       "the last update left the conflicts of '" + path("conf/b.conf") +
           "' unresolved. Resolve them and finish with 'update --continue', or undo the update with 'update "
           "--revert'.",
       true},
      {"a run that did not finish",
       [&] {
         support::WriteFile(path("updates/run-journal.yaml"),
                            "started: 1797236412000\nbackup: /nowhere\nbackup.size: 1\nfrom: -1\nto: 30\nstep: "
                            "merging\n");
       },
       "the update run started 2026-12-14 08:20:12 UTC did not finish: a run without --dry-run finishes it first, "
       "and then a dry run can plan the next updates.",
       true},
      {"another run holds the product",
       [&] {
         held = ::open(path("updates/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         // A failed ASSERT leaves only this function and not the test, so the loop still reaches
         // its clean-up.
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
         ASSERT_EQ(::write(held, "4242\n", 5), 5);
       },
       "another run of the tool is working on this product (process 4242). Try again when it has ended.", false},
      {"another mode", [] {}, "too many flags.", true, {"--dry-run", "--continue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Prepare();
    // Taken after Prepare, since the journal and the lock belong to the state that the refused run
    // must leave alone.
    const Untouched before = untouched();
    std::vector<std::string> args = c.Args;
    const std::string err = (c.Banner ? Banner : "") + e2e::KeywordLine(c.Message);
    EXPECT_EQ(product.Run(args), (Result{"", err, 1}));
    // The same case runs again with --json: standard error and status must be as before, and the
    // document repeats the message without its keyword.
    args.push_back("--json");
    const Result json = product.Run(args);
    EXPECT_EQ(json.Err, err);
    EXPECT_EQ(json.Status, 1);
    EXPECT_EQ(nlohmann::json::parse(json.Out),
              (nlohmann::json{{"schema", 1}, {"mode", "dry-run"}, {"error", c.Message}}));
    EXPECT_EQ(requests(), std::vector<std::string>{});
    // expectUntouched does not fit here, because it would reject the journal or the conflicts that
    // the case itself laid out.
    EXPECT_EQ(contents(), before.Files);
    EXPECT_EQ(configWithoutTokens(product.ConfigPath()), before.Config);
    fsys::remove(workFolder() + "/conflicts.yaml");
    fsys::remove(path("updates/run-journal.yaml"));
    // Closing the descriptor releases the lock. The reset to -1 keeps later rounds from closing a
    // number that may by then belong to another file.
    if (held >= 0) ::close(held);
    held = -1;
  }
}

// --json never waits at a prompt: a login or a channel that needs one
// fails, and the document says why.
TEST_F(DryRun, TheDocumentOfAStepThatWouldNeedAPrompt) {
  const std::string stored = support::ReadAll(product.ConfigPath());
  struct Case {
    const char* Key;  // emptied in config.yaml
    std::string Message;
    std::vector<std::string> Requests;
  };
  const Case cases[] = {
      {"username", "a login is needed and '--json' never asks for one: log in with '--username' and '--password'.", {}},
      {"channel",
       "the product has no channel yet and '--json' never asks for one: give it with '--channel'.",
       {"POST /token", "GET /tevadmin/3.0.0/version/zu-rerev/1.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Key);
    YAML::Node root = YAML::Load(stored);
    root[c.Key] = "";
    support::WriteFile(product.ConfigPath(), YAML::Dump(root), 0600);
    const size_t from = service.service->Requests().size();
    const Result r = product.Run({"--dry-run", "--json"}, "admin@example.com\nstable\n");
    EXPECT_TRUE(r.Err.ends_with(e2e::KeywordLine(c.Message))) << r.Err;
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(nlohmann::json::parse(r.Out), (nlohmann::json{{"schema", 1}, {"mode", "dry-run"}, {"error", c.Message}}));
    EXPECT_EQ(requests(from), sortedRuns(c.Requests));
  }
}

}  // namespace
}  // namespace update_run
