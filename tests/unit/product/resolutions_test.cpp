// Recorded resolutions through the merge's plan: a conflict resolved once,
// recorded as --continue records it, then met again by a later merge.
#include "product/resolutions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "product/merge.h"
#include "product/text_merge.h"
#include "support/fs_helpers.h"
#include "support/temp_dir.h"

namespace product {
namespace resolutions_test {

using support::TempDir;
using support::WriteFile;

// Ten lines, each a different letter, so a change to b and one to i stay far enough apart to form
// two regions.
const std::string Lines = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n";

// The three versions of one file for a merge.
struct Versions {
  std::string Previous;
  std::string New;
  std::string Mine;
};

// Replaces the first occurrence. The text must contain from: otherwise find gives npos and replace
// throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The plan of one text file of the three versions, against the store.
PlannedFile planOf(const TempDir& dir, const std::string& path, const Versions& v, const ReplayOptions& replay) {
  // The three versions lie in sibling trees under the same relative path, which is how the plan
  // pairs them.
  const std::string root = dir.Path();
  WriteFile(root + "/previous" + path, v.Previous);
  WriteFile(root + "/pristine" + path, v.New);
  WriteFile(root + "/product" + path, v.Mine);
  // The file has no other use than to make the scratch folder exist.
  WriteFile(root + "/scratch/.keep", "");
  const MergePlan plan =
      PlanMerge(root + "/previous", root + "/pristine", root + "/product", root + "/scratch", replay);
  EXPECT_EQ(plan.Files.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty plan must be caught here before front() is
  // called on it.
  return plan.Files.empty() ? PlannedFile{} : plan.Files.front();
}

// Records how the conflict of the three versions was resolved, as
// --continue does.
void record(const std::string& store, const std::string& path, const Versions& v, const std::string& resolved) {
  // The merge takes the administrator's text first and the previous version second, unlike the
  // order of the fields in Versions.
  const TextMerge merge = MergeText(v.Mine, v.Previous, v.New, "old", "new");
  // A failed ASSERT leaves this helper but not the test that called it; the caller then goes on
  // with nothing recorded.
  ASSERT_TRUE(merge.Conflict);
  const std::optional<MarkedText> marked = ParseMarked(merge.Marked);
  ASSERT_TRUE(marked);
  std::vector<RecordedResolution> records = ResolutionsOf(path, *marked, resolved);
  ASSERT_FALSE(records.empty());
  // Both times are set to one fixed moment in milliseconds, so that the case about expiry can
  // count from it instead of from the clock.
  for (RecordedResolution& r : records) r.Used = r.Recorded = 1'799'000'000'000;
  ASSERT_EQ(StoreResolutions(store, records), std::nullopt);
}

// Each case records one resolution, may then change the store, and plans a merge against it. A
// region is replayed when the path and the texts of its sides are those recorded; another value on
// the administrator's side leaves the conflict open.
TEST(Resolutions, AConflictMetAgainIsResolvedAsBeforeOnlyWhereBothSidesAreTheSame) {
  // The administrator and the update change line b; resolved as "b = both".
  const Versions first{Lines, replaced(Lines, "b\n", "b (new)\n"), replaced(Lines, "b\n", "b (mine)\n")};
  const std::string resolution = replaced(Lines, "b\n", "b = both\n");
  // Both change b and i the same way again, i on top.
  Versions twoRegions = first;
  twoRegions.New = replaced(twoRegions.New, "i\n", "i (new)\n");
  twoRegions.Mine = replaced(twoRegions.Mine, "i\n", "i (mine)\n");
  // What is left when one of two regions is known: line b already holds the recorded text, and
  // line i keeps its markers. The file as a whole is still a conflict, with no final text.
  const std::string stillMarked =
      "a\nb = both\nc\nd\ne\nf\ng\nh\n<<<<<<< yours\ni (mine)\n||||||| previous\ni\n=======\ni (new)\n>>>>>>> "
      "update\nj\n";
  // The defaults describe one conflict that nothing resolved, so a case names just what differs
  // from that.
  struct Case {
    std::string Name;
    std::string Path;
    Versions First;
    std::string Resolved;  // what --continue recorded
    Versions Again;
    // Runs after the resolution is recorded and before the merge is planned; it gets the store and
    // the root of the product tree.
    std::function<void(const std::string& store, const std::string& product)> Between = nullptr;
    bool Finish = false;
    MergeAction Action = MergeAction::Conflict;
    size_t Regions = 1;
    size_t Replayed = 0;
    // Set when the replay settles the whole file. It is compared in each case, so leaving it out
    // asserts that there is no final text.
    std::optional<std::string> Final = std::nullopt;
    // Compared only where a case sets it; leaving it out asserts nothing, unlike Final.
    std::optional<std::string> Marked = std::nullopt;
    // In the YAML case the recorded text leaves a list open. The replayed file fails the syntax
    // check, so the conflict stays, nothing counts as replayed, and the reason is kept here.
    std::string Refused = "";
  };
  const std::vector<Case> cases = {
      {.Name = "the same conflict",
       .Path = "/conf/a.conf",
       .First = first,
       .Resolved = resolution,
       .Again = first,
       .Action = MergeAction::Replay,
       .Replayed = 1,
       .Final = resolution,
       .Marked = resolution},
      {.Name = "put in place at once",
       .Path = "/conf/a.conf",
       .First = first,
       .Resolved = resolution,
       .Again = first,
       .Finish = true,
       .Action = MergeAction::Replay,
       .Replayed = 1,
       .Final = resolution,
       .Marked = resolution},
      {.Name = "another value of the administrator's",
       .Path = "/conf/a.conf",
       .First = first,
       .Resolved = resolution,
       .Again = {first.Previous, first.New, replaced(Lines, "b\n", "b (mine, again)\n")}},
      {.Name = "another file forgotten",
       .Path = "/conf/a.conf",
       .First = first,
       .Resolved = resolution,
       .Again = first,
       .Between =
           [](const std::string& store, const std::string& product) {
             // The return value is the number of records dropped: none for another file's path,
             // and one in the case after this for the file's own.
             EXPECT_EQ(ForgetResolutions(store, product + "/conf/other.conf"), 0u);
           },
       .Action = MergeAction::Replay,
       .Replayed = 1,
       .Final = resolution},
      {.Name = "forgotten",
       .Path = "/conf/a.conf",
       .First = first,
       .Resolved = resolution,
       .Again = first,
       .Between =
           [](const std::string& store, const std::string& product) {
             EXPECT_EQ(ForgetResolutions(store, product + "/conf/a.conf"), 1u);
           }},
      {.Name = "unused for more than a year",
       .Path = "/conf/a.conf",
       .First = first,
       .Resolved = resolution,
       .Again = first,
       .Between = [](const std::string& store,
                     const std::string&) { ExpireResolutions(store, 1'799'000'000'000 + RecordLifetimeMs + 1); }},
      {.Name = "two regions, one known",
       .Path = "/conf/a.conf",
       .First = first,
       .Resolved = resolution,
       .Again = twoRegions,
       .Regions = 2,
       .Replayed = 1,
       .Marked = stillMarked},
      {.Name = "a resolution that changed the context too is replayed whole",
       .Path = "/conf/a.conf",
       .First = first,
       .Resolved = replaced(resolution, "j\n", "j (edited)\n"),
       .Again = first,
       .Action = MergeAction::Replay,
       .Replayed = 1,
       .Final = replaced(resolution, "j\n", "j (edited)\n"),
       .Marked = replaced(resolution, "j\n", "j (edited)\n")},
      {.Name = "a replay that breaks the YAML",
       .Path = "/conf/a.yaml",
       .First = {"a: 1\nb: 2\n", "a: 1\nb: 3\n", "a: 1\nb: 4\n"},
       .Resolved = "a: 1\nb: [4, 3\n",
       .Again = {"a: 1\nb: 2\n", "a: 1\nb: 3\n", "a: 1\nb: 4\n"},
       .Refused = "line 3, column 1: not well-formed YAML: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no record or file is left from the one before.
    const TempDir dir;
    const std::string store = dir.Path() + "/resolutions";
    // The record is made under the file's full path in the product tree, the same path the plan
    // meets later; under another path it would not be found.
    record(store, dir.Path() + "/product" + c.Path, c.First, c.Resolved);
    if (c.Between) c.Between(store, dir.Path() + "/product");
    const PlannedFile file = planOf(dir, c.Path, c.Again, {.Store = store, .Finish = c.Finish});
    EXPECT_EQ(file.Action, c.Action) << c.Name;
    EXPECT_EQ(file.Regions, c.Regions) << c.Name;
    EXPECT_EQ(file.Replayed, c.Replayed) << c.Name;
    EXPECT_EQ(file.Final, c.Final) << c.Name;
    EXPECT_EQ(file.FinishReplay, c.Finish) << c.Name;
    EXPECT_EQ(file.ReplayRefused, c.Refused) << c.Name;
    if (c.Marked) {
      EXPECT_EQ(file.Marked, c.Marked) << c.Name;
    }
    // Without a store nothing is replayed.
    EXPECT_EQ(planOf(dir, c.Path, c.Again, {}).Replayed, 0u) << c.Name;
  }
}

// The store's names are keys, and a record must carry its own: a file of
// another name, or one that claims another key, is never read.
TEST(Resolutions, OnlyRecordsNamedByTheirOwnKeyAreRead) {
  const TempDir dir;
  const std::string store = dir.Path() + "/resolutions";
  const Versions v{Lines, replaced(Lines, "b\n", "b (new)\n"), replaced(Lines, "b\n", "b (mine)\n")};
  record(store, "/conf/a.conf", v, replaced(Lines, "b\n", "b = both\n"));
  // The labels differ from those record() passes, and the region is still found below: they are
  // not part of its key.
  const MarkedText marked = *ParseMarked(MergeText(v.Mine, v.Previous, v.New, "o", "n").Marked);
  const std::string key = RegionKey("/conf/a.conf", marked.Regions.front());
  // Kept before the rename, so that the same bytes can be put back under their proper name.
  const std::string content = support::ReadAll(store + "/" + key + ".yaml");
  // The content still carries its own key but no longer lies under it, so nothing is replayed.
  // Once it is written back under the key, the same lookup finds it.
  std::filesystem::rename(store + "/" + key + ".yaml", store + "/" + std::string(64, 'a') + ".yaml");
  EXPECT_EQ(ReplayResolutions(store, "/conf/a.conf", marked, 1'799'000'000'000).Replayed, 0u);
  WriteFile(store + "/" + key + ".yaml", content);
  EXPECT_EQ(ReplayResolutions(store, "/conf/a.conf", marked, 1'799'000'000'000).Replayed, 1u);
  // The path is part of the key: the same region in another file has no record.
  EXPECT_EQ(ReplayResolutions(store, "/conf/b.conf", marked, 1'799'000'000'000).Replayed, 0u);
}

}  // namespace resolutions_test
}  // namespace product
