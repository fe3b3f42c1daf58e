#include "product/merge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "console/output.h"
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

const std::string mergingMsg = "Merging configurations...\n";
const std::string conflictsMsg =
    "Merging configurations failed.\n"
    "Conflicts found in the following file(s). Please review the below file(s), resolve conflicts, and save with "
    "'.final' extension. Then, issue the command with the option '--continue'\n";

// Two pristine copies side by side in a work folder, as the update driver
// lays them out, and the administrator's product.
class MergeTest : public ::testing::Test {
 protected:
  explicit MergeTest(const std::string& productName = "product") : working(tmp / productName) {
    stdfs::create_directories(previous);
    stdfs::create_directories(pristine);
    stdfs::create_directories(working);
  }

  // The same file in all three trees.
  void everywhere(const std::string& relative, const std::string& content) {
    for (const auto& root : {previous, pristine, working}) WriteFile(root + relative, content);
  }

  // Runs the merge in a child; its result is printed on standard output.
  Result merge(bool details = false) {
    return RunInChild([&] {
      config::GetInPlaceConfig().ActiveProdFolder = working;
      ShowDetails = details;
      console::WriteOut(std::to_string(MergeConfigs(previous, pristine)));
    });
  }

  TempDir tmp;
  const std::string work = tmp / "work";
  const std::string previous = work + "/previous";
  const std::string pristine = work + "/default";
  const std::string diffDir = work + "/diff";
  const std::string conflictsFile = work + "/conflicts.yaml";
  const std::string working;
};

TEST_F(MergeTest, IdenticalCopiesChangeNothing) {
  everywhere("/conf/a.conf", "a=1\n");
  WriteFile(working + "/conf/a.conf", "a=2\n");
  EXPECT_EQ(merge(), (Result{"0", mergingMsg + "Successfully completed merging configurations.\n", 0}));
  EXPECT_EQ(ReadAll(working + "/conf/a.conf"), "a=2\n");
  EXPECT_FALSE(stdfs::exists(diffDir));
  EXPECT_FALSE(stdfs::exists(conflictsFile));
}

TEST_F(MergeTest, CarriesEveryKindOfChangeIntoTheProduct) {
  everywhere("/conf/same.conf", "same\n");
  WriteFile(working + "/conf/same.conf", "edited by hand\n");

  // Edited by the administrator on another line than the update.
  everywhere("/conf/clean.conf", "a=1\nb=2\nc=3\nd=4\n");
  WriteFile(working + "/conf/clean.conf", "a=local\nb=2\nc=3\nd=4\n", 0600);
  // A file of the server's own user keeps its owner (only root can try).
  const bool root = ::geteuid() == 0;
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
  WriteFile(working + "/conf/plain.conf", "p=1\n", 0640);
  WriteFile(pristine + "/conf/plain.conf", "p=2\n", 0644);

  WriteFile(pristine + "/lib/new/added.txt", "added\n", 0755);

  everywhere("/bin/removed.sh", "rm\n");
  stdfs::remove(pristine + "/bin/removed.sh");
  // Removed by the update and already deleted by the administrator.
  WriteFile(previous + "/bin/gone.sh", "gone\n");

  everywhere("/lib/a.jar", "jar-1");
  WriteFile(pristine + "/lib/a.jar", "jar-2", 0755);

  everywhere("/webapps/app.war", "war-1");
  WriteFile(pristine + "/webapps/app.war", "war-2");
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
  stdfs::create_symlink("/etc/hostname", pristine + "/conf/link");
  stdfs::create_symlink("target-a", pristine + "/conf/new-link");

  const std::string clash = working + "/conf/clash.conf";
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
                                     conflictsMsg + clash + "\n",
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

  EXPECT_EQ(ReadAll(clash), "x=1\ny=local\nz=3\n");
  EXPECT_EQ(ReadAll(clash + ".old"), "x=1\ny=2\nz=3\n");
  EXPECT_EQ(ReadAll(clash + ".updated"), "x=1\ny=new\nz=3\n");
  EXPECT_EQ(ReadAll(clash + ".diff"), "--- " + clash + ".old\n+++ " + clash + ".updated\n@@ -2 +2 @@\n-y=2\n+y=new\n");
  EXPECT_EQ(ReadAll(conflictsFile),
            "patchFile:\n"
            "  /conf/clash.conf:\n"
            "    oldFile: " +
                clash + ".old\n    updatedFile: " + clash + ".updated\n    diffFile: " + clash +
                ".diff\n    finalFile: " + clash + ".final\n");
  EXPECT_EQ(ModeOf(conflictsFile), 0644u);
  EXPECT_EQ(NamesIn(working + "/conf"),
            (std::vector<std::string>{"clash.conf", "clash.conf.diff", "clash.conf.old", "clash.conf.updated",
                                      "clean.conf", "plain.conf", "same.conf", "target-a"}));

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

TEST_F(MergeTest, FilesThatCannotBeMergedInPlaceBecomeConflicts) {
  // Deleted by the administrator, with its folder.
  everywhere("/conf/a.conf", "a=1\n");
  WriteFile(pristine + "/conf/a.conf", "a=2\n");
  stdfs::remove_all(working + "/conf");
  // A symbolic link to a file kept elsewhere stays a link.
  everywhere("/etc/b.conf", "b=1\n");
  WriteFile(pristine + "/etc/b.conf", "b=2\n");
  stdfs::remove(working + "/etc/b.conf");
  WriteFile(tmp / "shared/b.conf", "b=1\n");
  stdfs::create_symlink(tmp / "shared/b.conf", working + "/etc/b.conf");

  const std::string a = working + "/conf/a.conf";
  const std::string b = working + "/etc/b.conf";
  EXPECT_EQ(merge(), (Result{"2", mergingMsg + conflictsMsg + a + "\n" + b + "\n", 0}));
  EXPECT_FALSE(stdfs::exists(a));
  EXPECT_EQ(ReadAll(a + ".old"), "a=1\n");
  EXPECT_EQ(ReadAll(a + ".updated"), "a=2\n");
  EXPECT_EQ(ReadAll(a + ".diff"), "--- " + a + ".old\n+++ " + a + ".updated\n@@ -1 +1 @@\n-a=1\n+a=2\n");
  EXPECT_TRUE(stdfs::is_symlink(b));
  EXPECT_EQ(ReadAll(tmp / "shared/b.conf"), "b=1\n");
  EXPECT_EQ(ReadAll(b + ".updated"), "b=2\n");
}

TEST_F(MergeTest, FailuresEndTheRunNamingTheFile) {
  // A removed file that cannot be deleted: a folder holds its place.
  everywhere("/conf/old.conf", "old\n");
  stdfs::remove(pristine + "/conf/old.conf");
  stdfs::remove(working + "/conf/old.conf");
  WriteFile(working + "/conf/old.conf/inside", "x\n");
  const std::string target = working + "/conf/old.conf";
  EXPECT_EQ(merge(), (Result{"",
                             mergingMsg + "kavo-update: unable to delete file. " + target + " reason: remove " +
                                 target + ": Is a directory\n",
                             1}));
}

TEST_F(MergeTest, AFailedCopyLeavesTheProductsFileWhole) {
  // An added file whose source cannot be read, over a file of the same name.
  support::MakeSocket(pristine + "/added.jar");
  WriteFile(working + "/added.jar", "mine");
  const std::string source = pristine + "/added.jar";
  const std::string target = working + "/added.jar";
  EXPECT_EQ(merge(), (Result{"",
                             mergingMsg + "kavo-update: unable to copy file '" + source + "' to '" + target +
                                 "' reason: open " + source + ": No such device or address\n",
                             1}));
  EXPECT_EQ(ReadAll(target), "mine");
  EXPECT_EQ(NamesIn(working), std::vector<std::string>{"added.jar"});
}

TEST_F(MergeTest, AFullDiskEndsTheRunWithoutLeavingAPartialFileInTheProduct) {
  // The update adds a file too large for what is left on the disk; the
  // administrator already has a file of that name.
  WriteFile(pristine + "/conf/a.conf", std::string(20000, 'a'));
  WriteFile(working + "/conf/a.conf", "mine\n");
  const std::string source = pristine + "/conf/a.conf";
  const std::string target = working + "/conf/a.conf";
  const Result r = RunInChild([&] {
    config::GetInPlaceConfig().ActiveProdFolder = working;
    support::WithFileSizeLimit(15000, [&] { MergeConfigs(previous, pristine); });
  });
  EXPECT_EQ(r, (Result{"",
                       mergingMsg + "kavo-update: unable to copy file '" + source + "' to '" + target +
                           "' reason: copy " + source + ": File too large\n",
                       1}));
  EXPECT_EQ(support::TreeOf(working), (std::vector<std::string>{"conf", "conf/a.conf"}));
  EXPECT_EQ(ReadAll(target), "mine\n");
  EXPECT_EQ(support::TreeOf(work),
            (std::vector<std::string>{"default", "default/conf", "default/conf/a.conf", "previous"}));
}

TEST_F(MergeTest, AFileThatCannotBeComparedEndsTheRunWithTheDigestMessage) {
  support::MakeSocket(previous + "/x.conf");
  support::MakeSocket(pristine + "/x.conf");
  const std::string old = previous + "/x.conf";
  EXPECT_EQ(merge(), (Result{"", support::CannotDigest(old, "open " + old + ": No such device or address"), 1}));
}

class ShellCharactersMergeTest : public MergeTest {
 protected:
  ShellCharactersMergeTest() : MergeTest("-my product $HOME;`id` 'q\"") {}
};

TEST_F(ShellCharactersMergeTest, APathWithShellCharactersIsMergedLikeAnyOther) {
  everywhere("/conf/a b.conf", "a=1\nb=2\nc=3\n");
  WriteFile(working + "/conf/a b.conf", "a=local\nb=2\nc=3\n");
  WriteFile(pristine + "/conf/a b.conf", "a=1\nb=2\nc=new\n");
  everywhere("/conf/$(x).conf", "v=1\n");
  WriteFile(working + "/conf/$(x).conf", "v=local\n");
  WriteFile(pristine + "/conf/$(x).conf", "v=new\n");
  const std::string clash = working + "/conf/$(x).conf";
  EXPECT_EQ(merge(), (Result{"1", mergingMsg + conflictsMsg + clash + "\n", 0}));
  EXPECT_EQ(ReadAll(working + "/conf/a b.conf"), "a=local\nb=2\nc=new\n");
  EXPECT_EQ(ReadAll(clash), "v=local\n");
  EXPECT_EQ(ReadAll(clash + ".updated"), "v=new\n");
}

}  // namespace
}  // namespace product
