/*
 * Checks how a run's update log is written, decoded and found again by its level. Shared run cases
 * are turned into a response and a summary, the log is generated in a child process, and the file
 * left behind is compared both as a decoded record and as exact text. Code that prints or ends the
 * process goes through RunInChild, so its texts and exit status can be compared as one Result. The
 * date is settled only at run time, so it is checked against the clock and then copied into the
 * expected values.
 */
#include "updates/update_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "console/log.h"
#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace updates {

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the record's own
// namespace and outside the unnamed one below.
void PrintTo(const UpdateLog& log, std::ostream* os) {
  *os << "{" << log.Username << ", " << log.Date << ", " << log.ProductName << ", " << log.ProductVersion << ", "
      << log.PlatformName << ", " << log.PlatformVersion << ", [";
  for (const auto& number : log.InstalledUpdates) *os << number << ";";
  *os << "], " << log.StartTimestamp << ", " << log.EndTimestamp << ", " << log.Channel << "}";
}

namespace {

using support::ModeOf;
using support::NamesIn;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;
namespace stdfs = std::filesystem;

// Sets TZ for the test's lifetime and puts the old value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment. An unset TZ leaves saved_ empty, which differs from a TZ set to
    // an empty text.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the variable or removes it again, then calls tzset so that the C library drops the
  // test's zone too. Nested scopes must end in reverse order, as locals and members do.
  ~ZoneScope() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the old zone a second time, possibly while another scope is still active.
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The level is stored as the update's Timestamp. The last update's level names the log, so a run
// ending at level 30 writes "30_update".
UpdateInfo update(const char* number, int64_t level) {
  UpdateInfo u;
  u.UpdateNo = number;
  u.Timestamp = level;
  u.MD5 = "d41d8cd98f00b204e9800998ecf8427e";
  u.Filename = std::string("KAVO-BASALT-UPDATE-4.2-") + number + ".zip";
  u.DownloadURL = "https://downloads.example.test/" + u.Filename;
  return u;
}

// A run as GenerateUpdateLog is given it, and the log it must leave.
struct RunCase {
  const char* Name;
  std::vector<UpdateInfo> Updates;
  const char* Username;
  const char* ProductName;
  const char* ProductVersion;
  const char* PlatformName;
  const char* PlatformVersion;
  const char* Channel;
  const char* FileName;
  // The file, with the date standing at "<date>".
  const char* Text;
};

// The texts pin down the quoting: 0123, 4.2, 1e3 and yes could be read back as numbers or a
// boolean, and "Store: Server" as a mapping, so they need quotes. 5.1.0 has two dots, is no number
// and stays plain.
const RunCase runCases[] = {
    {"three updates with numbers that look octal",
     {update("0123", 10), update("0124", 20), update("0125", 30)},
     "jane@example.com",
     "store-server",
     "5.1.0",
     "basalt",
     "4.2",
     "full",
     "30_update",
     "username: jane@example.com\n"
     "updated-time: \"<date>\"\n"
     "product-name: store-server\n"
     "product-version: 5.1.0\n"
     "platform-name: basalt\n"
     "platform-version: \"4.2\"\n"
     "installed-updates:\n"
     "  - \"0123\"\n"
     "  - \"0124\"\n"
     "  - \"0125\"\n"
     "start-timestamp: 10\n"
     "end-timestamp: 30\n"
     "channel: full\n"},
    {"one update at a negative level, empty and tricky texts",
     {update("1e3", -5)},
     "",
     "Store: Server",
     "1.0",
     "",
     "yes",
     "",
     "-5_update",
     "username: \"\"\n"
     "updated-time: \"<date>\"\n"
     "product-name: \"Store: Server\"\n"
     "product-version: \"1.0\"\n"
     "platform-name: \"\"\n"
     "platform-version: \"yes\"\n"
     "installed-updates:\n"
     "  - \"1e3\"\n"
     "start-timestamp: -5\n"
     "end-timestamp: -5\n"
     "channel: \"\"\n"},
};

class UpdateLogTest : public testing::Test {
 protected:
  // The body runs after all members are initialised, so logDir is already set although it is
  // declared further down.
  UpdateLogTest() { stdfs::create_directories(logDir); }

  // Writes the case's log in a child with the verbose log on.
  Result generate(const RunCase& c, const std::string& dir) const {
    UpdateResponse resp;
    resp.UpdatesList = c.Updates;
    // The map is keyed by update number, so a repeated number would keep only its last update
    // while the list keeps both.
    for (const auto& u : c.Updates) resp.UpdatesMap[u.UpdateNo] = u;
    resp.PlatformName = c.PlatformName;
    resp.PlatformVersion = c.PlatformVersion;
    // This value has no place in the expected text, so the exact comparison would fail if it
    // reached the log.
    resp.JWT = "header.payload.signature";
    UpdateSummary summary;
    summary.UpdatesMap = resp.UpdatesMap;
    summary.ProductName = c.ProductName;
    summary.ProductVersion = c.ProductVersion;
    // Calling back() on an empty list is undefined, so a run without updates gets 0.
    summary.LatestTimestamp = c.Updates.empty() ? 0 : c.Updates.back().Timestamp;
    summary.Channel = c.Channel;
    // Verbose mode is switched on inside the child, so the setting does not carry over to later
    // tests in this process.
    return RunInChild([&] {
      console::EnableVerboseMode();
      GenerateUpdateLog(resp, summary, dir, c.Username);
    });
  }

  // The values follow the field order of UpdateLog. The case needs at least one update, since
  // front() and back() give the start and end levels: 10 and 30 for the first case.
  static UpdateLog expectedLog(const RunCase& c, const std::string& date) {
    UpdateLog want{c.Username,
                   date,
                   c.ProductName,
                   c.ProductVersion,
                   c.PlatformName,
                   c.PlatformVersion,
                   {},
                   c.Updates.front().Timestamp,
                   c.Updates.back().Timestamp,
                   c.Channel};
    for (const auto& u : c.Updates) want.InstalledUpdates.push_back(u.UpdateNo);
    return want;
  }

  // A fixed zone with an offset, so the date carries one.
  ZoneScope zone{"IST-5:30"};
  TempDir tmp;
  // Built from tmp, so it must stay declared after it.
  const std::string logDir = tmp / "product/updates/tev";
};

// The date is the only value the test cannot know beforehand: it must be the
// local time of some second during the run.
void expectWrittenDuring(const std::string& date, std::time_t before, std::time_t after) {
  // Both ends are included: with before at 100 and after at 102, three texts are tried. One second
  // is enough to match, however long the child took.
  for (std::time_t t = before; t <= after; ++t) {
    if (date == FormatRFC3339Local(t)) return;
  }
  ADD_FAILURE() << date << " is not a time between " << FormatRFC3339Local(before) << " and "
                << FormatRFC3339Local(after);
}

TEST_F(UpdateLogTest, WritesTheRunsLogThatReadsBackUnchanged) {
  for (const auto& c : runCases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own folder, such as "tev-30_update", so the listing below shows just what
    // that run left, including any leftover temporary file.
    const std::string dir = tmp / "tev-" + c.FileName;
    stdfs::create_directories(dir);
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(generate(c, dir), (Result{"", "Generating the update log...\n", 0}));
    const std::time_t after = std::time(nullptr);

    ASSERT_EQ(NamesIn(dir), std::vector<std::string>{c.FileName});
    const std::string path = dir + "/" + c.FileName;
    EXPECT_EQ(ModeOf(path), 0644u);
    const std::string text = ReadAll(path);
    UpdateLog got;
    ASSERT_EQ(DecodeUpdateLog(text, got), std::nullopt) << text;
    expectWrittenDuring(got.Date, before, after);
    // The date is taken from the record itself, so this line cannot fail on it; the check above is
    // the one that covers it.
    EXPECT_EQ(got, expectedLog(c, got.Date));

    std::string want = c.Text;
    // 6 is the length of "<date>"; the quotes around it in the expected text stay.
    want.replace(want.find("<date>"), 6, got.Date);
    EXPECT_EQ(text, want);
  }
}

TEST_F(UpdateLogTest, ARunEndingAtAnExistingLevelReplacesThatLog) {
  const RunCase& c = runCases[0];
  // The old log differs in both content and mode, so the checks show that the new one takes over
  // neither. 10 is the run's start level, and the log of that name must survive because only the
  // end level picks the file.
  WriteFile(logDir + "/30_update", "channel: old\n", 0600);
  WriteFile(logDir + "/10_update", "channel: older\n", 0600);
  EXPECT_EQ(generate(c, logDir), (Result{"", "Generating the update log...\n", 0}));
  EXPECT_EQ(NamesIn(logDir), (std::vector<std::string>{"10_update", "30_update"}));
  EXPECT_EQ(ModeOf(logDir + "/30_update"), 0644u);
  UpdateLog got;
  ASSERT_EQ(DecodeUpdateLog(ReadAll(logDir + "/30_update"), got), std::nullopt);
  EXPECT_EQ(got, expectedLog(c, got.Date));
  EXPECT_EQ(ReadAll(logDir + "/10_update"), "channel: older\n");
}

TEST_F(UpdateLogTest, ARunWithoutUpdatesWritesNoLog) {
  // The file name and text are left empty because no log is expected; the run still prints its
  // line and exits with 0.
  const RunCase empty{"no updates", {}, "jane", "store-server", "5.1.0", "basalt", "4.2", "full", "", ""};
  EXPECT_EQ(generate(empty, logDir), (Result{"", "Generating the update log...\n", 0}));
  EXPECT_EQ(NamesIn(logDir), std::vector<std::string>{});
}

TEST_F(UpdateLogTest, AFolderThatCannotHoldTheLogEndsTheRun) {
  const std::string file = tmp / "file";
  WriteFile(file, "not a folder");
  struct Case {
    std::string Dir;
    int Errnum;
  };
  // A regular file used as a folder gives ENOTDIR and a missing path gives ENOENT. Each must end
  // the child with status 1, with the error naming the hidden temporary file that is created
  // first, next to the final log.
  const Case cases[] = {{file, ENOTDIR}, {tmp / "missing", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Dir);
    UpdateResponse resp;
    resp.UpdatesList = {update("0123", 30)};
    // The summary is empty, yet the expected name is "30_update", so the level comes from the
    // update list. Verbose mode is off here, hence no progress line in the result.
    const Result r = RunInChild([&] { GenerateUpdateLog(resp, {}, c.Dir, "jane"); });
    EXPECT_EQ(
        r, (Result{"",
                   support::CannotCreateFile(c.Dir + "/30_update",
                                             "create " + c.Dir + "/.30_update.tmp-XXXXXX: " + std::strerror(c.Errnum)),
                   1}));
  }
  EXPECT_EQ(ReadAll(file), "not a folder");
  EXPECT_FALSE(stdfs::exists(tmp / "missing"));
}

struct DecodeCase {
  const char* Name;
  const char* Content;
  UpdateLog Want;
};

TEST(DecodeUpdateLogTest, ReadsWhatTheRecordNamesAndIgnoresTheRest) {
  // Plain scalars must be kept as written: 0123 keeps its leading zero and 5.1 stays a text.
  // Missing keys and nulls give empty texts, an empty list or 0.
  const DecodeCase cases[] = {
      {"hand-written, plain scalars and unknown keys",
       "username: jane\n"
       "updated-time: 2019-01-18T10:22:33+05:30\n"
       "product-version: 5.1\n"
       "installed-updates: [0123, 7]\n"
       "start-timestamp: 10\n"
       "end-timestamp: -20\n"
       "extra: {nested: [1, 2]}\n"
       "channel: full\n",
       {"jane", "2019-01-18T10:22:33+05:30", "", "5.1", "", "", {"0123", "7"}, 10, -20, "full"}},
      {"empty content", "", {}},
      {"null values", "username: ~\ninstalled-updates:\nstart-timestamp: null\nchannel:\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UpdateLog got;
    // A stale value shows that decoding replaces the whole record: empty content must clear the
    // channel, not leave it alone.
    got.Channel = "overwritten";
    EXPECT_EQ(DecodeUpdateLog(c.Content, got), std::nullopt);
    EXPECT_EQ(got, c.Want);
  }
}

struct BrokenCase {
  const char* Name;
  const char* Content;
  const char* Error;
};

TEST(DecodeUpdateLogTest, TextOfTheWrongShapeIsAnErrorAndLeavesTheRecord) {
  // Positions count from 1. In "end-timestamp: soon" the key, colon and space take 15 characters,
  // so the bad value is at column 16.
  const BrokenCase cases[] = {
      {"not YAML", "channel: [unclosed\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {"a list", "- 30_update\n", "yaml-cpp: error at line 1, column 1: bad conversion: expected a mapping"},
      {"a text", "just text\n", "yaml-cpp: error at line 1, column 1: bad conversion: expected a mapping"},
      {"level not a number", "end-timestamp: soon\n", "yaml-cpp: error at line 1, column 16: bad conversion"},
      {"updates not a list", "installed-updates: 0123\n",
       "yaml-cpp: error at line 1, column 20: bad conversion: expected a list of texts"},
      {"channel a mapping", "channel: {name: full}\n",
       "yaml-cpp: error at line 1, column 10: bad conversion: expected a text"},
  };
  UpdateLog before;
  before.Channel = "kept";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a fresh copy, so a record changed halfway by a failed decode would
    // show up in the comparison below.
    UpdateLog got = before;
    EXPECT_EQ(support::TextOf(DecodeUpdateLog(c.Content, got)), c.Error);
    EXPECT_EQ(got, before);
  }
}

TEST(LevelOfLogNameTest, ReadsTheNameWithoutOneUpdateEnding) {
  struct Case {
    const char* Name;
    int64_t Level;
  };
  // One "_update" is cut off and the rest must be a complete decimal int64, otherwise the level is
  // 0. "7_update_update" leaves "7_update" and gives 0, as does 9223372036854775808, one above the
  // largest value. Leading blanks and plus signs, which strtoll would accept, are refused.
  // INT64_MIN is used because its digits do not fit a signed literal before the minus applies.
  const Case cases[] = {
      {"30_update", 30},
      {"120", 120},
      {"-5_update", -5},
      {"9223372036854775807_update", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808_update", 0},
      {"7_update_update", 0},
      {"_update", 0},
      {"", 0},
      {"notes.txt", 0},
      {"30_update.bak", 0},
      {".30_update.tmp-a1B2c3", 0},
      {" 30", 0},
      {"+30", 0},
      {"0x1e", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelOfLogName(c.Name), c.Level) << '"' << c.Name << '"';
}

class ExtractProductInfoTest : public testing::Test {
 protected:
  TempDir tmp;
  const std::string product = tmp / "product";
  const std::string logDir = product + "/updates/tev";
};

TEST_F(ExtractProductInfoTest, GivesTheLargestLevelAmongTheNames) {
  struct Case {
    const char* Name;
    bool FolderExists;
    // Names ending in "/" are folders.
    std::vector<std::string> Entries;
    int64_t Level;
  };
  // -1 stands for a folder without entries, but it is no lower bound: "-5_update" alone must give
  // -5, so a maximum that starts at -1 would be wrong. A name that is no number counts as 0 and
  // therefore beats -5.
  const Case cases[] = {
      {.Name = "numeric order, not text order",
       .FolderExists = true,
       .Entries = {"99_update", "100_update"},
       .Level = 100},
      {.Name = "a bare number counts", .FolderExists = true, .Entries = {"30_update", "120"}, .Level = 120},
      {.Name = "a negative level", .FolderExists = true, .Entries = {"-5_update"}, .Level = -5},
      {.Name = "folders count too", .FolderExists = true, .Entries = {"200/", "150_update"}, .Level = 200},
      {.Name = "only a name that is no number", .FolderExists = true, .Entries = {"notes.txt"}, .Level = 0},
      {.Name = "a name that is no number outranks a negative level",
       .FolderExists = true,
       .Entries = {"-5_update", "notes.txt"},
       .Level = 0},
      {.Name = "empty folder", .FolderExists = true, .Entries = {}, .Level = -1},
      {.Name = "missing folder", .FolderExists = false, .Entries = {}, .Level = -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Names left from an earlier case would raise the maximum; "100_update" from the first case
    // would hide the 30 and -5 of later ones.
    stdfs::remove_all(product);
    if (c.FolderExists) stdfs::create_directories(logDir);
    for (const auto& entry : c.Entries) {
      if (entry.ends_with('/')) {
        stdfs::create_directories(logDir + "/" + entry);
      } else {
        WriteFile(logDir + "/" + entry, "channel: full\n");
      }
    }
    EXPECT_EQ(ExtractProductInfo(product), c.Level);
    // Holds for the missing folder as well, so the call must create it while still reporting -1.
    EXPECT_TRUE(stdfs::is_directory(logDir));
  }
}

TEST_F(ExtractProductInfoTest, ALogFolderThatCannotBeListedEndsTheRun) {
  // A regular file at this path exists but cannot be opened as a folder, which must end the child
  // with status 1 and not count as an empty folder.
  WriteFile(logDir, "a file where the folder belongs");
  EXPECT_EQ(RunInChild([this] { ExtractProductInfo(product); }),
            (Result{"", support::CannotReadFolder("open " + logDir + ": Not a directory"), 1}));
}

TEST(FormatRFC3339LocalTest, WritesLocalTimeWithTheOffsetOfThatInstant) {
  struct Case {
    const char* Zone;
    std::time_t When;
    const char* Text;
  };
  // A zero offset is written as "Z". 1546304400 is 01:00 UTC on 1 January 2019, so 03:30 behind
  // UTC falls in the previous year. The two CET rows share one zone but differ in offset, as the
  // second instant lies in summer time.
  const Case cases[] = {
      {"UTC0", 1547786553, "2019-01-18T04:42:33Z"},
      {"IST-5:30", 1547786553, "2019-01-18T10:12:33+05:30"},
      {"NST3:30", 1546304400, "2018-12-31T21:30:00-03:30"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1547786553, "2019-01-18T05:42:33+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1561939200, "2019-07-01T02:00:00+02:00"},
  };
  for (const auto& c : cases) {
    // The scope ends with each pass, so the earlier TZ is back before the next zone is set.
    ZoneScope zone(c.Zone);
    EXPECT_EQ(FormatRFC3339Local(c.When), c.Text) << c.Zone;
  }
}

}  // namespace
}  // namespace updates
