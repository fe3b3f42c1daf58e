/*
 * Runs a three-way text merge on real files in a temporary folder and checks the four parts of its
 * result: error, conflict flag, merged text and rejected text. A table of small inputs covers the
 * merge rules, and separate tests cover odd paths, input that cannot be compared and several
 * merges in flight. In conflict cases the merged text keeps the lines of Mine, and the change from
 * Yours goes to the rejected text as a diff hunk. MergeText does everything in one call, while
 * Diff3Run splits it into Start and Finish; the last test holds the two against each other.
 */
#include "product/text_merge.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace product {
namespace {

using support::TempDir;
using support::WriteFile;

struct MergeCase {
  const char* Name;
  std::string Older;
  std::string Mine;
  std::string Yours;
  bool Conflict;
  std::string Merged;
  std::string Rejected;  // without the two header lines
};

// Test listings and failure messages show the case by its name; the default
// would dump the bytes of the record, heap addresses included.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.Name; }

const std::string sections =
    "[http]\nhost=a\nport=8080\ntimeout=5\n"
    "[ssl]\nhost=a\nport=8080\ntimeout=5\n";

// Each case gets a fixture of its own, so the fixed file names cannot meet those of another case.
class MergeTextTest : public ::testing::TestWithParam<MergeCase> {
 protected:
  TempDir tmp;
};

TEST_P(MergeTextTest, MergesAroundTheAdministratorsChanges) {
  const MergeCase& c = GetParam();
  WriteFile(tmp / "older", c.Older);
  WriteFile(tmp / "mine", c.Mine);
  WriteFile(tmp / "yours", c.Yours);
  // The order is mine, older, yours, which differs from the order of the record's fields. The last
  // two arguments are labels that appear only in the header of the rejected text, not paths to
  // read.
  TextMerge merge = MergeText(tmp / "mine", tmp / "older", tmp / "yours", tmp / "scratch", "P.old", "P.updated");
  // The message after << is evaluated only when the assertion fails, that is, when Error holds a
  // value to dereference.
  ASSERT_FALSE(merge.Error) << merge.Error->Text;
  EXPECT_EQ(merge.Conflict, c.Conflict);
  EXPECT_EQ(merge.Merged, c.Merged);
  // The two header lines are expected only with a conflict. Without one the rejected text must be
  // empty, not a bare header.
  EXPECT_EQ(merge.Rejected, c.Conflict ? "--- P.old\n+++ P.updated\n" + c.Rejected : "");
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
                  .Rejected = ""},
        MergeCase{.Name = "SameLineEditedByBoth",
                  .Older = "a\nb\nc\n",
                  .Mine = "a\nmine\nc\n",
                  .Yours = "a\nyours\nc\n",
                  .Conflict = true,
                  .Merged = "a\nmine\nc\n",
                  .Rejected = "@@ -2 +2 @@\n-b\n+yours\n"},
        // The update must not slide onto the look-alike [ssl] block when the
        // administrator reworked the [http] block it belongs to.
        MergeCase{.Name = "ChangeNeverLandsOnALookAlikeBlock",
                  .Older = sections,
                  .Mine = "[web]\nhost=a\n#port=8080\ntimeout=5\n[ssl]\nhost=a\nport=8080\ntimeout=5\n",
                  .Yours = "[http]\nhost=a\nport=9090\ntimeout=5\n[ssl]\nhost=a\nport=8080\ntimeout=5\n",
                  .Conflict = true,
                  .Merged = "[web]\nhost=a\n#port=8080\ntimeout=5\n[ssl]\nhost=a\nport=8080\ntimeout=5\n",
                  .Rejected = "@@ -3 +3 @@\n-port=8080\n+port=9090\n"},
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
            .Rejected = ""},
        MergeCase{.Name = "NonOverlappingChangesLandBesideAConflict",
                  .Older = "a\nb\nc\nd\ne\nf\n",
                  .Mine = "a\nB1\nc\nd\ne\nf\n",
                  .Yours = "a\nB2\nc\nd\ne\nF\n",
                  .Conflict = true,
                  .Merged = "a\nB1\nc\nd\ne\nF\n",
                  .Rejected = "@@ -2 +2 @@\n-b\n+B2\n"},
        MergeCase{.Name = "TheSameChangeOnBothSides",
                  .Older = "a\nb\nc\n",
                  .Mine = "a\nB\nc\n",
                  .Yours = "a\nB\nc\n",
                  .Conflict = false,
                  .Merged = "a\nB\nc\n",
                  .Rejected = ""},
        MergeCase{.Name = "LastLineWithoutBreak",
                  .Older = "a\nb\nc",
                  .Mine = "A\nb\nc",
                  .Yours = "a\nb\nC",
                  .Conflict = false,
                  .Merged = "A\nb\nC",
                  .Rejected = ""},
        MergeCase{.Name = "InsertionAndDeletionConflict",
                  .Older = "a\nb\nc\n",
                  .Mine = "a\nc\n",
                  .Yours = "a\nb\nb2\nc\n",
                  .Conflict = true,
                  .Merged = "a\nc\n",
                  .Rejected = "@@ -2 +2,2 @@\n-b\n+b\n+b2\n"},
        MergeCase{.Name = "RejectedTextWithoutFinalBreak",
                  .Older = "x\ny",
                  .Mine = "x\nmine",
                  .Yours = "x\nyours",
                  .Conflict = true,
                  .Merged = "x\nmine",
                  .Rejected = "@@ -2 +2 @@\n-y\n\\ No newline at end of file\n+yours\n\\ No newline at end of file\n"},
        MergeCase{.Name = "AdditionIntoAnEmptyFile",
                  .Older = "",
                  .Mine = "",
                  .Yours = "new\n",
                  .Conflict = false,
                  .Merged = "new\n",
                  .Rejected = ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(MergeText, PathsWithShellCharactersAndALeadingDashAreOneArgument) {
  TempDir tmp;
  // A shell given this text unquoted would split it at the blank, end the command at the semicolon
  // and run what stands between the backticks. The file names below add $(x) and a leading dash
  // after the slash, and the scratch path has backticks too.
  const std::string folder = tmp / "-a b'c\"$d;e`f`";
  WriteFile(folder + "/-older", "a\nb\nc\n");
  WriteFile(folder + "/-mine $(x)", "A\nb\nc\n");
  WriteFile(folder + "/-yours;y", "a\nb\nC\n");
  TextMerge merge =
      MergeText(folder + "/-mine $(x)", folder + "/-older", folder + "/-yours;y", folder + "/scratch `z`", "o", "n");
  ASSERT_FALSE(merge.Error) << merge.Error->Text;
  EXPECT_FALSE(merge.Conflict);
  EXPECT_EQ(merge.Merged, "A\nb\nC\n");
}

TEST(MergeText, FilesThatCannotBeComparedLineByLineAreReported) {
  TempDir tmp;
  // The length is explicit because a plain C string would end at the first NUL: 1 + 3 + 2 + 1 = 7
  // bytes. The literal is split after \x7f because E is a hex digit and would otherwise join the
  // escape.
  WriteFile(tmp / "older", std::string("\x7f"
                                       "ELF\0\0\1",
                                       7));
  WriteFile(tmp / "mine", std::string("\x7f"
                                      "ELF\0\0\2",
                                      7));
  WriteFile(tmp / "yours", std::string("\x7f"
                                       "ELF\0\0\3",
                                       7));
  // The first round compares three binary files, the second gives a path where no file was
  // written. Both must end in the same error.
  for (const std::string& mine : {tmp / "mine", tmp / "missing"}) {
    TextMerge merge = MergeText(mine, tmp / "older", tmp / "yours", tmp / "scratch", "o", "n");
    ASSERT_TRUE(merge.Error) << mine;
    // diff3 exits with 1 for conflicts and 2 for trouble, so status 2 must not be taken for a
    // conflict.
    EXPECT_EQ(merge.Error->Text, "diff3 cannot compare the files (exit status 2)");
    EXPECT_FALSE(merge.Conflict);
    EXPECT_EQ(merge.Merged, "");
  }
}

// Several comparisons running at once, finished in another order than they
// were started, each give the merge of their own three files, as one run
// alone would.
TEST(MergeText, ComparisonsStartedTogetherEachGiveTheirOwnMerge) {
  TempDir tmp;
  struct Files {
    std::string Older, Mine, Yours;
  };
  const std::vector<Files> files = {
      {"a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n"},
      {"x\ny\n", "x\nY\n", "x\nZ\n"},
      {std::string("\0bin", 4), std::string("\0mine", 5), std::string("\0new", 4)},
      {"1\n2\n3\n4\n", "1\n2\n3\n4\n5\n", "0\n1\n2\n3\n4\n"},
  };
  std::vector<Diff3Run> runs;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string base = tmp / std::to_string(i);
    WriteFile(base + ".older", files[i].Older);
    WriteFile(base + ".mine", files[i].Mine);
    WriteFile(base + ".yours", files[i].Yours);
    // Each run has its own scratch path, since all four are started before the first one is
    // finished.
    runs.push_back(Diff3Run::Start(base + ".mine", base + ".older", base + ".yours", base + ".scratch"));
  }
  // The index is compared before it is decremented, so the loop visits 3, 2, 1, 0 and ends without
  // an unsigned value having to go below zero.
  for (size_t i = files.size(); i-- > 0;) {
    const std::string base = tmp / std::to_string(i);
    const TextMerge early = runs[i].Finish("o", "n");
    // The comparison run uses the same three inputs but another scratch path, apart from that of
    // the started run.
    const TextMerge alone = MergeText(base + ".mine", base + ".older", base + ".yours", base + ".alone", "o", "n");
    EXPECT_EQ(early.Error.has_value(), alone.Error.has_value()) << i;
    // Texts are compared only when both runs failed; a failure on one side is already reported by
    // the line above.
    if (early.Error && alone.Error) {
      EXPECT_EQ(early.Error->Text, alone.Error->Text) << i;
    }
    EXPECT_EQ(early.Conflict, alone.Conflict) << i;
    EXPECT_EQ(early.Merged, alone.Merged) << i;
    EXPECT_EQ(early.Rejected, alone.Rejected) << i;
  }
  // Finish is called a second time on these runs and must give the same outcome again. The fixed
  // values also catch the case where both ways of merging are wrong alike.
  EXPECT_EQ(runs[0].Finish("o", "n").Merged, "A\nb\nC\n");
  EXPECT_TRUE(runs[1].Finish("o", "n").Conflict);
  EXPECT_TRUE(runs[2].Finish("o", "n").Error);
}

}  // namespace
}  // namespace product
