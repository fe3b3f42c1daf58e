/*
 * Checks the one-line JSON text of a run record and the history folder that keeps such records for
 * a product. The first tests stay in memory: records pass through RunRecordText and back through
 * ParseRunRecord, and the path lists are filled past their bounds. The HistoryTest cases write
 * files under a temporary product folder and read them back singly, as the newest or as a whole
 * history. A record's path is derived from its start time, which also orders the runs. Writing and
 * parsing return an error that is false on success, so success is asserted with ASSERT_FALSE.
 */
#include "config/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/paths.h"
#include "support/fs_helpers.h"
#include "support/temp_dir.h"

namespace config {
namespace {

namespace stdfs = std::filesystem;

RunRecord fullRecord() {
  RunRecord record{
      .Started = 1799021196933,
      .Ended = 1799021199000,
      .Result = "conflicts",
      .SystemUser = "root",
      .Account = "admin@example.com",
      .Product = "store-server-5.1.0",
      .Channel = "stable",
      .From = -1,
      .To = 40,
      .Updates = {"0002", "0003"},
      .Backup = "/root/.kavo-updates/backup/store-server-5.1.0-1799021196940",
      .Resolutions = {{.Path = "/conf/b.conf", .How = "accepted", .Time = 1799021300000, .SystemUser = "ops"}},
      .Message = "unable to generate the update summary."};
  AddRecordedAction(record, "/conf/a.conf", "merge");
  AddRecordedAction(record, "/conf/b.conf", "conflict");
  // UTF-8 bytes, a blank and double quotes in one path: the quotes need escaping in JSON, and the
  // name must come back byte for byte.
  AddRecordedAction(record, "/conf/caf\xc3\xa9 \"x\".conf", "add");
  AddRecordedConflict(record, "/conf/b.conf");
  return record;
}

TEST(RunRecordTest, ReadsBackWhatItWrites) {
  // The second record sets two fields only, so whatever the text leaves out or writes empty must
  // read back as the default.
  for (const RunRecord& record : {fullRecord(), RunRecord{.Started = 7, .Result = "interrupted"}}) {
    const std::string text = RunRecordText(record);
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    RunRecord read;
    ASSERT_FALSE(ParseRunRecord(text, read)) << text;
    EXPECT_EQ(read, record);
  }
}

TEST(RunRecordTest, TextThatIsNoRecordIsRefused) {
  // In order: empty text, no JSON, an array instead of an object, no start time, a start time that
  // is a string, and an action whose path is a number.
  for (const char* text : {"", "not json", "[]", R"({"result": "updated"})", R"({"started": "soon", "result": "x"})",
                           R"({"started": 1, "result": "x", "actions": [{"path": 5}]})"}) {
    RunRecord read{.Started = 42};
    EXPECT_TRUE(ParseRunRecord(text, read)) << text;
    // A refused text leaves the output record untouched. The last case shows it best: its start
    // time 1 is valid, yet 42 stays because a later field fails.
    EXPECT_EQ(read.Started, 42) << text;
  }
}

// A run that touches more paths than a record keeps: the first ones stay,
// the rest are counted, and every action is counted.
TEST(RunRecordTest, APlanPastTheBoundsKeepsItsFirstPathsAndCountsTheRest) {
  RunRecord many;
  for (size_t i = 0; i < maxRecordedActions + 10; ++i) {
    AddRecordedAction(many, "/lib/" + std::to_string(i) + ".jar", i % 2 == 0 ? "add" : "remove");
  }
  EXPECT_EQ(many.Actions.size(), maxRecordedActions);
  EXPECT_EQ(many.ActionsOmitted, 10u);
  // Even indexes add and odd ones remove, so the ten extra calls bring five more to each count
  // although their paths are dropped.
  EXPECT_EQ(many.ActionCounts, (std::map<std::string, size_t>{{"add", maxRecordedActions / 2 + 5},
                                                              {"remove", maxRecordedActions / 2 + 5}}));
  EXPECT_EQ(many.Actions.back().Path, "/lib/" + std::to_string(maxRecordedActions - 1) + ".jar");

  // Long names reach the byte bound first; what is past it is counted even
  // when a shorter name would still fit.
  RunRecord longNames;
  const std::string name(4000, 'n');
  size_t added = 0;
  // Ends with the first path that no longer fits, so added counts the stored paths plus that one.
  while (longNames.ActionsOmitted == 0) {
    AddRecordedAction(longNames, "/" + name + std::to_string(added++), "merge");
  }
  // Six bytes might still fit, but once one path is omitted the later ones are too, so the stored
  // list is an unbroken start of the plan.
  AddRecordedAction(longNames, "/short", "merge");
  EXPECT_LT(longNames.Actions.size(), maxRecordedActions);
  EXPECT_EQ(longNames.ActionsOmitted, 2u);
  EXPECT_LE(longNames.ActionBytes, maxRecordedActionBytes);
  EXPECT_LT(RunRecordText(longNames).size(), maxRecordedActionBytes + 4096);
  EXPECT_EQ(longNames.ActionCounts.at("merge"), added + 1);

  // The conflicts have bounds of their own: with every path of the plan in
  // conflict, the record stays far below what a record file may hold.
  size_t conflicts = 0;
  while (longNames.ConflictsOmitted == 0) AddRecordedConflict(longNames, "/" + name + std::to_string(conflicts++));
  AddRecordedConflict(longNames, "/short");
  // The last conflict of the loop was omitted, hence one less than the calls made.
  EXPECT_EQ(longNames.Conflicts.size(), conflicts - 1);
  EXPECT_EQ(longNames.ConflictsOmitted, 2u);
  EXPECT_LE(longNames.ConflictBytes, maxRecordedActionBytes);
  EXPECT_LT(RunRecordText(longNames).size(), 2 * maxRecordedActionBytes + 8192);
  RunRecord read;
  ASSERT_FALSE(ParseRunRecord(RunRecordText(longNames), read));
  EXPECT_EQ(read, longNames);
}

class HistoryTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of declaration: product needs dir, and folder needs
  // product.
  support::TempDir dir;
  std::string product = dir.Path();
  std::string folder = HistoryFolder(product);
};

// Written the hundred and first, the oldest goes; what is not a record
// stays, and the records are read newest first.
TEST_F(HistoryTest, KeepsTheLastHundredRuns) {
  stdfs::create_directories(folder);
  // Written directly, not through WriteRunRecord, so the folder is exactly full before the one
  // write under test. This relies on historyRuns being below 500, the start time of the newest
  // run.
  for (int64_t started = 1; started <= static_cast<int64_t>(historyRuns); ++started) {
    support::WriteFile(RunRecordPath(product, started), RunRecordText({.Started = started, .Result = "updated"}));
  }
  support::WriteFile(folder + "/notes.txt", "mine\n");
  ASSERT_FALSE(WriteRunRecord(product, {.Started = 500, .Result = "failed"}));
  EXPECT_FALSE(stdfs::exists(RunRecordPath(product, 1)));
  EXPECT_TRUE(stdfs::exists(RunRecordPath(product, 2)));
  EXPECT_TRUE(stdfs::exists(folder + "/notes.txt"));

  const History history = ReadHistory(product);
  ASSERT_EQ(history.Runs.size(), historyRuns);
  EXPECT_EQ(history.Runs.front().Started, 500);
  EXPECT_EQ(history.Runs.front().Result, "failed");
  EXPECT_EQ(history.Runs[1].Started, static_cast<int64_t>(historyRuns));
  EXPECT_EQ(history.Runs.back().Started, 2);
  EXPECT_TRUE(history.Unreadable.empty());
  EXPECT_EQ(ReadNewestRunRecord(product)->Started, 500);

  // Replacing a record keeps the count.
  ASSERT_FALSE(WriteRunRecord(product, {.Started = 500, .Result = "updated"}));
  // The same start time gives the same path, so the file is overwritten and no older run is pushed
  // out.
  EXPECT_EQ(ReadHistory(product).Runs.size(), historyRuns);
  EXPECT_EQ(ReadRunRecord(product, 500)->Result, "updated");
}

TEST_F(HistoryTest, ARecordThatCannotBeReadIsListedApart) {
  EXPECT_TRUE(ReadHistory(product).Runs.empty());
  // With no run written yet, the history is empty and there is no newest record.
  EXPECT_FALSE(ReadNewestRunRecord(product));
  ASSERT_FALSE(WriteRunRecord(product, {.Started = 10, .Result = "updated"}));
  // Three ways to be unreadable: JSON cut short, a folder in place of the file, and a file one
  // byte over the size limit.
  support::WriteFile(RunRecordPath(product, 20), "{\"started\": 20, \"result\":");
  stdfs::create_directories(RunRecordPath(product, 30));
  support::WriteFile(RunRecordPath(product, 40), std::string(maxRecordFileSize + 1, ' '));

  const History history = ReadHistory(product);
  ASSERT_EQ(history.Runs.size(), 1u);
  EXPECT_EQ(history.Runs[0].Started, 10);
  ASSERT_EQ(history.Unreadable.size(), 3u);
  EXPECT_EQ(history.Unreadable[0].Path, RunRecordPath(product, 40));
  EXPECT_EQ(history.Unreadable[1].Path, RunRecordPath(product, 30));
  EXPECT_EQ(history.Unreadable[2].Path, RunRecordPath(product, 20));
  for (const UnreadableRecord& unreadable : history.Unreadable) EXPECT_FALSE(unreadable.Problem.empty());
  // The newest record, 40, is unreadable, and the search does not fall back to the readable run
  // 10.
  EXPECT_FALSE(ReadNewestRunRecord(product));
}

// Where the folder cannot be made, the failure comes back.
TEST_F(HistoryTest, AFolderThatCannotBeMadeIsAFailure) {
  support::WriteFile(ProductUpdatesFolder(product), "a file where the folder goes\n");
  EXPECT_TRUE(WriteRunRecord(product, {.Started = 1, .Result = "updated"}));
}

}  // namespace
}  // namespace config
