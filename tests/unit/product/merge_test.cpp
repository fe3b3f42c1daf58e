/*
 * Runs the merge on real file trees and checks what is printed, how the process ends and what the
 * product holds afterwards. A test arranges the previous copy, the pristine new copy and the
 * working product, then calls MergeConfigs in a child process, whose output, messages and exit
 * status come back as one Result. A table of path cases covers paths that change between file and
 * folder, added or removed files that meet the administrator's own, and folders beside web
 * archives. Conflicts leave side files and a conflicts.yaml in the work folder, which a later call
 * of ContinueMerge uses up. The parent sees none of the child's memory, so it checks just files
 * and results.
 */
#include "product/merge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "config/installation.h"
#include "console/log.h"
#include "console/output.h"
#include "product/continue_merge.h"
#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace product {
namespace {

using support::ModeOf;
using support::NamesIn;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;
namespace stdfs = std::filesystem;

// Printed once planning is over and before the first change. A message that comes without it
// therefore belongs to a failure during planning.
const std::string mergingMsg = "Merging configurations...\n";
// Ends a run without conflicts, even one that gave warnings; with conflicts, conflictsMsg takes
// its place.
const std::string mergedMsg = "Successfully completed merging configurations.\n";
// The paths of the conflicting files follow directly, one on each line, so the tests append them
// to this text.
const std::string conflictsMsg =
    "Merging configurations failed.\n"
    "Conflicts found in the following file(s). Please review the below file(s), resolve conflicts, and save with "
    "'.final' extension. Then, issue the command with the option '--continue'\n";
// Has no line break at its end because each listed path brings one in front of it. The tests add
// the last one after the list.
const std::string detailsHeading = "\nThe following files will be modified in the update process.";
// After the list of conflicts, when one of them has its marked-up merge.
const std::string mergedHint = support::MergedHint;

// Everything below the folder, sorted: a folder as "name/", a file as
// "name=content", anything else by its kind.
std::vector<std::string> ContentsOf(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& name : support::TreeOf(root)) {
    struct stat st {};
    // A symbolic link is described as itself and ends up as "(other)", so the listing does not
    // read through it.
    if (::lstat((root + "/" + name).c_str(), &st) != 0) throw std::runtime_error("lstat " + name);
    if (S_ISDIR(st.st_mode)) {
      // The slash is added to names that are already sorted. The order is therefore that of the
      // bare names: "repository/", "repository.war", "repository/WEB-INF", as a dot sorts before a
      // slash.
      entries.push_back(name + "/");
    } else if (S_ISREG(st.st_mode)) {
      entries.push_back(name + "=" + ReadAll(root + "/" + name));
    } else {
      // Such an entry is named but not opened, since reading a FIFO would wait for a writer.
      entries.push_back(name + (S_ISFIFO(st.st_mode) ? " (fifo)" : " (other)"));
    }
  }
  return entries;
}

// The merge as the update driver runs it, its plan listed with --details.
int mergeCopies(const std::string& previous, const std::string& pristine, const std::string& product,
                const std::string& backup, bool details = false) {
  // Returns the number of conflicts. The callback receives the finished plan before anything is
  // applied, which is why the listing is expected ahead of mergingMsg.
  return MergeConfigs(previous, pristine, product, backup, [details](const MergePlan& plan) {
    if (details) console::WriteErr(DetailsListing(plan));
  });
}

// The text with every "{W}" replaced by the product's path and every "{B}"
// by the backup folder's.
std::string Expand(std::string text, const std::string& working, const std::string& backup) {
  // Needed because the tables are fixed texts, while the temporary folder gets its path when the
  // fixture is built. Texts without a mark pass through unchanged.
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{W}", working}, {"{B}", backup}}) {
    // Continuing after the inserted path keeps the loop finite and fills in repeated marks, as in
    // the web archive warning, which names the product's path twice.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// Two pristine copies side by side in a work folder, as the update driver
// lays them out, and the administrator's product.
class MergeTest : public ::testing::Test {
 protected:
  // A derived fixture can give the product folder an unusual name. The three roots are created
  // here so that a test may leave one of them empty; the scratch folder and conflicts.yaml are
  // not, so their absence afterwards means something.
  explicit MergeTest(const std::string& productName = "product") : working(tmp / productName) {
    stdfs::create_directories(previous);
    stdfs::create_directories(pristine);
    stdfs::create_directories(working);
  }

  // The same file in all three trees.
  void everywhere(const std::string& relative, const std::string& content) {
    // The starting point of a path nobody changed. Tests then overwrite or delete single copies:
    // in pristine for the update's change, in working for the administrator's.
    for (const auto& root : {previous, pristine, working}) WriteFile(root + relative, content);
  }

  // The installation whose work folder holds the pristine copies, with a
  // backup made before the update (or none).
  void useRecord(bool backupRecorded = true) {
    // Called inside the child, so the parent's installation keeps its initial state and a second
    // child has to call it again.
    installation.ProductRoot = working;
    installation.Home = home;
    // Together with Home and Pattern this has to match the path in work. ContinueMerge gets only
    // the installation and finds the conflicts file through these values.
    installation.UUID = "u-1";
    installation.Product.Pattern = "store-server-5.1.0";
    // Without a recorded backup, the warning about a deleted file with local changes says so
    // instead of naming a folder.
    installation.Product.LastBackUpFolder = backupRecorded ? backup : "";
  }

  // Runs the merge in a child; its result is printed on standard output.
  Result merge(bool details = false, bool backupRecorded = true) {
    // A merge that fails ends its process with status 1, which must not be the test's own. Such a
    // run ends before the count is printed, so its Result has an empty first part.
    return RunInChild([&] {
      useRecord(backupRecorded);
      support::SayInChild(std::to_string(
          mergeCopies(previous, pristine, installation.ProductRoot, installation.Product.LastBackUpFolder, details)));
    });
  }

  // `update --continue`, in a child.
  Result finish() {
    // Needs the conflicts.yaml of an earlier merge() and a .final file for the conflict. It prints
    // no count, so the first part of its Result is empty.
    return RunInChild([&] {
      useRecord();
      ContinueMerge(installation);
    });
  }

  // Declared first because the paths below are built from it, each from members above it.
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string backup = home + "/backup/store-server-5.1.0-1700000000000";
  // The layout of a work folder: home, products, the product's pattern, then the installation's
  // UUID.
  const std::string work = home + "/products/store-server-5.1.0/u-1";
  const std::string previous = work + "/previous";
  const std::string pristine = work + "/default";
  // Scratch folder of the merge, gone again after a completed run.
  const std::string diffDir = work + "/diff";
  // Lies in the work folder, outside the product. It exists after a merge just when there were
  // conflicts.
  const std::string conflictsFile = work + "/conflicts.yaml";
  const std::string working;
  config::Installation installation;
};

TEST_F(MergeTest, IdenticalCopiesChangeNothing) {
  everywhere("/conf/a.conf", "a=1\n");
  // Both pristine copies still hold a=1, so the update has no change here and the local a=2 must
  // survive.
  WriteFile(working + "/conf/a.conf", "a=2\n");
  EXPECT_EQ(merge(), (Result{"0", mergingMsg + "Successfully completed merging configurations.\n", 0}));
  EXPECT_EQ(ReadAll(working + "/conf/a.conf"), "a=2\n");
  EXPECT_FALSE(stdfs::exists(diffDir));
  EXPECT_FALSE(stdfs::exists(conflictsFile));
}

// Puts the different kinds of change into one run, so that they also have to work beside each
// other. One of them, clash.conf, ends as a conflict, and the others must be applied all the same.
TEST_F(MergeTest, CarriesEveryKindOfChangeIntoTheProduct) {
  everywhere("/conf/same.conf", "same\n");
  WriteFile(working + "/conf/same.conf", "edited by hand\n");

  // Edited by the administrator on another line than the update.
  everywhere("/conf/clean.conf", "a=1\nb=2\nc=3\nd=4\n");
  // The tight mode shows later whether rewriting the merged file kept the product's permission
  // bits.
  WriteFile(working + "/conf/clean.conf", "a=local\nb=2\nc=3\nd=4\n", 0600);
  // A file of the server's own user keeps its owner (only root can try).
  const bool root = ::geteuid() == 0;
  // An ordinary user may not give files away, so elsewhere this part is left out here and in the
  // check below.
  if (root) {
    ASSERT_EQ(::chown((working + "/conf/clean.conf").c_str(), 4321, 4322), 0);
  }
  WriteFile(pristine + "/conf/clean.conf", "a=1\nb=2\nc=3\nd=new\n");

  // Edited on the same line.
  everywhere("/conf/clash.conf", "x=1\ny=2\nz=3\n");
  WriteFile(working + "/conf/clash.conf", "x=1\ny=local\nz=3\n");
  WriteFile(pristine + "/conf/clash.conf", "x=1\ny=new\nz=3\n");

  // Never edited: the new version, keeping the product's permission bits.
  everywhere("/conf/plain.conf", "p=1\n");
  // The two modes differ so that the check can tell whose was kept: 0640 of the product, not 0644
  // of the new version.
  WriteFile(working + "/conf/plain.conf", "p=1\n", 0640);
  WriteFile(pristine + "/conf/plain.conf", "p=2\n", 0644);

  // The product has neither this file nor its folder, so the folder has to be created and the mode
  // comes from the new version.
  WriteFile(pristine + "/lib/new/added.txt", "added\n", 0755);

  everywhere("/bin/removed.sh", "rm\n");
  // Deletes the file but leaves the empty folder in the new version, so the product's bin stays as
  // well.
  stdfs::remove(pristine + "/bin/removed.sh");
  // Removed by the update and already deleted by the administrator.
  WriteFile(previous + "/bin/gone.sh", "gone\n");

  everywhere("/lib/a.jar", "jar-1");
  // A replaced archive is expected to take over the new version's mode 0755, unlike plain.conf
  // above.
  WriteFile(pristine + "/lib/a.jar", "jar-2", 0755);

  everywhere("/webapps/app.war", "war-1");
  WriteFile(pristine + "/webapps/app.war", "war-2");
  // The WEB-INF folder marks app as the unpacked form of app.war, so it goes when the archive
  // changes. The folder other has no archive of its name and stays.
  WriteFile(working + "/webapps/app/WEB-INF/web.xml", "unpacked\n");
  WriteFile(working + "/webapps/other/keep.txt", "keep\n");

  // Only a folder name holds ".jar": replaced, not merged, despite the edit.
  everywhere("/lib.jar.d/notes.txt", "n=1\nm=1\n");
  WriteFile(working + "/lib.jar.d/notes.txt", "n=local\nm=1\n");
  WriteFile(pristine + "/lib.jar.d/notes.txt", "n=1\nm=2\n");

  // Symbolic links are neither compared nor carried over.
  WriteFile(previous + "/conf/target-a", "a\n");
  WriteFile(pristine + "/conf/target-a", "a\n");
  WriteFile(working + "/conf/target-a", "a\n");
  stdfs::create_symlink("target-a", previous + "/conf/link");
  // Leads somewhere else than the link in the previous copy, so a comparison that followed links
  // would find a change.
  stdfs::create_symlink("/etc/hostname", pristine + "/conf/link");
  // Exists only in the new version; were links carried over, it would appear in the listing and
  // among the names in conf.
  stdfs::create_symlink("target-a", pristine + "/conf/new-link");

  const std::string clash = working + "/conf/clash.conf";
  // The listing is grouped: removed, added, archives, web archives, texts. Inside a group the
  // order is that of the walk by folder, so /lib/a.jar precedes /lib.jar.d/notes.txt. The
  // conflicting file is listed as updated too, because the list shows the update's changes and not
  // their outcome. One conflict gives "1" with exit status 0.
  EXPECT_EQ(merge(true), (Result{"1",
                                 "\nThe following files will be modified in the update process."
                                 "\nREMOVED : /bin/gone.sh"
                                 "\nREMOVED : /bin/removed.sh"
                                 "\nADDED : /lib/new/added.txt"
                                 "\nUPDATED : /lib/a.jar"
                                 "\nUPDATED : /lib.jar.d/notes.txt"
                                 "\nUPDATED : /webapps/app.war"
                                 "\nUPDATED : /conf/clash.conf"
                                 "\nUPDATED : /conf/clean.conf"
                                 "\nUPDATED : /conf/plain.conf"
                                 "\n"
                                 "Merging configurations...\n" +
                                     conflictsMsg + clash + "\n" + mergedHint,
                                 0}));

  EXPECT_EQ(ReadAll(working + "/conf/same.conf"), "edited by hand\n");
  EXPECT_EQ(ReadAll(working + "/conf/clean.conf"), "a=local\nb=2\nc=3\nd=new\n");
  EXPECT_EQ(ModeOf(working + "/conf/clean.conf"), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat((working + "/conf/clean.conf").c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(ReadAll(working + "/conf/plain.conf"), "p=2\n");
  EXPECT_EQ(ModeOf(working + "/conf/plain.conf"), 0640u);

  // A conflict leaves the product's file as the administrator had it, so the server can go on
  // using it until the conflict is resolved.
  EXPECT_EQ(ReadAll(clash), "x=1\ny=local\nz=3\n");
  EXPECT_EQ(ReadAll(clash + ".old"), "x=1\ny=2\nz=3\n");
  EXPECT_EQ(ReadAll(clash + ".updated"), "x=1\ny=new\nz=3\n");
  // Shows what the update changed, from the previous to the new copy, and therefore y=2 and y=new
  // but not y=local.
  EXPECT_EQ(ReadAll(clash + ".diff"), "--- " + clash + ".old\n+++ " + clash + ".updated\n@@ -2 +2 @@\n-y=2\n+y=new\n");
  // Lines both sides agree on stay outside the markers. Between them stand the administrator's
  // line, the previous one and the update's, in that order.
  EXPECT_EQ(ReadAll(clash + ".merged"),
            "x=1\n<<<<<<< yours\ny=local\n||||||| previous\ny=2\n=======\ny=new\n>>>>>>> update\nz=3\n");
  // The key is the path inside the product, while the four values are full paths. The final file
  // is only announced: the administrator has to write it.
  EXPECT_EQ(ReadAll(conflictsFile),
            "patchFile:\n"
            "  /conf/clash.conf:\n"
            "    oldFile: " +
                clash + ".old\n    updatedFile: " + clash + ".updated\n    diffFile: " + clash +
                ".diff\n    finalFile: " + clash + ".final\n");
  EXPECT_EQ(ModeOf(conflictsFile), 0644u);
  // The complete list of names: no link was carried over, no .final was created and no temporary
  // file was left behind.
  EXPECT_EQ(NamesIn(working + "/conf"),
            (std::vector<std::string>{"clash.conf", "clash.conf.diff", "clash.conf.merged", "clash.conf.old",
                                      "clash.conf.updated", "clean.conf", "plain.conf", "same.conf", "target-a"}));

  EXPECT_EQ(ReadAll(working + "/lib/new/added.txt"), "added\n");
  EXPECT_EQ(ModeOf(working + "/lib/new/added.txt"), 0755u);
  EXPECT_EQ(NamesIn(working + "/bin"), std::vector<std::string>{});
  EXPECT_EQ(ReadAll(working + "/lib/a.jar"), "jar-2");
  EXPECT_EQ(ModeOf(working + "/lib/a.jar"), 0755u);
  EXPECT_EQ(ReadAll(working + "/lib.jar.d/notes.txt"), "n=1\nm=2\n");
  EXPECT_EQ(ReadAll(working + "/webapps/app.war"), "war-2");
  EXPECT_EQ(NamesIn(working + "/webapps"), (std::vector<std::string>{"app.war", "other"}));
  EXPECT_FALSE(stdfs::exists(diffDir));
}

// Enough files that the comparisons run far ahead of the walk: the
// outcomes are still recorded, listed and applied in walk order.
TEST_F(MergeTest, ManyFilesAreRecordedInWalkOrder) {
  // One text for each group of the listing. The loop meets the groups mixed, but the output shows
  // them one after the other.
  std::string removed;
  std::string added;
  std::string archives;
  std::string texts;
  for (int folder = 0; folder < 7; ++folder) {
    for (int i = 0; i < 100; ++i) {
      // Three digits make the names sort as the loop counts, f002 before f010, so appending in
      // loop order gives walk order. Every fifth file is a jar.
      const std::string relative = fmt::format("/d{}/f{:03}.{}", folder, i, i % 5 == 0 ? "jar" : "txt");
      everywhere(relative, fmt::format("{} v1\n", relative));
      // In each folder this picks 3, 20, 37, 54, 71 and 88, while the next branch picks 0, 13, 26
      // and so on up to 91. The two sets share no number.
      if (i % 17 == 3) {
        stdfs::remove(pristine + relative);
        removed += "\nREMOVED : " + relative;
      } else if (i % 13 == 0) {
        WriteFile(pristine + relative, fmt::format("{} v2\n", relative));
        (i % 5 == 0 ? archives : texts) += "\nUPDATED : " + relative;
      }
      // Independent of the branches above: at 0 the file f000.jar is updated and g000.txt is
      // added.
      if (i % 19 == 0) {
        const std::string fresh = fmt::format("/d{}/g{:03}.txt", folder, i);
        WriteFile(pristine + fresh, "new\n");
        added += "\nADDED : " + fresh;
      }
    }
  }
  EXPECT_EQ(merge(true),
            (Result{"0", detailsHeading + removed + added + archives + texts + "\n" + mergingMsg + mergedMsg, 0}));
  // Nothing was edited locally, so carrying over the update must make the product equal to the new
  // version.
  EXPECT_EQ(ContentsOf(working), ContentsOf(pristine));
}

TEST_F(MergeTest, FilesThatCannotBeMergedInPlaceBecomeConflicts) {
  // Deleted by the administrator, with its folder.
  everywhere("/conf/a.conf", "a=1\n");
  // Gives the update a change to carry over. With equal pristine copies the deletion alone would
  // be no conflict.
  WriteFile(pristine + "/conf/a.conf", "a=2\n");
  // The folder goes too, so the merge has to create it again before it can place the side files.
  stdfs::remove_all(working + "/conf");
  // A symbolic link to a file kept elsewhere stays a link.
  everywhere("/etc/b.conf", "b=1\n");
  WriteFile(pristine + "/etc/b.conf", "b=2\n");
  stdfs::remove(working + "/etc/b.conf");
  WriteFile(tmp / "shared/b.conf", "b=1\n");
  // Writing through the link would change a file outside the product, and replacing it would cut
  // the administrator's connection to that file. The change is therefore offered as a conflict,
  // although the content is still b=1.
  stdfs::create_symlink(tmp / "shared/b.conf", working + "/etc/b.conf");

  const std::string a = working + "/conf/a.conf";
  const std::string b = working + "/etc/b.conf";
  // Two conflicts, and no mergedHint after the paths, because neither file gets a .merged beside
  // it.
  EXPECT_EQ(merge(), (Result{"2", mergingMsg + conflictsMsg + a + "\n" + b + "\n", 0}));
  // A file the administrator deleted is not brought back; the update's version waits in the
  // .updated file.
  EXPECT_FALSE(stdfs::exists(a));
  EXPECT_EQ(ReadAll(a + ".old"), "a=1\n");
  EXPECT_EQ(ReadAll(a + ".updated"), "a=2\n");
  EXPECT_EQ(ReadAll(a + ".diff"), "--- " + a + ".old\n+++ " + a + ".updated\n@@ -1 +1 @@\n-a=1\n+a=2\n");
  EXPECT_TRUE(stdfs::is_symlink(b));
  EXPECT_EQ(ReadAll(tmp / "shared/b.conf"), "b=1\n");
  EXPECT_EQ(ReadAll(b + ".updated"), "b=2\n");
  // Neither was merged line by line: no marked-up merge, and no line about one.
  EXPECT_FALSE(stdfs::exists(a + ".merged"));
  EXPECT_FALSE(stdfs::exists(b + ".merged"));
}

TEST_F(MergeTest, FailuresEndTheRunNamingTheFile) {
  // A removed file that cannot be deleted: a folder holds its place.
  everywhere("/conf/old.conf", "old\n");
  stdfs::remove(pristine + "/conf/old.conf");
  stdfs::remove(working + "/conf/old.conf");
  // The folder has content, so it could not be taken for an empty one that may simply be removed.
  WriteFile(working + "/conf/old.conf/inside", "x\n");
  const std::string target = working + "/conf/old.conf";
  // mergingMsg comes first because the failure happens while changes are applied. The first part
  // is empty: the process ended before it could print a count.
  EXPECT_EQ(merge(), (Result{"",
                             mergingMsg + "kavo-update: unable to delete file. " + target + " reason: remove " +
                                 target + ": Is a directory\n",
                             1}));
}

TEST_F(MergeTest, AFailedCopyLeavesTheProductsFileWhole) {
  // An added file whose source cannot be read, over a file of the same name.
  support::MakeSocket(pristine + "/added.jar");
  // For an archive the update's file replaces one of the same name without a conflict, so the copy
  // is really attempted here.
  WriteFile(working + "/added.jar", "mine");
  const std::string source = pristine + "/added.jar";
  const std::string target = working + "/added.jar";
  // Opening a socket as a file fails for root too, so the error does not depend on who runs the
  // test, as one from missing permissions would.
  EXPECT_EQ(merge(), (Result{"",
                             mergingMsg + "kavo-update: unable to copy file '" + source + "' to '" + target +
                                 "' reason: open " + source + ": No such device or address\n",
                             1}));
  EXPECT_EQ(ReadAll(target), "mine");
  // The single name shows that the failed copy left no temporary file beside the target.
  EXPECT_EQ(NamesIn(working), std::vector<std::string>{"added.jar"});
}

TEST_F(MergeTest, AFullDiskEndsTheRunWithoutLeavingAPartialFileInTheProduct) {
  // The update adds an archive too large for what is left on the disk; the
  // administrator already has a file of that name, which the archive replaces.
  WriteFile(pristine + "/conf/a.jar", std::string(20000, 'a'));
  WriteFile(working + "/conf/a.jar", "mine\n");
  const std::string source = pristine + "/conf/a.jar";
  const std::string target = working + "/conf/a.jar";
  // The limit applies to the process that sets it, hence the child. The archive has 20000 bytes
  // and the limit is 15000, so the copy breaks off partway.
  const Result r =
      RunInChild([&] { support::WithFileSizeLimit(15000, [&] { mergeCopies(previous, pristine, working, ""); }); });
  EXPECT_EQ(r, (Result{"",
                       mergingMsg + "kavo-update: unable to copy file '" + source + "' to '" + target +
                           "' reason: copy " + source + ": File too large\n",
                       1}));
  // The names show no leftover of the partial copy, and the next check shows the administrator's
  // content. The new file may take the old one's place only when it is complete.
  EXPECT_EQ(support::TreeOf(working), (std::vector<std::string>{"conf", "conf/a.jar"}));
  EXPECT_EQ(ReadAll(target), "mine\n");
  // The failed run also leaves neither a scratch folder nor a conflicts.yaml in the work folder.
  EXPECT_EQ(support::TreeOf(work),
            (std::vector<std::string>{"default", "default/conf", "default/conf/a.jar", "previous"}));
}

TEST_F(MergeTest, AFileThatCannotBeComparedEndsTheRunWithTheDigestMessage) {
  // Both pristine copies need the path, or it would count as removed or added instead of being
  // compared.
  support::MakeSocket(previous + "/x.conf");
  support::MakeSocket(pristine + "/x.conf");
  const std::string old = previous + "/x.conf";
  // The previous copy is the one named. mergingMsg is missing because the comparison belongs to
  // planning, so the product has not been changed yet.
  EXPECT_EQ(merge(), (Result{"", support::CannotDigest(old, "open " + old + ": No such device or address"), 1}));
}

// The three trees of one case.
struct Trees {
  std::string Previous;
  std::string Pristine;
  std::string Working;
};

// A path whose kind changes between the two pristine copies, or where the
// administrator's own file meets an added or a removed one. Every case runs
// with --details; "{W}" in the expected texts stands for the product's path
// and "{B}" for the backup folder's.
struct PathCase {
  const char* Name = "";
  // A plain function pointer: the lambdas in the table cannot capture anything and learn the
  // folders from Trees alone. It must be set, since the test calls it unchecked.
  void (*Arrange)(const Trees&) = nullptr;
  bool BackupRecorded = true;
  // Paths here are relative to the product, so this text is compared as it stands, without
  // Expand().
  std::string Listing = "";  // the pieces after the details heading
  std::string Err = "";      // after "Merging configurations...\n"
  // A text because it is compared with what the child printed.
  std::string Conflicts = "0";
  // Compared as a whole, so a leftover side file or temporary fails the case just like a missing
  // file.
  std::vector<std::string> Product = {};  // the whole product afterwards
  std::string ConflictsYaml = "";         // empty: no conflicts.yaml
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.Name; }

// Joins the fixture with the table's parameter; the folders are new for each case.
class PathCaseMergeTest : public MergeTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathCaseMergeTest, CarriesTheChangeOrKeepsTheAdministratorsFiles) {
  const PathCase& c = GetParam();
  // Runs in the parent before the child starts, so the child finds the trees complete.
  c.Arrange(Trees{previous, pristine, working});
  EXPECT_EQ(merge(true, c.BackupRecorded),
            (Result{c.Conflicts, detailsHeading + c.Listing + "\n" + mergingMsg + Expand(c.Err, working, backup), 0}));
  std::vector<std::string> product;
  // Contents can hold full paths as well: the .diff of a conflict names the .old and .updated
  // files.
  for (const auto& entry : c.Product) product.push_back(Expand(entry, working, backup));
  EXPECT_EQ(ContentsOf(working), product);
  if (c.ConflictsYaml.empty()) {
    EXPECT_FALSE(stdfs::exists(conflictsFile));
  } else {
    EXPECT_EQ(ReadAll(conflictsFile), Expand(c.ConflictsYaml, working, backup));
  }
  EXPECT_FALSE(stdfs::exists(diffDir));
}

// Takes the trees as a list, because many cases leave a path out of one of them; a file missing
// from the new version counts as removed.
void WriteEach(const std::vector<std::string>& roots, const std::string& relative, const std::string& content) {
  for (const auto& root : roots) WriteFile(root + relative, content);
}

// Expected once, although the new folder brings a.conf and b/c.conf: the warning is given for the
// folder, not for each file in it.
const std::string keptFile =
    "[WARNING] '{W}/conf/x' is a folder in the new version, but the file there was changed or is not a regular "
    "file; it is kept as it is and the new folder's files are not installed\n";

// The new version's folder where the previous one had the file /conf/x.
void FileBecomesFolder(const Trees& t) {
  // The product gets nothing at /conf/x here. What stands there decides the outcome, so each case
  // adds its own.
  WriteFile(t.Previous + "/conf/x", "x=1\n");
  WriteFile(t.Pristine + "/conf/x/a.conf", "a\n");
  WriteFile(t.Pristine + "/conf/x/b/c.conf", "c\n");
}

// The new version's file where the previous one had the folder /conf/y.
void FolderBecomesFile(const Trees& t) {
  // The product's files equal the previous ones, so the update may delete them all and the emptied
  // folder can make way for the file.
  WriteEach({t.Previous, t.Working}, "/conf/y/a.conf", "a\n");
  WriteEach({t.Previous, t.Working}, "/conf/y/sub/b.conf", "b\n");
  WriteFile(t.Pristine + "/conf/y", "y\n");
}

// The removal stands before the additions here and in the next text. What occupies the path has to
// go before something of another kind can be put there.
const std::string fileBecomesFolderListing = "\nREMOVED : /conf/x\nADDED : /conf/x/a.conf\nADDED : /conf/x/b/c.conf";
const std::string folderBecomesFileListing =
    "\nREMOVED : /conf/y/a.conf\nREMOVED : /conf/y/sub/b.conf\nADDED : /conf/y";

// Ends where the two cases part: one goes on with the backup folder, the other with the note that
// no backup is recorded.
const std::string editedRemoval = "'{W}/conf/legacy.properties' had local changes and is removed by the update; ";

// /conf/legacy.properties is removed by the update after the administrator
// edited it; /conf/plain.properties, removed too, they never touched.
void RemovedAfterAnEdit(const Trees& t) {
  // Keeps conf in the new version, so the folder outlives the two removed files.
  WriteEach({t.Previous, t.Pristine, t.Working}, "/conf/server.xml", "s\n");
  WriteEach({t.Previous, t.Working}, "/conf/plain.properties", "p=1\n");
  WriteFile(t.Previous + "/conf/legacy.properties", "a=1\n");
  // Differs from the previous a=1, which is what brings the warning. The file is still deleted.
  WriteFile(t.Working + "/conf/legacy.properties", "a=local\n");
}

// A changed /webapps/app.war, with the product's version of the folder
// app beside it.
void ChangedWebArchive(const Trees& t) {
  // The archive itself is not edited locally, so the cases differ only in what lies at
  // /webapps/app.
  WriteEach({t.Previous, t.Working}, "/webapps/app.war", "war-1");
  WriteFile(t.Pristine + "/webapps/app.war", "war-2");
}

// Takes the path without its ending: "/bin" gives a warning about the folder {W}/bin and the
// archive {W}/bin.war. The marks stay in the text until the test expands them.
std::string keptUnpacked(const std::string& relative) {
  return "[WARNING] '{W}" + relative + "' does not look like the unpacked folder of the web archive '{W}" + relative +
         ".war'; it is kept as it is\n";
}

// A file gives way to a folder only when the product's copy is missing or equals the previous one;
// an edited file, a FIFO or a folder there is kept with a warning. A folder gives way to a file
// once nothing of the administrator's is left in it. Where something is kept, the run goes on and
// still counts no conflict. Two different files of one name do count: the previous text is empty
// then, so .old is an empty file and the diff starts at "-0,0".
INSTANTIATE_TEST_SUITE_P(
    Cases, PathCaseMergeTest,
    ::testing::Values(
        PathCase{.Name = "FileBecomesFolderOverAnUnchangedOrMissingFile",
                 .Arrange =
                     [](const Trees& t) {
                       FileBecomesFolder(t);
                       // Equal to the previous copy, so it holds no work of the administrator and
                       // may be deleted to make room for the folder.
                       WriteFile(t.Working + "/conf/x", "x=1\n");
                       // Nothing of the product at /lib/w.
                       WriteFile(t.Previous + "/lib/w", "w=1\n");
                       // Here the removal finds nothing to delete, and the folder is created all
                       // the same.
                       WriteFile(t.Pristine + "/lib/w/d.conf", "d\n");
                     },
                 .Listing = "\nREMOVED : /conf/x\nREMOVED : /lib/w\nADDED : /conf/x/a.conf\nADDED : /conf/x/b/c.conf"
                            "\nADDED : /lib/w/d.conf",
                 .Err = mergedMsg,
                 .Product = {"conf/", "conf/x/", "conf/x/a.conf=a\n", "conf/x/b/", "conf/x/b/c.conf=c\n", "lib/",
                             "lib/w/", "lib/w/d.conf=d\n"}},
        PathCase{.Name = "FileBecomesFolderOverAChangedFile",
                 .Arrange =
                     [](const Trees& t) {
                       FileBecomesFolder(t);
                       // Differs from x=1, so the file stays and both files of the new folder are
                       // left out.
                       WriteFile(t.Working + "/conf/x", "x=local\n");
                       // Met after the kept file: the run goes on.
                       WriteFile(t.Pristine + "/lib/z.txt", "z\n");
                     },
                 .Listing = fileBecomesFolderListing + "\nADDED : /lib/z.txt",
                 .Err = keptFile + mergedMsg,
                 .Product = {"conf/", "conf/x=x=local\n", "lib/", "lib/z.txt=z\n"}},
        PathCase{.Name = "FileBecomesFolderOverAFifo",
                 .Arrange =
                     [](const Trees& t) {
                       FileBecomesFolder(t);
                       // mkfifo does not create missing parent folders.
                       stdfs::create_directories(t.Working + "/conf");
                       // Comparing its content would block the child, so the merge has to look at
                       // the kind of the entry first.
                       if (::mkfifo((t.Working + "/conf/x").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
                     },
                 .Listing = fileBecomesFolderListing,
                 .Err = keptFile + mergedMsg,
                 .Product = {"conf/", "conf/x (fifo)"}},
        PathCase{.Name = "FileBecomesFolderOverAFolderOfTheAdministrators",
                 .Arrange =
                     [](const Trees& t) {
                       FileBecomesFolder(t);
                       // A folder is already there, but it is not the file the previous version
                       // installed. The new files are not mixed into it.
                       WriteFile(t.Working + "/conf/x/own.conf", "own\n");
                     },
                 .Listing = fileBecomesFolderListing,
                 .Err = keptFile + mergedMsg,
                 .Product = {"conf/", "conf/x/", "conf/x/own.conf=own\n"}},
        PathCase{.Name = "FolderBecomesFileOverAnUnchangedFolder",
                 .Arrange = FolderBecomesFile,
                 .Listing = folderBecomesFileListing,
                 .Err = mergedMsg,
                 .Product = {"conf/", "conf/y=y\n"}},
        PathCase{.Name = "FolderBecomesFileOverAFolderWithALocalFile",
                 .Arrange =
                     [](const Trees& t) {
                       FolderBecomesFile(t);
                       // The two unchanged files of the folder and its emptied sub are removed,
                       // yet this one keeps the folder in place, and with it the new file out.
                       WriteFile(t.Working + "/conf/y/mine.conf", "mine\n");
                     },
                 .Listing = folderBecomesFileListing,
                 .Err = "[WARNING] '{W}/conf/y' is a file in the new version, but the folder there holds files of "
                        "the administrator; it is kept and the new file is not installed\n" +
                        mergedMsg,
                 .Product = {"conf/", "conf/y/", "conf/y/mine.conf=mine\n"}},
        PathCase{.Name = "AddedFileTheProductAlreadyHasAlike",
                 .Arrange =
                     [](const Trees& t) {
                       // Equal content leaves nothing to decide: the path is listed as added, but
                       // no side files are written.
                       WriteEach({t.Pristine, t.Working}, "/conf/custom.xml", "<c/>\n");
                     },
                 .Listing = "\nADDED : /conf/custom.xml",
                 .Err = mergedMsg,
                 .Product = {"conf/", "conf/custom.xml=<c/>\n"}},
        PathCase{.Name = "AddedFileTheAdministratorAlsoMade",
                 .Arrange =
                     [](const Trees& t) {
                       WriteFile(t.Pristine + "/conf/custom.xml", "<theirs/>\n");
                       WriteFile(t.Working + "/conf/custom.xml", "<mine/>\n");
                     },
                 .Listing = "\nADDED : /conf/custom.xml",
                 .Err = conflictsMsg + "{W}/conf/custom.xml\n" + mergedHint,
                 .Conflicts = "1",
                 .Product = {"conf/", "conf/custom.xml=<mine/>\n",
                             "conf/custom.xml.diff=--- {W}/conf/custom.xml.old\n+++ {W}/conf/custom.xml.updated\n"
                             "@@ -0,0 +1 @@\n+<theirs/>\n",
                             "conf/custom.xml.merged=<<<<<<< yours\n<mine/>\n||||||| previous\n=======\n<theirs/>\n"
                             ">>>>>>> update\n",
                             "conf/custom.xml.old=", "conf/custom.xml.updated=<theirs/>\n"},
                 .ConflictsYaml = "patchFile:\n"
                                  "  /conf/custom.xml:\n"
                                  "    oldFile: {W}/conf/custom.xml.old\n"
                                  "    updatedFile: {W}/conf/custom.xml.updated\n"
                                  "    diffFile: {W}/conf/custom.xml.diff\n"
                                  "    finalFile: {W}/conf/custom.xml.final\n"},
        PathCase{.Name = "RemovedFileTheAdministratorEdited",
                 .Arrange = RemovedAfterAnEdit,
                 .Listing = "\nREMOVED : /conf/legacy.properties\nREMOVED : /conf/plain.properties",
                 .Err = "[WARNING] " + editedRemoval + "the changed version is in the backup '{B}'\n" + mergedMsg,
                 .Product = {"conf/", "conf/server.xml=s\n"}},
        PathCase{.Name = "RemovedFileTheAdministratorEditedWithoutABackup",
                 .Arrange = RemovedAfterAnEdit,
                 .BackupRecorded = false,
                 .Listing = "\nREMOVED : /conf/legacy.properties\nREMOVED : /conf/plain.properties",
                 .Err = "[WARNING] " + editedRemoval + "no backup of the product is recorded\n" + mergedMsg,
                 .Product = {"conf/", "conf/server.xml=s\n"}},
        PathCase{.Name = "FoldersOnlyThePreviousVersionHadGoOnceEmpty",
                 .Arrange =
                     [](const Trees& t) {
                       WriteEach({t.Previous, t.Pristine, t.Working}, "/conf/s", "s\n");
                       WriteEach({t.Previous, t.Working}, "/old/a.txt", "a\n");
                       // A nested folder: sub has to be emptied and removed before old can go.
                       WriteEach({t.Previous, t.Working}, "/old/sub/b.txt", "b\n");
                       WriteEach({t.Previous, t.Working}, "/keep/c.txt", "c\n");
                       // Keeps the folder /keep alive, although the file the product had installed
                       // there is removed.
                       WriteFile(t.Working + "/keep/own.txt", "own\n");
                       // A folder both versions have stays, though emptied.
                       WriteEach({t.Previous, t.Working}, "/conf/d/e.txt", "e\n");
                       // An empty folder is enough for the new version to have it, which is why
                       // conf/d/ remains.
                       stdfs::create_directories(t.Pristine + "/conf/d");
                     },
                 .Listing = "\nREMOVED : /conf/d/e.txt\nREMOVED : /keep/c.txt\nREMOVED : /old/a.txt"
                            "\nREMOVED : /old/sub/b.txt",
                 .Err = mergedMsg,
                 .Product = {"conf/", "conf/d/", "conf/s=s\n", "keep/", "keep/own.txt=own\n"}},
        PathCase{.Name = "TheToolsOwnFilesAreLeftAlone",
                 .Arrange =
                     [](const Trees& t) {
                       // Missing from the new version, so without the exception for the tool's
                       // files this and the next path would be removed.
                       WriteEach({t.Previous, t.Working}, "/bin/update", "tool");
                       WriteEach({t.Previous, t.Working}, "/updates/config.yaml", "uuid: u-1\n");
                       WriteEach({t.Previous, t.Working}, "/updates/product.txt", "store-server-5.1.0\n");
                       // Differs from the product's copy and would otherwise replace it; the file
                       // written next would otherwise be added.
                       WriteFile(t.Pristine + "/updates/product.txt", "forged\n");
                       WriteFile(t.Pristine + "/updates/tev/9999999999999_update", "forged\n");
                       // The rest of bin is the product's.
                       WriteFile(t.Pristine + "/bin/start.sh", "start\n");
                     },
                 .Listing = "\nADDED : /bin/start.sh",
                 .Err = mergedMsg,
                 .Product = {"bin/", "bin/start.sh=start\n", "bin/update=tool", "updates/",
                             "updates/config.yaml=uuid: u-1\n", "updates/product.txt=store-server-5.1.0\n"}},
        PathCase{.Name = "AChangedWebArchiveDeletesItsUnpackedFolder",
                 .Arrange =
                     [](const Trees& t) {
                       ChangedWebArchive(t);
                       // META-INF alone is enough to recognize the unpacked folder; WEB-INF is not
                       // needed beside it.
                       WriteFile(t.Working + "/webapps/app/META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
                       // Goes with the folder: the whole folder is deleted, not just the marker.
                       WriteFile(t.Working + "/webapps/app/index.html", "<p/>\n");
                       // What a kill while an earlier run deleted it left aside goes too.
                       WriteFile(t.Working + "/webapps/.app.unpacked-removed/css/site.css", "p {}\n");
                     },
                 .Listing = "\nUPDATED : /webapps/app.war",
                 .Err = mergedMsg,
                 .Product = {"webapps/", "webapps/app.war=war-2"}},
        PathCase{.Name = "AFolderWithoutTheArchivesMarkerFoldersIsKept",
                 .Arrange =
                     [](const Trees& t) {
                       WriteEach({t.Previous, t.Working}, "/repository.war", "war-1");
                       WriteFile(t.Pristine + "/repository.war", "war-2");
                       // A folder that merely shares the archive's name. Deleting it would take
                       // the product's own configuration along.
                       WriteFile(t.Working + "/repository/conf/server.xml", "<server/>\n");
                       // A marker counts only as a folder.
                       WriteFile(t.Working + "/repository/WEB-INF", "not a folder\n");
                     },
                 .Listing = "\nUPDATED : /repository.war",
                 .Err = keptUnpacked("/repository") + mergedMsg,
                 .Product = {"repository/", "repository.war=war-2", "repository/WEB-INF=not a folder\n",
                             "repository/conf/", "repository/conf/server.xml=<server/>\n"}},
        PathCase{.Name = "AFileWhereTheUnpackedFolderWouldBeIsKept",
                 .Arrange =
                     [](const Trees& t) {
                       ChangedWebArchive(t);
                       // Something without a marker folder inside cannot be the unpacked archive,
                       // so the file is kept, and the archive is still replaced.
                       WriteFile(t.Working + "/webapps/app", "notes\n");
                     },
                 .Listing = "\nUPDATED : /webapps/app.war",
                 .Err = keptUnpacked("/webapps/app") + mergedMsg,
                 .Product = {"webapps/", "webapps/app=notes\n", "webapps/app.war=war-2"}},
        PathCase{
            .Name = "TheToolsFoldersAreKeptBesideAWebArchive",
            .Arrange =
                [](const Trees& t) {
                  // The folder names to expect are bin, updates and, for "/.war", an empty one,
                  // which would mean the product's root. That last archive is replaced without a
                  // warning.
                  for (const char* war : {"/bin.war", "/updates.war", "/.war"}) {
                    WriteEach({t.Previous, t.Working}, war, "war-1");
                    WriteFile(t.Pristine + war, "war-2");
                  }
                  WriteFile(t.Working + "/bin/update", "tool");
                  // With this marker, and the one in updates below, both folders would pass as
                  // unpacked archives. They are kept because of their names.
                  WriteFile(t.Working + "/bin/WEB-INF/web.xml", "<web/>\n");
                  WriteFile(t.Working + "/updates/config.yaml", "uuid: u-1\n");
                  WriteFile(t.Working + "/updates/META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
                  // No folder without a name is the unpacked ".war".
                  WriteFile(t.Working + "/WEB-INF/web.xml", "<web/>\n");
                },
            .Listing = "\nUPDATED : /.war\nUPDATED : /bin.war\nUPDATED : /updates.war",
            .Err = keptUnpacked("/bin") + keptUnpacked("/updates") + mergedMsg,
            .Product = {".war=war-2", "WEB-INF/", "WEB-INF/web.xml=<web/>\n", "bin/", "bin.war=war-2", "bin/WEB-INF/",
                        "bin/WEB-INF/web.xml=<web/>\n", "bin/update=tool", "updates/", "updates.war=war-2",
                        "updates/META-INF/", "updates/META-INF/MANIFEST.MF=Manifest-Version: 1.0\n",
                        "updates/config.yaml=uuid: u-1\n"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// A link is never the unpacked folder, wherever it leads.
TEST_F(MergeTest, ALinkWhereTheUnpackedFolderWouldBeIsKept) {
  everywhere("/webapps/app.war", "war-1");
  WriteFile(pristine + "/webapps/app.war", "war-2");
  // The link's target has the marker, so a check that followed the link would take it for the
  // unpacked folder.
  WriteFile(working + "/shared/WEB-INF/web.xml", "<web/>\n");
  // The target is resolved from the folder of the link, webapps, and so leads to the product's
  // shared folder.
  stdfs::create_symlink("../shared", working + "/webapps/app");
  EXPECT_EQ(merge(), (Result{"0",
                             mergingMsg + "[WARNING] '" + working +
                                 "/webapps/app' does not look like the unpacked folder of the web archive '" + working +
                                 "/webapps/app.war'; it is kept as it is\n" + mergedMsg,
                             0}));
  // Neither the link nor what it points to may be deleted.
  EXPECT_TRUE(stdfs::is_symlink(working + "/webapps/app"));
  EXPECT_EQ(ReadAll(working + "/shared/WEB-INF/web.xml"), "<web/>\n");
  EXPECT_EQ(ReadAll(working + "/webapps/app.war"), "war-2");
}

TEST_F(MergeTest, TheVerboseLogNamesTheToolsOwnFilesLeftAlone) {
  // The same in all three trees: the log names the file even where there would be nothing to
  // change.
  WriteEach({previous, pristine, working}, "/bin/update", "tool");
  WriteFile(pristine + "/updates/tev/9999999999999_update", "forged\n");
  // Does not use merge(), as verbose mode has to be switched on inside the child. The count is not
  // printed, so the first part is empty.
  const Result r = RunInChild([&] {
    useRecord();
    console::EnableVerboseMode();
    mergeCopies(previous, pristine, installation.ProductRoot, installation.Product.LastBackUpFolder);
  });
  // The tool's files are named while the trees are walked, before mergingMsg. Of updates the
  // folder appears once, not the file below it. The scratch folder is deleted last.
  EXPECT_EQ(r, (Result{"",
                       "Left alone, one of the tool's own files: /bin/update\n"
                       "Left alone, one of the tool's own files: /updates\n" +
                           mergingMsg + mergedMsg + "Deleting from dir :" + diffDir + "\n",
                       0}));
  // The updates folder is not even created in the product.
  EXPECT_EQ(ContentsOf(working), (std::vector<std::string>{"bin/", "bin/update=tool"}));
}

// A merge killed after staging its files leaves their temporaries beside
// the targets; the next merge clears them from every folder it writes to,
// and nothing else.
TEST_F(MergeTest, WhatAKilledMergeStagedIsRemovedByTheNextOne) {
  WriteEach({previous, working}, "/conf/a.conf", "a=1\n");
  WriteFile(pristine + "/conf/a.conf", "a=2\n");
  // The pattern is a dot, a file name, ".tmp-" and six letters or digits, with an optional "-old".
  // Only a.conf is updated here, so the clearing goes by folder and not by the names of the files
  // written.
  for (const char* name : {".a.conf.tmp-Ab12Cd", ".b.jar.tmp-Zz99Yy-old", ".c.xml.tmp-000000"}) {
    WriteFile(working + "/conf/" + name, "staged");
  }
  // Near misses that must stay: no leading dot, five characters instead of six, an underscore
  // among the six, and an ordinary name.
  for (const char* name : {"keep.tmp-123456", ".short.tmp-abc12", ".odd.tmp-ab_123", "own.conf"}) {
    WriteFile(working + "/conf/" + name, "mine");
  }
  WriteFile(working + "/other/.d.conf.tmp-Qq11Rr", "not in a folder the merge writes to");
  EXPECT_EQ(merge(), (Result{"0", mergingMsg + mergedMsg, 0}));
  EXPECT_EQ(ContentsOf(working),
            (std::vector<std::string>{"conf/", "conf/.odd.tmp-ab_123=mine", "conf/.short.tmp-abc12=mine",
                                      "conf/a.conf=a=2\n", "conf/keep.tmp-123456=mine", "conf/own.conf=mine", "other/",
                                      "other/.d.conf.tmp-Qq11Rr=not in a folder the merge writes to"}));
}

TEST_F(MergeTest, TheAdministratorsFileMetByAnAddedOneIsFinishedLikeAnyConflict) {
  WriteFile(pristine + "/conf/custom.xml", "<theirs/>\n");
  WriteFile(working + "/conf/custom.xml", "<mine/>\n");
  const std::string target = working + "/conf/custom.xml";
  // An assertion that stops the test, since finish() would have nothing to continue without this
  // conflict.
  ASSERT_EQ(merge(), (Result{"1", mergingMsg + conflictsMsg + target + "\n" + mergedHint, 0}));
  EXPECT_TRUE(stdfs::exists(target + ".merged"));
  // Does the administrator's part: the resolved text under the name that conflicts.yaml announced.
  WriteFile(target + ".final", "<both>\n<mine/>\n<theirs/>\n</both>\n");
  EXPECT_EQ(finish(), (Result{"", "successfully merged conflicts.\n", 0}));
  // The final text has taken the place of the product's file, and .old, .updated, .diff, .merged
  // and .final are gone.
  EXPECT_EQ(ContentsOf(working),
            (std::vector<std::string>{"conf/", "conf/custom.xml=<both>\n<mine/>\n<theirs/>\n</both>\n"}));
  EXPECT_FALSE(stdfs::exists(conflictsFile));
}

TEST_F(MergeTest, AWarningShowsNoControlCharacterOfAFileName) {
  // Holds an escape character and a carriage return, which could clear the screen or overwrite the
  // line in a terminal. The hexadecimal escape ends at the bracket, as that is no hexadecimal
  // digit.
  const std::string name = "/conf/a\x1b[2J\rb.properties";
  WriteFile(previous + name, "a=1\n");
  WriteFile(working + name, "a=local\n");
  // Keeps the folder in the new version, so conf remains as an empty folder after the removal.
  stdfs::create_directories(pristine + "/conf");
  // Each control character is shown as a question mark, and the printable "[2J" between them
  // stays.
  EXPECT_EQ(merge(), (Result{"0",
                             mergingMsg + "[WARNING] '" + working +
                                 "/conf/a?[2J?b.properties' had local changes and is removed by the update; the "
                                 "changed version is in the backup '" +
                                 backup + "'\n" + mergedMsg,
                             0}));
  // The replacement concerns the message alone: the file was found and deleted under its real
  // name.
  EXPECT_EQ(ContentsOf(working), std::vector<std::string>{"conf/"});
}

class ShellCharactersMergeTest : public MergeTest {
 protected:
  // The name starts with a dash like an option and holds spaces, a variable, a command in
  // backquotes and both kinds of quotes. A path put into a shell command unquoted would break on
  // them.
  ShellCharactersMergeTest() : MergeTest("-my product $HOME;`id` 'q\"") {}
};

TEST_F(ShellCharactersMergeTest, APathWithShellCharactersIsMergedLikeAnyOther) {
  everywhere("/conf/a b.conf", "a=1\nb=2\nc=3\n");
  WriteFile(working + "/conf/a b.conf", "a=local\nb=2\nc=3\n");
  WriteFile(pristine + "/conf/a b.conf", "a=1\nb=2\nc=new\n");
  everywhere("/conf/$(x).conf", "v=1\n");
  WriteFile(working + "/conf/$(x).conf", "v=local\n");
  // Changes the same line as the administrator, so the odd name also reaches the side files and
  // the printed list of conflicts.
  WriteFile(pristine + "/conf/$(x).conf", "v=new\n");
  const std::string clash = working + "/conf/$(x).conf";
  EXPECT_EQ(merge(), (Result{"1", mergingMsg + conflictsMsg + clash + "\n" + mergedHint, 0}));
  EXPECT_EQ(ReadAll(working + "/conf/a b.conf"), "a=local\nb=2\nc=new\n");
  EXPECT_EQ(ReadAll(clash), "v=local\n");
  EXPECT_EQ(ReadAll(clash + ".updated"), "v=new\n");
}

}  // namespace
}  // namespace product
