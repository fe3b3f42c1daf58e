/*
 * Checks the merge plan without a full update run. A table of cases lays out up to three versions
 * of a path in a temporary folder, calls PlanMerge, turns the planned files into Outcome values
 * and compares them, in order, with the expected ones. A snapshot of the product before and after
 * shows that planning writes nothing there. Two further tests share the same fixture: one applies
 * a plan after the new version has changed on disk, the other plans where no thread can be
 * started. Both do that work in a child process and compare what it printed and how it ended.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console/output.h"
#include "product/merge.h"
#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace product {
namespace merge_plan_test {

using support::ReadAll;
using support::TempDir;
using support::WriteFile;
namespace stdfs = std::filesystem;
using namespace std::string_literals;

// One path as the previous pristine copy, the new one and the
// administrator's product hold it; nothing where it is absent.
struct Version {
  // Starts with a slash, because lay() appends it to a root folder without adding a separator.
  std::string Path;
  // The table fills this field, New and Mine by position, so swapping the members would silently
  // change the meaning of the cases. An empty string is a file without content, which differs from
  // nothing at all. A text may hold NUL bytes: the binary case builds its texts with the s suffix,
  // since a plain literal would end at the first NUL.
  std::optional<std::string> Previous;
  std::optional<std::string> New;
  std::optional<std::string> Mine;
};

// What the plan says of one path. "{W}" in the texts stands for the
// product's path and "{B}" for the backup folder's.
struct Outcome {
  std::string Path;
  // The defaults here and below describe a changed text file that is kept, so a case names just
  // what differs. "AlreadyTheNewVersion" gives a path and a reason and relies on Updated, Text and
  // Keep for the rest.
  FileChange Change = FileChange::Updated;
  FileClass Class = FileClass::Text;
  MergeAction Action = MergeAction::Keep;
  MergeReason Reason = MergeReason::NotChangedLocally;
  // Nothing when the file is not merged line by line. In the table's text conflicts it equals the
  // administrator's text, so y=local stays in place while the update's y=new goes to Rejected.
  std::optional<std::string> Merged = std::nullopt;
  // The update's change as a diff from the previous pristine copy to the new one, for a change
  // that could not be carried over. The administrator's own edit does not show in it.
  std::string Rejected = "";
  // The text with both sides between conflict markers. The conflict over a deleted file and the
  // binary one expect nothing here, as there was no line by line merge to mark up.
  std::optional<std::string> Marked = std::nullopt;
  // Not a field copied from the plan: outcomes() asks MergeWarning for it, which also needs the
  // backup folder.
  std::string Warning = "";
  // Set in the case where the web archive's folder holds WEB-INF. The case whose folder holds just
  // notes.txt expects false and a warning.
  bool DeleteUnpacked = false;
  // The generated comparison takes in new fields by itself. PrintTo and outcomes() do not, so a
  // new field has to be added to both by hand, or failures would not show it and the plan's value
  // would not be read.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this through the namespace of Outcome, so it has to stay beside the type.
// Enumerators are printed as their numbers, and "none" tells an absent text from an empty one,
// which prints as ''.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{" << o.Path << " change " << static_cast<int>(o.Change) << " class " << static_cast<int>(o.Class)
      << " action " << static_cast<int>(o.Action) << " reason " << static_cast<int>(o.Reason) << " merged "
      << (o.Merged ? "'" + *o.Merged + "'" : "none") << " rejected '" << o.Rejected << "' marked "
      << (o.Marked ? "'" + *o.Marked + "'" : "none") << " warning '" << o.Warning << "' delete-unpacked "
      << o.DeleteUnpacked << "}";
}

struct PlanCase {
  // Becomes the last part of the test's name, so it may hold letters, digits and underscores and
  // must be unique in the table.
  const char* Name = "";
  std::vector<Version> Versions = {};
  std::vector<Outcome> Expected = {};  // empty: nothing to do
};

// Without this overload GoogleTest would describe the parameter by its raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.Name; }

// The text with every "{W}" replaced by the product's path and every "{B}"
// by the backup folder's.
std::string Expand(std::string text, const std::string& working, const std::string& backup) {
  // The first pair spells out its type because the element type of the list is deduced from it;
  // the second is then converted to that type.
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{W}", working}, {"{B}", backup}}) {
    // The search goes on behind the inserted value, so a value that held the mark itself could not
    // make the loop endless. With "/p" for the product, "{W}/a {W}" becomes "/p/a {W}"; the next
    // search starts at 2 and finds the second mark at 5.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// Every entry below the folder with its kind, content and modification time,
// to show that planning leaves the product as it was.
std::vector<std::string> Snapshot(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& name : support::TreeOf(root)) {
    struct stat st {};
    // lstat describes a symbolic link itself rather than its target. A failure throws, which
    // GoogleTest reports as a failed test instead of comparing incomplete snapshots.
    if (::lstat((root + "/" + name).c_str(), &st) != 0) throw std::runtime_error("lstat " + name);
    // The mode holds the kind of the entry as well as its permission bits. The time, down to
    // nanoseconds, reveals a file rewritten with the same content, and a folder below the root in
    // which something was created and deleted again.
    std::string entry = name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    // Other kinds have no content to compare, and opening a FIFO for reading could block the test.
    if (S_ISREG(st.st_mode)) entry += "=" + ReadAll(root + "/" + name);
    entries.push_back(entry);
  }
  return entries;
}

// Holds the folders that both the table cases and the two single tests work on. It takes no
// parameter itself, so TEST_F can use it directly.
class MergePlanFixture : public ::testing::Test {
 protected:
  MergePlanFixture() {
    // The backup folder is left out: it serves as text in the warnings, and no test here reads or
    // writes below it.
    for (const auto& folder : {previous, pristine, working, scratch}) stdfs::create_directories(folder);
  }

  // Writes each version into its own tree, so a path can be a folder in one and a file in another:
  // /conf/y/a.conf in the previous copy and /conf/y in the new one do not collide.
  void lay(const std::vector<Version>& versions) const {
    for (const Version& v : versions) {
      if (v.Previous) WriteFile(previous + v.Path, *v.Previous);
      if (v.New) WriteFile(pristine + v.Path, *v.New);
      if (v.Mine) WriteFile(working + v.Path, *v.Mine);
    }
  }

  // Keeps the order of plan.Files, so the comparison with the expected list also checks the order
  // in which the changes would be applied.
  std::vector<Outcome> outcomes(const MergePlan& plan) const {
    std::vector<Outcome> found;
    for (const PlannedFile& f : plan.Files) {
      found.push_back(Outcome{.Path = f.Path,
                              .Change = f.Change,
                              .Class = f.Class,
                              .Action = f.Action,
                              .Reason = f.Reason,
                              .Merged = f.Merged,
                              .Rejected = f.Rejected,
                              .Marked = f.Marked,
                              .Warning = MergeWarning(plan, f, backup),
                              .DeleteUnpacked = f.DeleteUnpacked});
    }
    return found;
  }

  // Has to stay the first member: members are initialized in the order of declaration, and the
  // paths below are built from it.
  TempDir tmp;
  const std::string previous = tmp / "work/previous";
  const std::string pristine = tmp / "work/default";
  // The working folder handed to PlanMerge. It lies outside the product, so what planning writes
  // there does not disturb the snapshot.
  const std::string scratch = tmp / "work/diff";
  const std::string working = tmp / "product";
  const std::string backup = tmp / "home/backup/store-server-5.1.0-1700000000000";
};

// Adds the parameter to the shared fixture, so that the table and the TEST_F tests use the same
// folders and helpers.
class MergePlanTest : public MergePlanFixture, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(MergePlanTest, DecidesEachPathWithoutTouchingTheProduct) {
  const PlanCase& c = GetParam();
  lay(c.Versions);
  // Taken after lay() and before planning; at another point it would either miss the product's
  // files or already contain what planning did.
  const std::vector<std::string> before = Snapshot(working);
  const MergePlan plan = PlanMerge(previous, pristine, working, scratch);
  // A copy, because the parameter is constant and the temporary folder's path is known only once
  // the fixture exists. Expand() then fills that path into the texts.
  std::vector<Outcome> expected = c.Expected;
  for (Outcome& o : expected) {
    o.Rejected = Expand(o.Rejected, working, backup);
    o.Warning = Expand(o.Warning, working, backup);
  }
  // Compares element by element, so a missing, surplus or misplaced entry fails as well as a wrong
  // one.
  EXPECT_EQ(outcomes(plan), expected);
  EXPECT_EQ(Snapshot(working), before);
}

const std::string bothEdited = "--- {W}/conf/a.conf.old\n+++ {W}/conf/a.conf.updated\n@@ -2 +2 @@\n-y=2\n+y=new\n";

// Each version reads path, previous, new, mine. A path whose previous and new texts agree yields
// no entry, even if the administrator edited it. Where they differ, a text of mine equal to the
// previous one is replaced and one equal to the new one is kept. Edits on different lines are
// combined: a=local and c=new give a=local, b=2, c=new. A changed jar is replaced, local edits or
// not. Entries come out as removed, added, archives, web archives, then texts, so a folder's old
// files go before a file takes its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergePlanTest,
    ::testing::Values(
        PlanCase{.Name = "UnchangedEverywhere", .Versions = {{"/conf/a.conf", "a=1\n", "a=1\n", "a=1\n"}}},
        PlanCase{.Name = "ChangedOnlyByTheAdministrator", .Versions = {{"/conf/a.conf", "a=1\n", "a=1\n", "a=2\n"}}},
        PlanCase{.Name = "ChangedOnlyByTheUpdate",
                 .Versions = {{"/conf/a.conf", "a=1\n", "a=2\n", "a=1\n"}},
                 .Expected = {{.Path = "/conf/a.conf",
                               .Action = MergeAction::Replace,
                               .Reason = MergeReason::NotChangedLocally}}},
        PlanCase{.Name = "AlreadyTheNewVersion",
                 .Versions = {{"/conf/a.conf", "a=1\n", "a=2\n", "a=2\n"}},
                 .Expected = {{.Path = "/conf/a.conf", .Reason = MergeReason::AlreadyUpdated}}},
        PlanCase{.Name = "TextChangedByBothInDifferentLines",
                 .Versions = {{"/conf/a.conf", "a=1\nb=2\nc=3\n", "a=1\nb=2\nc=new\n", "a=local\nb=2\nc=3\n"}},
                 .Expected = {{.Path = "/conf/a.conf",
                               .Action = MergeAction::Merge,
                               .Reason = MergeReason::MergedCleanly,
                               .Merged = "a=local\nb=2\nc=new\n"}}},
        PlanCase{.Name = "TextChangedByBothInTheSameLines",
                 .Versions = {{"/conf/a.conf", "x=1\ny=2\nz=3\n", "x=1\ny=new\nz=3\n", "x=1\ny=local\nz=3\n"}},
                 .Expected = {{.Path = "/conf/a.conf",
                               .Action = MergeAction::Conflict,
                               .Reason = MergeReason::ChangedOnBothSides,
                               .Merged = "x=1\ny=local\nz=3\n",
                               .Rejected = bothEdited,
                               .Marked = "x=1\n<<<<<<< yours\ny=local\n||||||| previous\ny=2\n=======\ny=new\n"
                                         ">>>>>>> update\nz=3\n"}}},
        PlanCase{.Name = "BinaryChangedByBoth",
                 .Versions = {{"/data/x.bin", "\0\1old"s, "\0\1new"s, "\0\1own"s}},
                 .Expected = {{.Path = "/data/x.bin",
                               .Action = MergeAction::Conflict,
                               .Reason = MergeReason::CannotMergeInPlace,
                               .Rejected = "Binary files {W}/data/x.bin.old and {W}/data/x.bin.updated differ\n"}}},
        PlanCase{.Name = "ArchiveChangedByBoth",
                 .Versions = {{"/lib/a.jar", "jar-1", "jar-2", "jar-own"}},
                 .Expected = {{.Path = "/lib/a.jar",
                               .Class = FileClass::Binary,
                               .Action = MergeAction::Replace,
                               .Reason = MergeReason::ArchiveChanged}}},
        PlanCase{.Name = "TextWhoseFileTheAdministratorDeleted",
                 .Versions = {{"/conf/a.conf", "a=1\n", "a=2\n", std::nullopt}},
                 .Expected = {{.Path = "/conf/a.conf",
                               .Action = MergeAction::Conflict,
                               .Reason = MergeReason::CannotMergeInPlace,
                               .Rejected = "--- {W}/conf/a.conf.old\n+++ {W}/conf/a.conf.updated\n@@ -1 +1 @@\n"
                                           "-a=1\n+a=2\n"}}},
        PlanCase{.Name = "AddedWhereTheAdministratorHasNoFile",
                 .Versions = {{"/conf/new.xml", std::nullopt, "<n/>\n", std::nullopt}},
                 .Expected = {{.Path = "/conf/new.xml",
                               .Change = FileChange::Added,
                               .Action = MergeAction::Add,
                               .Reason = MergeReason::AddedByUpdate}}},
        PlanCase{.Name = "AddedWhereTheAdministratorHasADifferentFile",
                 .Versions = {{"/conf/new.xml", std::nullopt, "<theirs/>\n", "<mine/>\n"}},
                 .Expected = {{.Path = "/conf/new.xml",
                               .Change = FileChange::Added,
                               .Action = MergeAction::Conflict,
                               .Reason = MergeReason::ChangedOnBothSides,
                               .Merged = "<mine/>\n",
                               .Rejected = "--- {W}/conf/new.xml.old\n+++ {W}/conf/new.xml.updated\n@@ -0,0 +1 @@\n"
                                           "+<theirs/>\n",
                               .Marked = "<<<<<<< yours\n<mine/>\n||||||| previous\n=======\n<theirs/>\n"
                                         ">>>>>>> update\n"}}},
        PlanCase{.Name = "AddedWhereTheAdministratorHasTheSameFile",
                 .Versions = {{"/conf/new.xml", std::nullopt, "<n/>\n", "<n/>\n"}},
                 .Expected =
                     {{.Path = "/conf/new.xml", .Change = FileChange::Added, .Reason = MergeReason::AlreadyUpdated}}},
        PlanCase{.Name = "AddedArchiveOverTheAdministratorsFile",
                 .Versions = {{"/lib/b.jar", std::nullopt, "jar", "own"}},
                 .Expected = {{.Path = "/lib/b.jar",
                               .Change = FileChange::Added,
                               .Class = FileClass::Binary,
                               .Action = MergeAction::Add,
                               .Reason = MergeReason::AddedOverOwnFile}}},
        PlanCase{.Name = "RemovedAndUntouched",
                 .Versions = {{"/conf/old.conf", "o=1\n", std::nullopt, "o=1\n"}},
                 .Expected = {{.Path = "/conf/old.conf",
                               .Change = FileChange::Removed,
                               .Action = MergeAction::Remove,
                               .Reason = MergeReason::RemovedByUpdate}}},
        PlanCase{.Name = "RemovedAfterTheAdministratorChangedIt",
                 .Versions = {{"/conf/old.conf", "o=1\n", std::nullopt, "o=local\n"}},
                 .Expected = {{.Path = "/conf/old.conf",
                               .Change = FileChange::Removed,
                               .Action = MergeAction::Remove,
                               .Reason = MergeReason::RemovedWithLocalChanges,
                               .Warning = "'{W}/conf/old.conf' had local changes and is removed by the update; the "
                                          "changed version is in the backup '{B}'"}}},
        PlanCase{.Name = "WebArchiveReplacedAndItsUnpackedFolderDeleted",
                 .Versions = {{"/webapps/app.war", "war-1", "war-2", "war-1"},
                              {"/webapps/app/WEB-INF/web.xml", std::nullopt, std::nullopt, "<web/>\n"}},
                 .Expected = {{.Path = "/webapps/app.war",
                               .Class = FileClass::WebArchive,
                               .Action = MergeAction::Replace,
                               .Reason = MergeReason::ArchiveChanged,
                               .DeleteUnpacked = true}}},
        PlanCase{.Name = "WebArchiveReplacedBesideAFolderThatIsNotItsUnpackedOne",
                 .Versions = {{"/webapps/app.war", "war-1", "war-2", "war-1"},
                              {"/webapps/app/notes.txt", std::nullopt, std::nullopt, "notes\n"}},
                 .Expected = {{.Path = "/webapps/app.war",
                               .Class = FileClass::WebArchive,
                               .Action = MergeAction::Replace,
                               .Reason = MergeReason::ArchiveChanged,
                               .Warning = "'{W}/webapps/app' does not look like the unpacked folder of the web "
                                          "archive '{W}/webapps/app.war'; it is kept as it is"}}},
        PlanCase{.Name = "RemovedAddedThenChangedArchivesWebArchivesAndText",
                 .Versions = {{"/a.conf", "a=1\n", "a=2\n", "a=1\n"},
                              {"/b.war", "war-1", "war-2", "war-1"},
                              {"/c.jar", "jar-1", "jar-2", "jar-1"},
                              {"/d.txt", std::nullopt, "d\n", std::nullopt},
                              {"/e.txt", "e\n", std::nullopt, "e\n"}},
                 .Expected =
                     {{.Path = "/e.txt",
                       .Change = FileChange::Removed,
                       .Action = MergeAction::Remove,
                       .Reason = MergeReason::RemovedByUpdate},
                      {.Path = "/d.txt",
                       .Change = FileChange::Added,
                       .Action = MergeAction::Add,
                       .Reason = MergeReason::AddedByUpdate},
                      {.Path = "/c.jar",
                       .Class = FileClass::Binary,
                       .Action = MergeAction::Replace,
                       .Reason = MergeReason::ArchiveChanged},
                      {.Path = "/b.war",
                       .Class = FileClass::WebArchive,
                       .Action = MergeAction::Replace,
                       .Reason = MergeReason::ArchiveChanged},
                      {.Path = "/a.conf", .Action = MergeAction::Replace, .Reason = MergeReason::NotChangedLocally}}},
        PlanCase{.Name = "AFolderTheUpdateTurnsIntoAFileGoesOnceEmptied",
                 .Versions = {{"/conf/y/a.conf", "a\n", std::nullopt, "a\n"},
                              {"/conf/y", std::nullopt, "y\n", std::nullopt}},
                 .Expected = {{.Path = "/conf/y/a.conf",
                               .Change = FileChange::Removed,
                               .Action = MergeAction::Remove,
                               .Reason = MergeReason::RemovedByUpdate},
                              {.Path = "/conf/y",
                               .Change = FileChange::Added,
                               .Action = MergeAction::Add,
                               .Reason = MergeReason::AddedByUpdate}}},
        PlanCase{.Name = "AFolderTheUpdateTurnsIntoAFileStaysWithTheAdministratorsFiles",
                 .Versions = {{"/conf/y/a.conf", "a\n", std::nullopt, "a\n"},
                              {"/conf/y", std::nullopt, "y\n", std::nullopt},
                              {"/conf/y/mine.conf", std::nullopt, std::nullopt, "mine\n"}},
                 .Expected = {{.Path = "/conf/y/a.conf",
                               .Change = FileChange::Removed,
                               .Action = MergeAction::Remove,
                               .Reason = MergeReason::RemovedByUpdate},
                              {.Path = "/conf/y",
                               .Change = FileChange::Added,
                               .Reason = MergeReason::KeptFolderBecameFile,
                               .Warning = "'{W}/conf/y' is a file in the new version, but the folder there holds "
                                          "files of the administrator; it is kept and the new file is not "
                                          "installed"}}},
        PlanCase{.Name = "TheToolsOwnFilesAreSkipped",
                 .Versions = {{"/bin/update", "tool-1", "tool-2", "tool-1"},
                              {"/updates/product.txt", "store-server-5.1.0\n", "forged\n", "store-server-5.1.0\n"},
                              {"/updates/tev/9999999999999_update", std::nullopt, "forged\n", std::nullopt},
                              {"/bin/start.sh", std::nullopt, "start\n", std::nullopt}},
                 .Expected = {{.Path = "/bin/start.sh",
                               .Change = FileChange::Added,
                               .Action = MergeAction::Add,
                               .Reason = MergeReason::AddedByUpdate}}}),
    [](const auto& info) { return std::string(info.param.Name); });

// The merge writes the planned text, even when the new version changed
// after planning: a preview shows what the run then does.
TEST_F(MergePlanFixture, ApplyingWritesWhatWasPlanned) {
  lay({{"/conf/a.conf", "a=1\nb=2\nc=3\n", "a=1\nb=2\nc=new\n", "a=local\nb=2\nc=3\n"}});
  const support::Result r = support::RunInChild([&] {
    const MergePlan plan = PlanMerge(previous, pristine, working, scratch);
    // Overwrites the update's file between planning and applying. If ApplyMerge read it again, the
    // product would end with c=later instead of the planned c=new.
    WriteFile(pristine + "/conf/a.conf", "a=1\nb=2\nc=later\n");
    // What ApplyMerge returns is printed by the child, the parent's way to see it; "0" here means
    // no conflict.
    support::SayInChild(std::to_string(ApplyMerge(plan, MergeTargets{.ConflictsFile = tmp / "work/conflicts.yaml"})));
  });
  // The parts of a result are the child's output, its messages and its exit status.
  EXPECT_EQ(r,
            (support::Result{"0", "Merging configurations...\nSuccessfully completed merging configurations.\n", 0}));
  EXPECT_EQ(ReadAll(working + "/conf/a.conf"), "a=local\nb=2\nc=new\n");
  // Applying the plan also deletes the scratch folder that planning used.
  EXPECT_FALSE(stdfs::exists(scratch));
}

// Where the system starts no thread, the comparisons run on the calling
// thread: the plan is the same. A user allowed no more processes than it has
// cannot start one; root is not bound by that limit, so root's child becomes
// nobody. The text merge needs neither a thread nor a process.
TEST_F(MergePlanFixture, ThePlanIsTheSameWhereNoThreadCanBeStarted) {
  lay({{"/lib/a.jar", "jar 1", "jar 2", "jar 1"},
       {"/lib/b.jar", "same", "same", "same"},
       {"/conf/c.conf", "a\nb\nc\n", "a\nb\nC\n", "A\nb\nc\n"}});
  // The trees belong to the user running the test. When that is root, the child becomes another
  // user, who must still be able to read the copies and write to the scratch folder.
  for (const auto& entry : stdfs::recursive_directory_iterator(tmp.Path())) {
    stdfs::permissions(entry.path(), stdfs::perms::all, stdfs::perm_options::add);
  }
  // The iterator visits what lies below the folder but not the folder itself, which must be open
  // to the other user too.
  stdfs::permissions(tmp.Path(), stdfs::perms::all, stdfs::perm_options::add);
  const support::Result r = support::RunInChild([&] {
    // The group goes first: once the user is no longer root, the process may not change its group.
    // The statuses 3 and 4 tell which preparation failed, and either one fails the comparison with
    // 0.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    // Both the soft and the hard limit are zero, and the child's own process already exceeds that,
    // so starting a thread fails for an unprivileged user.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
    // Has to come after the limit is set, or the comparisons could still run on threads.
    const MergePlan plan = PlanMerge(previous, pristine, working, scratch);
    for (const PlannedFile& f : plan.Files) {
      support::SayInChild(f.Path + " " + std::to_string(static_cast<int>(f.Action)) + "\n");
    }
  });
  // The jar comes before the text although /conf sorts before /lib, as archives precede texts in
  // the plan. The empty messages show that the missing threads are not reported.
  EXPECT_EQ(r, (support::Result{"/lib/a.jar " + std::to_string(static_cast<int>(MergeAction::Replace)) +
                                    "\n/conf/c.conf " + std::to_string(static_cast<int>(MergeAction::Merge)) + "\n",
                                "", 0}));
}

}  // namespace merge_plan_test
}  // namespace product
