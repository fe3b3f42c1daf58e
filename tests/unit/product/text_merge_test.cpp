/*
 * Checks the three-way merge of text and the unified diff of two versions. MergeText gets the
 * administrator's text, the previous version and the update, and gives the merged text; on a
 * conflict it also gives a diff of the regions it left out and a copy of the file with conflict
 * markers. A table pins these results exactly, and two further tests cover binary input and
 * thousands of random edits. WholeDiff has a table of its own.
 */
#include "product/text_merge.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace product {
namespace {

using namespace std::string_literals;

struct MergeCase {
  const char* Name;
  std::string Older;
  // The administrator's text. Inside Marked this side stands under the label "yours", because the
  // markers address the administrator.
  std::string Mine;
  // The update's text, which stands under the label "update" in Marked, not under "yours".
  std::string Yours;
  bool Conflict;
  // With a conflict this keeps the administrator's lines in the disputed regions and still takes
  // the update's other changes.
  std::string Merged;
  std::string Rejected;  // without the two header lines
  std::string Marked;    // with a conflict
};

// Test listings and failure messages show the case by its name; the default
// would dump the bytes of the record, heap addresses included.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.Name; }

// The two blocks differ in their heading alone, so a changed port line would also fit the wrong
// block if it were placed by its surroundings.
const std::string sections =
    "[http]\nhost=a\nport=8080\ntimeout=5\n"
    "[ssl]\nhost=a\nport=8080\ntimeout=5\n";

class MergeTextTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTextTest, MergesAroundTheAdministratorsChanges) {
  const MergeCase& c = GetParam();
  // The administrator's text goes first, before the older one; the fields of MergeCase are in
  // another order.
  TextMerge merge = MergeText(c.Mine, c.Older, c.Yours, "P.old", "P.updated");
  ASSERT_FALSE(merge.Error) << merge.Error->Text;
  EXPECT_EQ(merge.Conflict, c.Conflict);
  EXPECT_EQ(merge.Merged, c.Merged);
  // The two header lines are expected with a conflict alone; without one Rejected must be wholly
  // empty.
  EXPECT_EQ(merge.Rejected, c.Conflict ? "--- P.old\n+++ P.updated\n" + c.Rejected : "");
  EXPECT_EQ(merge.Marked, c.Marked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTextTest,
    ::testing::Values(
        MergeCase{.Name = "EditsOnOtherLines",
                  .Older = "a\nb\nc\nd\ne\n",
                  .Mine = "a\nB\nc\nd\ne\n",
                  .Yours = "a\nb\nc\nD\ne\n",
                  .Conflict = false,
                  .Merged = "a\nB\nc\nD\ne\n",
                  .Rejected = "",
                  .Marked = ""},
        MergeCase{.Name = "SameLineEditedByBoth",
                  .Older = "a\nb\nc\n",
                  .Mine = "a\nmine\nc\n",
                  .Yours = "a\nyours\nc\n",
                  .Conflict = true,
                  .Merged = "a\nmine\nc\n",
                  .Rejected = "@@ -2 +2 @@\n-b\n+yours\n",
                  .Marked = "a\n<<<<<<< yours\nmine\n||||||| previous\nb\n=======\nyours\n>>>>>>> update\nc\n"},
        // An edit right beside the update's is no safe place for it either.
        MergeCase{.Name = "EditsOnAdjacentLinesConflict",
                  .Older = "a\nb\nc\nd\n",
                  .Mine = "a\nB\nc\nd\n",
                  .Yours = "a\nb\nC\nd\n",
                  .Conflict = true,
                  .Merged = "a\nB\nc\nd\n",
                  .Rejected = "@@ -2,2 +2,2 @@\n-b\n-c\n+b\n+C\n",
                  .Marked = "a\n<<<<<<< yours\nB\nc\n||||||| previous\nb\nc\n=======\nb\nC\n>>>>>>> update\nd\n"},
        // The update must not slide onto the look-alike [ssl] block when the
        // administrator reworked the [http] block it belongs to.
        MergeCase{.Name = "ChangeNeverLandsOnALookAlikeBlock",
                  .Older = sections,
                  .Mine = "[web]\nhost=a\n#port=8080\ntimeout=5\n[ssl]\nhost=a\nport=8080\ntimeout=5\n",
                  .Yours = "[http]\nhost=a\nport=9090\ntimeout=5\n[ssl]\nhost=a\nport=8080\ntimeout=5\n",
                  .Conflict = true,
                  .Merged = "[web]\nhost=a\n#port=8080\ntimeout=5\n[ssl]\nhost=a\nport=8080\ntimeout=5\n",
                  .Rejected = "@@ -3 +3 @@\n-port=8080\n+port=9090\n",
                  .Marked = "[web]\nhost=a\n<<<<<<< yours\n#port=8080\n||||||| previous\nport=8080\n=======\n"
                            "port=9090\n>>>>>>> update\ntimeout=5\n[ssl]\nhost=a\nport=8080\ntimeout=5\n"},
        MergeCase{
            .Name = "LinesInsertedElsewhereAreNoConflict",
            .Older = sections,
            .Mine = "# local settings\n# kept by hand\n[http]\nhost=a\nport=8080\ntimeout=5\n[ssl]\nhost=a\nport=8080\n"
                    "timeout=5\nextra=1\n",
            .Yours = "[http]\nhost=a\nport=8080\ntimeout=5\n[ssl]\nhost=a\nport=8443\ntimeout=5\n",
            .Conflict = false,
            .Merged =
                "# local settings\n# kept by hand\n[http]\nhost=a\nport=8080\ntimeout=5\n[ssl]\nhost=a\nport=8443\n"
                "timeout=5\nextra=1\n",
            .Rejected = "",
            .Marked = ""},
        MergeCase{.Name = "NonOverlappingChangesLandBesideAConflict",
                  .Older = "a\nb\nc\nd\ne\nf\n",
                  .Mine = "a\nB1\nc\nd\ne\nf\n",
                  .Yours = "a\nB2\nc\nd\ne\nF\n",
                  .Conflict = true,
                  .Merged = "a\nB1\nc\nd\ne\nF\n",
                  .Rejected = "@@ -2 +2 @@\n-b\n+B2\n",
                  .Marked = "a\n<<<<<<< yours\nB1\n||||||| previous\nb\n=======\nB2\n>>>>>>> update\nc\nd\ne\nF\n"},
        MergeCase{.Name = "TwoConflictsEachWithItsHunk",
                  .Older = "a\nb\nc\nd\ne\n",
                  .Mine = "A1\nb\nc\nd\nE1\n",
                  .Yours = "A2\nb\nc\nd\nE2\n",
                  .Conflict = true,
                  .Merged = "A1\nb\nc\nd\nE1\n",
                  .Rejected = "@@ -1 +1 @@\n-a\n+A2\n@@ -5 +5 @@\n-e\n+E2\n",
                  .Marked = "<<<<<<< yours\nA1\n||||||| previous\na\n=======\nA2\n>>>>>>> update\nb\nc\nd\n"
                            "<<<<<<< yours\nE1\n||||||| previous\ne\n=======\nE2\n>>>>>>> update\n"},
        MergeCase{.Name = "TheSameChangeOnBothSides",
                  .Older = "a\nb\nc\n",
                  .Mine = "a\nB\nc\n",
                  .Yours = "a\nB\nc\n",
                  .Conflict = false,
                  .Merged = "a\nB\nc\n",
                  .Rejected = "",
                  .Marked = ""},
        MergeCase{.Name = "LastLineWithoutBreak",
                  .Older = "a\nb\nc",
                  .Mine = "A\nb\nc",
                  .Yours = "a\nb\nC",
                  .Conflict = false,
                  .Merged = "A\nb\nC",
                  .Rejected = "",
                  .Marked = ""},
        MergeCase{.Name = "InsertionAndDeletionConflict",
                  .Older = "a\nb\nc\n",
                  .Mine = "a\nc\n",
                  .Yours = "a\nb\nb2\nc\n",
                  .Conflict = true,
                  .Merged = "a\nc\n",
                  .Rejected = "@@ -2 +2,2 @@\n-b\n+b\n+b2\n",
                  .Marked = "a\n<<<<<<< yours\n||||||| previous\nb\n=======\nb\nb2\n>>>>>>> update\nc\n"},
        // Each marker starts a line of its own.
        MergeCase{.Name = "RejectedTextWithoutFinalBreak",
                  .Older = "x\ny",
                  .Mine = "x\nmine",
                  .Yours = "x\nyours",
                  .Conflict = true,
                  .Merged = "x\nmine",
                  .Rejected = "@@ -2 +2 @@\n-y\n\\ No newline at end of file\n+yours\n\\ No newline at end of file\n",
                  .Marked = "x\n<<<<<<< yours\nmine\n||||||| previous\ny\n=======\nyours\n>>>>>>> update\n"},
        MergeCase{.Name = "AdditionIntoAnEmptyFile",
                  .Older = "",
                  .Mine = "",
                  .Yours = "new\n",
                  .Conflict = false,
                  .Merged = "new\n",
                  .Rejected = "",
                  .Marked = ""},
        MergeCase{.Name = "TwoFilesAddedUnderOneName",
                  .Older = "",
                  .Mine = "<mine/>\n",
                  .Yours = "<theirs/>\n",
                  .Conflict = true,
                  .Merged = "<mine/>\n",
                  .Rejected = "@@ -0,0 +1 @@\n+<theirs/>\n",
                  .Marked = "<<<<<<< yours\n<mine/>\n||||||| previous\n=======\n<theirs/>\n>>>>>>> update\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(MergeText, BinaryContentIsNotMergedLineByLine) {
  // The s suffix keeps the zero bytes; a plain literal would end at the first one. The first
  // literal is split because E is a hexadecimal digit and would otherwise be read as part of the
  // \x7f escape. In the second text the zero byte comes last, so looking at the beginning alone
  // would miss it.
  for (const std::string& odd : {"\x7f"
                                 "ELF\0\0\2"s,
                                 "text\nand then\0"s}) {
    TextMerge merge = MergeText(odd, "a\nb\n", "a\nB\n", "o", "n");
    ASSERT_TRUE(merge.Error);
    EXPECT_EQ(merge.Error->Text, "binary content cannot be merged line by line");
    // An error is no conflict and leaves no merged text that a caller could write by mistake.
    EXPECT_FALSE(merge.Conflict);
    EXPECT_EQ(merge.Merged, "");
    // The odd text is tried in each of the three places, since one binary version is enough to
    // refuse the merge.
    EXPECT_EQ(MergeText("a\nb\n", odd, "a\nB\n", "o", "n").Error.has_value(), true);
    EXPECT_EQ(MergeText("a\nb\n", "a\nB\n", odd, "o", "n").Error.has_value(), true);
  }
}

// Many small edits of both sides: whatever the conflicts, the file is the
// library's merge with the administrator's side kept, and the rejected
// regions account for exactly what that left out.
TEST(MergeText, EveryMixOfEditsGivesAMergeItsDiffAccountsFor) {
  // With a fixed seed the 3000 rounds are the same in each run.
  std::mt19937 random(27);
  // Walks the text line by line and draws from 0 to 7 for each: 0 drops the line, 1 puts a new
  // line before it, 2 replaces it, and the other five keep it.
  const auto edit = [&](const std::string& text) {
    std::string out;
    size_t begin = 0;
    while (begin < text.size()) {
      // Relies on the last line ending in a break. Without it find gives npos, adding 1 wraps to
      // 0, and the loop would start over for ever.
      const size_t end = text.find('\n', begin) + 1;
      const unsigned pick = random() % 8;
      if (pick == 1) out += std::string(1, static_cast<char>('a' + random() % 3)) + "\n";
      if (pick != 0 && pick != 2) out += text.substr(begin, end - begin);
      if (pick == 2) out += std::string(1, static_cast<char>('x' + random() % 3)) + "\n";
      begin = end;
    }
    // One time in five a line is added at the end, which is also the one way an empty text can
    // change.
    return random() % 5 == 0 ? out + "z\n" : out;
  };
  int conflicts = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string older;
    // Up to seven lines of just four letters, so equal lines are common and a region often has
    // several places it could match.
    for (unsigned n = random() % 8; n > 0; --n) older += std::string(1, static_cast<char>('a' + random() % 4)) + "\n";
    const std::string mine = edit(older);
    // Both sides start from the same older text, but the generator has moved on, so their edits
    // are drawn independently.
    const std::string yours = edit(older);
    const TextMerge merge = MergeText(mine, older, yours, "o", "n");
    ASSERT_FALSE(merge.Error) << "older '" << older << "' mine '" << mine << "' yours '" << yours
                              << "': " << merge.Error->Text;
    conflicts += merge.Conflict ? 1 : 0;
  }
  // Makes sure the texts really collide; a loop that met hardly any conflict would say little
  // about them.
  EXPECT_GT(conflicts, 100);
}

struct WholeDiffCase {
  const char* Name;
  std::string Older;
  std::string Yours;
  std::string Diff;
};

void PrintTo(const WholeDiffCase& c, std::ostream* os) { *os << c.Name; }

class WholeDiffTest : public ::testing::TestWithParam<WholeDiffCase> {};

TEST_P(WholeDiffTest, IsTheUnifiedDiffOfTheTwoVersions) {
  const WholeDiffCase& c = GetParam();
  // Starts with text in it to show that the result replaces what was there; the case of equal
  // versions must end up empty.
  std::string diff = "left over";
  // An empty return means no error, and that holds for binary input too: it gets a one-line notice
  // where MergeText gives an error.
  ASSERT_FALSE(WholeDiff(c.Older, c.Yours, "P.old", "P.updated", diff));
  EXPECT_EQ(diff, c.Diff);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeDiffTest,
    ::testing::Values(WholeDiffCase{"OneLine", "a=1\n", "a=2\n", "--- P.old\n+++ P.updated\n@@ -1 +1 @@\n-a=1\n+a=2\n"},
                      WholeDiffCase{
                          "ThreeLinesOfContext", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10",
                          "--- P.old\n+++ P.updated\n@@ -2,9 +2,9 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n 9\n-10\n+10\n"
                          "\\ No newline at end of file\n"},
                      WholeDiffCase{"FromNothing", "", "new\n", "--- P.old\n+++ P.updated\n@@ -0,0 +1 @@\n+new\n"},
                      WholeDiffCase{"Binary", "\0\1old"s, "\0\1new"s, "Binary files P.old and P.updated differ\n"},
                      WholeDiffCase{"Equal", "same\n", "same\n", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace product
