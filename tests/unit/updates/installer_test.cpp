/*
 * Applies updates to a product folder in a temporary directory and checks what is deleted, copied,
 * backed up and recorded, and what makes the run end. GetUpdateDescriptor joins a listed update
 * with its unpacked folder, and InstallUpdate applies the result to the product, adding to an
 * UpdateSummary that carries over from one update of a batch to the next. Runs expected to fail or
 * print go through RunInChild, which yields the output and exit status; their effects are then
 * read from disk. The licence notice and the file name of the PDF summary are tested at the end.
 */
#include "updates/installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console/log.h"
#include "console/output.h"
#include "settings/settings.h"
#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "updates/licence.h"

namespace updates {
namespace {

using support::KeywordLine;
using support::ModeOf;
using support::NamesIn;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::TreeOf;
using support::WriteFile;
using namespace std::string_literals;
namespace stdfs = std::filesystem;

using Names = std::vector<std::string>;
// Relative name to content.
using Files = std::map<std::string, std::string>;

// The start of a zip archive: sniffs as an archive, so it is no text.
const std::string zipBytes = "PK\3\4\x14\0\0\0\x08\0"s;

// Leaves UpdateNo unset: the fixture's update() fills it in, and tests without the fixture set it
// where they need it.
UpdatesInfo listed(const Names& modified, const Names& added, const Names& removed) {
  UpdatesInfo info;
  info.ValidModifiedFiles = modified;
  info.ValidAddedFiles = added;
  info.ValidRemovedFiles = removed;
  return info;
}

// Every name below the folder, a file's with its content.
Names snapshotOf(const std::string& root) {
  Names entries;
  for (const std::string& name : TreeOf(root)) {
    const std::string path = root + "/" + name;
    // symlink_status does not follow links, so a link is recorded by name alone. Having the
    // content in the entry shows a file that was rewritten under an unchanged name, which TreeOf
    // by itself would not.
    entries.push_back(stdfs::is_regular_file(stdfs::symlink_status(path)) ? name + "=" + ReadAll(path) : name);
  }
  return entries;
}

// The general message for a copy that fails, whatever the cause. It needs the contact page that
// installInChild sets, or the second line would not match.
std::string failedUpdateLines() {
  return "error when applying updates\n" +
         KeywordLine("if you continue to have this problem, please report to KAVO at " + support::TestContactPage);
}

// A product folder (the pristine copy) and the batch's summary, with the
// updates unpacked beside them as the driver lays them out.
class InstallerTest : public ::testing::Test {
 protected:
  // The backup folder is only named here, not created, so that tests can take its absence as proof
  // that nothing was backed up.
  InstallerTest() {
    stdfs::create_directories(product);
    summary.BackupConfFDir = backup;
  }

  // Adds to what is already in the product; a test that needs a clean start has to empty the
  // folder itself.
  void installed(const Files& files) {
    for (const auto& [name, content] : files) WriteFile(product + "/" + name, content);
  }

  // Unpacks the update's files below <tmp>/<number>/basalt.home.
  UpdateDescriptor update(const std::string& number, const Files& files, UpdatesInfo info) {
    const std::string base = tmp / (number + "/basalt.home");
    // Made even when the update brings no files, as a missing folder would be logged and add to
    // the output of verbose runs.
    stdfs::create_directories(base);
    for (const auto& [name, content] : files) WriteFile(base + "/" + name, content);
    // info is the function's own copy, so callers can reuse their lists under another number.
    info.UpdateNo = number;
    return GetUpdateDescriptor("basalt", "4.4.0", base, info);
  }

  // Runs in the test process, so it suits only updates that succeed: a failing one ends the
  // process. It also leaves its entries in summary for later calls and checks.
  void install(const UpdateDescriptor& descriptor) { InstallUpdate(descriptor, summary, product); }

  Result installInChild(const UpdateDescriptor& descriptor, bool verbose = false) {
    return RunInChild([&] {
      // Set inside the child, so the setting of the test process stays as it was.
      settings::ContactPageURL = support::TestContactPage;
      if (verbose) console::EnableVerboseMode();
      InstallUpdate(descriptor, summary, product);
    });
  }

  // Has to be declared before product and backup, whose initialisers use it.
  TempDir tmp;
  const std::string product = tmp / "product";
  const std::string backup = tmp / "backup-config-dir";
  UpdateSummary summary;
};

TEST(UpdateDescriptorTest, TakesTheListedUpdatesNumberAndFileListsInTheirOrder) {
  TempDir tmp;
  // The lists are deliberately unsorted: the descriptor keeps the order given, and sorting happens
  // later, in the summary.
  UpdatesInfo info = listed({"b.xml", "a.xml"}, {"new.xml"}, {"z.jar", "y.jar"});
  info.UpdateNo = "0123";
  const UpdateDescriptor descriptor = GetUpdateDescriptor("basalt", "4.4.0", tmp.Path(), info);
  EXPECT_EQ(descriptor.UpdateNumber, "0123");
  EXPECT_EQ(descriptor.PlatformName, "basalt");
  EXPECT_EQ(descriptor.PlatformVersion, "4.4.0");
  EXPECT_EQ(descriptor.updatedFiles, (Names{"b.xml", "a.xml"}));
  EXPECT_EQ(descriptor.addedFiles, (Names{"new.xml"}));
  EXPECT_EQ(descriptor.removedFiles, (Names{"z.jar", "y.jar"}));
  EXPECT_EQ(descriptor.UpdateBaseDir, tmp.Path());
}

TEST(UpdateDescriptorTest, AMissingBasaltHomeIsOnlyLogged) {
  TempDir tmp;
  EXPECT_EQ(RunInChild([&] {
              console::EnableVerboseMode();
              UpdatesInfo info;
              // The escape byte is printed as "?", so the number cannot control the terminal; the
              // harmless rest, "[2J", stays. The descriptor still carries the missing folder and
              // the run goes on with status 0.
              info.UpdateNo = "01\x1b[2J";
              const auto descriptor = GetUpdateDescriptor("basalt", "4.4.0", tmp / "missing", info);
              support::SayInChild(descriptor.UpdateBaseDir);
            }),
            (Result{tmp / "missing", "Cannot find basalt.home in the update file: 01?[2J.\n", 0}));
}

// Left lists folders as well as files, because deleting the last file of a folder leaves the
// folder in place.
struct RemovalCase {
  const char* Name;
  Names Installed;
  std::string Removed;
  Names Left;  // the product's tree afterwards
};

TEST(InstallUpdateMiniTest, RemovedFilesAndTheLibraryLookup) {
  // A listed .jar outside plugins goes by its exact name if present, else by a file with the same
  // library name and a version starting with a digit. For lib-core-1.0.0.jar, lib-core-1.0.2.jar
  // qualifies, but in lib-core-extras-2.0.jar an "e" follows "lib-core-". With 1.0.1 and 1.0.2
  // both installed, 1.0.1 goes, being first in byte order. The ending that counts is the file's
  // own, not one in a folder name such as lib.jar.d.
  const RemovalCase cases[] = {
      {"a library at another version goes, a longer library name stays",
       {"lib/lib-core-1.0.2.jar", "lib/lib-core-extras-2.0.jar"},
       "lib/lib-core-1.0.0.jar",
       {"lib", "lib/lib-core-extras-2.0.jar"}},
      {"a longer library name never stands in",
       {"lib/lib-core-extras-2.0.jar"},
       "lib/lib-core-1.0.0.jar",
       {"lib", "lib/lib-core-extras-2.0.jar"}},
      {"the exact name is preferred",
       {"lib/lib-core-0.9.jar", "lib/lib-core-1.0.0.jar"},
       "lib/lib-core-1.0.0.jar",
       {"lib", "lib/lib-core-0.9.jar"}},
      {"of several versions the first in byte order goes",
       {"lib/lib-core-1.0.2.jar", "lib/lib-core-1.0.1.jar"},
       "lib/lib-core-1.0.0.jar",
       {"lib", "lib/lib-core-1.0.2.jar"}},
      {"a version begins with a digit",
       {"lib/lib-core-beta.jar"},
       "lib/lib-core-1.0.0.jar",
       {"lib", "lib/lib-core-beta.jar"}},
      {"only a .jar stands in for a .jar",
       {"lib/lib-core-1.0.2.jar.sha1"},
       "lib/lib-core-1.0.0.jar",
       {"lib", "lib/lib-core-1.0.2.jar.sha1"}},
      {"below plugins only the exact name",
       {"plugins/lib-core-1.0.2.jar"},
       "plugins/lib-core-1.0.0.jar",
       {"plugins", "plugins/lib-core-1.0.2.jar"}},
      {"below plugins the exact name goes", {"plugins/lib-core-1.0.2.jar"}, "plugins/lib-core-1.0.2.jar", {"plugins"}},
      {"a library without a version is looked for as it is",
       {"lib/core.jar", "lib/core2.jar"},
       "lib/core.jar",
       {"lib", "lib/core2.jar"}},
      {"a library without a version has no stand-in", {"lib/core2.jar"}, "lib/core.jar", {"lib", "lib/core2.jar"}},
      {"a file below a .jar folder that is no library",
       {"lib.jar.d/notes-2.jar"},
       "lib.jar.d/notes-1.txt",
       {"lib.jar.d", "lib.jar.d/notes-2.jar"}},
      {"other files go by their exact name",
       {"conf/a-1.xml", "conf/a-2.xml"},
       "conf/a-1.xml",
       {"conf", "conf/a-2.xml"}},
      {"a file the product lacks", {"conf/a.xml"}, "conf/gone.xml", {"conf", "conf/a.xml"}},
      {"a library whose folder the product lacks", {"conf/a.xml"}, "nolib/x-1.0.jar", {"conf", "conf/a.xml"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string product = tmp / "product";
    stdfs::create_directories(product);
    for (const auto& name : c.Installed) WriteFile(product + "/" + name, "installed");
    stdfs::create_directories(tmp / "basalt.home");
    UpdateSummary summary;
    // An entry from an earlier update, to show that the list is added to and not replaced.
    summary.RemovedFiles = {"earlier"};
    InstallUpdate(GetUpdateDescriptor("basalt", "4.4.0", tmp / "basalt.home", listed({}, {}, {c.Removed})), summary,
                  product);
    EXPECT_EQ(TreeOf(product), c.Left) << c.Name;
    // The summary holds the name as the update lists it, not that of the version deleted in its
    // place, and holds it even if nothing was deleted.
    EXPECT_EQ(summary.RemovedFiles, (Names{"earlier", c.Removed})) << c.Name;
  }
}

TEST_F(InstallerTest, RemovedFilesAreRecordedInTheOrderGiven) {
  installed({{"conf/b.xml", "b"}, {"conf/a.xml", "a"}});
  // Unlike the added and modified names, which end up sorted, removed names keep the update's
  // order. The one the product lacks is recorded too and stops nothing.
  install(update("0001", {}, listed({}, {}, {"conf/b.xml", "conf/missing.xml", "conf/a.xml"})));
  EXPECT_EQ(summary.RemovedFiles, (Names{"conf/b.xml", "conf/missing.xml", "conf/a.xml"}));
  EXPECT_EQ(TreeOf(product), (Names{"conf"}));
}

TEST_F(InstallerTest, ALibraryFolderThatCannotBeListedLosesNothing) {
  installed({{"lib/file", "a regular file where a folder is looked for"}});
  // lib/file is a regular file, so looking for other versions of x-1.0.jar in it fails with "Not a
  // directory". That is logged and the run still ends with 0.
  const auto descriptor = update("0001", {}, listed({}, {}, {"lib/file/x-1.0.jar"}));
  const std::string name = product + "/lib/file/x-1.0.jar";
  EXPECT_EQ(installInChild(descriptor, true),
            (Result{"",
                    "unable to list the folder of '" + name + "'; no installed version of it is deleted: open " +
                        product + "/lib/file: Not a directory\n",
                    0}));
  EXPECT_EQ(ReadAll(product + "/lib/file"), "a regular file where a folder is looked for");
}

TEST_F(InstallerTest, AddedFilesAreCopiedSortedAndTextFilesNoted) {
  const auto descriptor =
      update("0001",
             {{"conf/z.xml", "<?xml version=\"1.0\"?>\n<z/>\n"},
              {"lib/a.jar", zipBytes},
              {"repository/deployment/server/app.xml", "<app/>\n"},
              {"bin/start.sh", "#!/bin/sh\n"}},
             listed({}, {"conf/z.xml", "lib/a.jar", "repository/deployment/server/app.xml", "bin/start.sh"}, {}));
  install(descriptor);
  EXPECT_EQ(summary.AddedFiles,
            (Names{"bin/start.sh", "conf/z.xml", "lib/a.jar", "repository/deployment/server/app.xml"}));
  // Only two of the four are noted: the archive is not text, and app.xml is text but lies below
  // repository/deployment. The value is the backup folder's path although an added file gets no
  // backup.
  EXPECT_EQ(summary.UpdatedTextFiles,
            (std::map<std::string, std::string>{{"bin/start.sh", backup}, {"conf/z.xml", backup}}));
  EXPECT_EQ(ReadAll(product + "/lib/a.jar"), zipBytes);
  EXPECT_EQ(ReadAll(product + "/repository/deployment/server/app.xml"), "<app/>\n");
  EXPECT_TRUE(summary.UpdatedFiles.empty());
  EXPECT_FALSE(stdfs::exists(backup));
}

TEST_F(InstallerTest, ANameAddedTwiceInABatchIsReplacedAndListedTwice) {
  install(update("0001", {{"conf/new.xml", "one\n"}, {"lib/b.jar", zipBytes}},
                 listed({}, {"lib/b.jar", "conf/new.xml"}, {})));
  install(update("0002", {{"conf/new.xml", "two\n"}}, listed({}, {"conf/new.xml"}, {})));
  EXPECT_EQ(ReadAll(product + "/conf/new.xml"), "two\n");
  // One entry per addition, and the list is sorted over the whole batch: the second update's
  // conf/new.xml stands before the first one's lib/b.jar.
  EXPECT_EQ(summary.AddedFiles, (Names{"conf/new.xml", "conf/new.xml", "lib/b.jar"}));
  EXPECT_EQ(NamesIn(product + "/conf"), (Names{"new.xml"}));
}

TEST_F(InstallerTest, AModifiedFileAnEarlierUpdateAddedIsCopiedWithoutEntryOrBackup) {
  install(update("0001", {{"conf/new.conf", "a=1\n"}}, listed({}, {"conf/new.conf"}, {})));
  install(update("0002", {{"conf/new.conf", "a=2\n"}}, listed({"conf/new.conf"}, {}, {})));
  EXPECT_EQ(ReadAll(product + "/conf/new.conf"), "a=2\n");
  // The batch itself brought the file, so there is no earlier state of the product to keep, and
  // the name belongs to the added files alone.
  EXPECT_TRUE(summary.UpdatedFiles.empty());
  EXPECT_EQ(summary.UpdatedTextFiles, (std::map<std::string, std::string>{{"conf/new.conf", backup}}));
  EXPECT_FALSE(stdfs::exists(backup));
}

TEST_F(InstallerTest, AFileModifiedTwiceKeepsTheBackupOfWhatTheBatchStartedFrom) {
  installed({{"conf/app.conf", "v0\n"}});
  install(update("0001", {{"conf/app.conf", "v1\n"}}, listed({"conf/app.conf"}, {}, {})));
  install(update("0002", {{"conf/app.conf", "v2\n"}}, listed({"conf/app.conf"}, {}, {})));
  EXPECT_EQ(ReadAll(product + "/conf/app.conf"), "v2\n");
  // Before the second update the product holds v1, so a second backup would overwrite v0, the
  // content from before the batch. The name is also listed once, whereas a repeated addition is
  // listed twice.
  EXPECT_EQ(ReadAll(backup + "/conf/app.conf"), "v0\n");
  EXPECT_EQ(summary.UpdatedFiles, (Names{"conf/app.conf"}));
}

// Whether a file counts as text is decided by New, not by Installed: a text file replaced by a PDF
// gets no backup.
struct ModifiedCase {
  const char* Name;
  std::string Installed;  // "" : the product lacks the file
  std::string New;
  bool BackedUp;  // and noted in UpdatedTextFiles
};

TEST_F(InstallerTest, ModifiedTextFilesTheProductHasAreBackedUpFirst) {
  // 65,536 characters. With its first one cut off and a NUL put in front, the line is still 65,536
  // bytes long, counts as empty and so passes as text despite the NUL. With two cut off it is
  // 65,535 bytes long, gets sniffed and is found binary.
  const std::string longLine(64 * 1024, 'a');
  const std::map<std::string, ModifiedCase> cases = {
      {"conf/app.conf", {"text", "a=0\n", "a=1\n", true}},
      {"conf/page.html", {"markup", "<html>\n", "<html><body>\n", true}},
      {"conf/no-line-feed.conf", {"text without a line feed", "a=0", "a=1", true}},
      {"conf/empty-first-line", {"binary after an empty first line", "old", "\n\0\1\2"s, true}},
      {"conf/long-first-line",
       {"a first line of 65,536 bytes counts as empty", "old", "\0"s + longLine.substr(1) + "\n", true}},
      {"conf/shorter-first-line",
       {"a first line of 65,535 bytes is sniffed", "old", "\0"s + longLine.substr(2) + "\n", false}},
      {"conf/nul.bin", {"binary", "old", "a\0b\n"s, false}},
      {"conf/report.pdf", {"a pdf", "old", "%PDF-1.7\n", false}},
      {"lib/a.jar", {"an archive", zipBytes, zipBytes + "x", false}},
      {"conf/new.conf", {"text the product lacks", "", "n=1\n", false}},
      {"repository/deployment/server/app.xml", {"text below repository/deployment", "<a/>\n", "<b/>\n", false}},
  };
  Files brought;
  Names modified;
  for (const auto& [name, c] : cases) {
    if (!c.Installed.empty()) installed({{name, c.Installed}});
    brought[name] = c.New;
    modified.push_back(name);
  }
  // The map yields the names sorted; reversing them makes the installer do the sorting itself.
  std::reverse(modified.begin(), modified.end());
  // Sorts after the other conf names but before lib/a.jar, so merely appending the new names to
  // the earlier list would fail.
  summary.UpdatedFiles = {"conf/zzz-earlier"};
  install(update("0001", brought, listed(modified, {}, {})));

  Names allModified = modified;
  allModified.push_back("conf/zzz-earlier");
  std::sort(allModified.begin(), allModified.end());
  // Every modified name is listed, including conf/new.conf, which the product lacked; the backup
  // and the text note are narrower and are checked one by one below.
  EXPECT_EQ(summary.UpdatedFiles, allModified);
  for (const auto& [name, c] : cases) {
    EXPECT_EQ(ReadAll(product + "/" + name), c.New) << c.Name;
    EXPECT_EQ(stdfs::exists(backup + "/" + name), c.BackedUp) << c.Name;
    if (c.BackedUp) {
      EXPECT_EQ(ReadAll(backup + "/" + name), c.Installed) << c.Name;
    }
    EXPECT_EQ(summary.UpdatedTextFiles.count(name), c.BackedUp ? 1u : 0u) << c.Name;
  }
  EXPECT_TRUE(summary.AddedFiles.empty());
}

TEST_F(InstallerTest, CopiedFilesKeepTheUpdatesPermissionBits) {
  const auto descriptor = update("0001", {{"bin/run.sh", "#!/bin/sh\n"}}, listed({}, {"bin/run.sh"}, {}));
  // Set on the unpacked file after it is written, so the product's copy can get 0750 only by
  // taking over the bits of its source.
  stdfs::permissions(descriptor.UpdateBaseDir + "/bin/run.sh", stdfs::perms(0750));
  install(descriptor);
  EXPECT_EQ(ModeOf(product + "/bin/run.sh"), 0750u);
  EXPECT_EQ(NamesIn(product + "/bin"), (Names{"run.sh"}));
}

struct OutsideCase {
  const char* Name;
  std::string Relative;
  // Tells which of the update's three lists the name is added to.
  enum { Removed, Added, Modified } List;
  std::string Shown;  // the name as the refusal prints it
  // True if the link leading out is put into the unpacked update instead of the product; the name
  // itself then looks harmless on both sides.
  bool InArchive;
};

// Every list and every way out; a valid name of each list comes first, so
// a check made name by name would already have changed the product.
TEST_F(InstallerTest, ANameLeadingOutChangesNothingAndEndsTheRun) {
  const std::string victim = tmp / "victim/passwd";
  WriteFile(victim, "root:x:0:0\n");
  installed({{"conf/keep.xml", "keep\n"}, {"conf/app.conf", "a=0\n"}});
  // Makes link/passwd reach the victim without ".." or a leading slash, so checking the name's
  // text alone would let it pass.
  stdfs::create_symlink(tmp / "victim", product + "/link");
  const std::string absolute = victim;
  const OutsideCase cases[] = {
      {"removed, climbing", "../victim/passwd", OutsideCase::Removed, "../victim/passwd", false},
      {"removed, absolute", absolute, OutsideCase::Removed, absolute, false},
      {"removed, through a link", "link/passwd", OutsideCase::Removed, "link/passwd", false},
      {"removed, with a NUL", "conf/keep.xml\0x"s, OutsideCase::Removed, "conf/keep.xml?x", false},
      {"removed, empty", "", OutsideCase::Removed, "", false},
      {"added, climbing after a descent", "conf/../../victim/passwd", OutsideCase::Added, "conf/../../victim/passwd",
       false},
      {"added, with control characters", "../\x1b[31mred", OutsideCase::Added, "../?[31mred", false},
      {"modified, climbing", "../victim/passwd", OutsideCase::Modified, "../victim/passwd", false},
      {"modified, through a link", "link/passwd", OutsideCase::Modified, "link/passwd", false},
      {"added, through a link in the archive", "conf/passwd", OutsideCase::Added, "conf/passwd", true},
      {"modified, through a link in the archive", "conf/passwd", OutsideCase::Modified, "conf/passwd", true},
  };
  // Taken once for all cases, since none of them may change the product.
  const Names productBefore = TreeOf(product);
  int number = 0;
  for (const auto& c : cases) {
    UpdatesInfo info = listed({"conf/app.conf"}, {"conf/added.xml"}, {"conf/keep.xml"});
    // A reference into info, so the name must be appended before update() copies info into the
    // descriptor.
    Names& list = c.List == OutsideCase::Removed ? info.ValidRemovedFiles
                  : c.List == OutsideCase::Added ? info.ValidAddedFiles
                                                 : info.ValidModifiedFiles;
    list.push_back(c.Relative);
    const std::string updateNo = std::to_string(++number);
    const auto descriptor = update(updateNo, {{"conf/app.conf", "a=1\n"}, {"conf/added.xml", "new\n"}}, info);
    // Can be made only after update() has unpacked conf/app.conf, which creates the conf folder
    // the link goes into.
    if (c.InArchive) stdfs::create_symlink(tmp / "victim", descriptor.UpdateBaseDir + "/conf/passwd");
    const std::string where = c.InArchive ? "outside its archive" : "outside the product";
    EXPECT_EQ(
        installInChild(descriptor),
        (Result{"", KeywordLine("the update '" + updateNo + "' names a file " + where + ": '" + c.Shown + "'"), 1}))
        << c.Name;
    EXPECT_EQ(TreeOf(product), productBefore) << c.Name;
    EXPECT_EQ(ReadAll(product + "/conf/app.conf"), "a=0\n") << c.Name;
    EXPECT_EQ(ReadAll(victim), "root:x:0:0\n") << c.Name;
    // A backup would show that the modified file had been dealt with before the refusal.
    EXPECT_FALSE(stdfs::exists(backup)) << c.Name;
  }
}

// The tool's executable and its updates folder, however the name is
// written, in every list; a valid name of each list comes first.
TEST_F(InstallerTest, ANameOfTheToolsOwnFilesChangesNothingAndEndsTheRun) {
  installed({{"conf/keep.xml", "keep\n"},
             {"conf/app.conf", "a=0\n"},
             {"bin/update", "tool"},
             {"updates/config.yaml", "uuid: u-1\n"},
             {"updates/product.txt", "store-server-5.1.0\n"},
             {"updates/tev/10_update", "level 10\n"}});
  const Names productBefore = snapshotOf(product);
  // Other spellings, such as ./bin/update and bin//update, are refused like the plain name and
  // shown as written. The 9999999999999_update file does not exist in the product: the whole
  // updates folder is barred, not just the files in it.
  const std::string names[] = {
      "bin/update", "./bin/update", "bin//update",         "updates/config.yaml", "updates/tev/9999999999999_update",
      "updates",    "updates/",     "updates/product.txt",
  };
  int number = 0;
  // Pointers to the three list members let one loop fill each in turn: 3 lists with 8 names make
  // 24 updates.
  for (Names UpdatesInfo::*list :
       {&UpdatesInfo::ValidRemovedFiles, &UpdatesInfo::ValidAddedFiles, &UpdatesInfo::ValidModifiedFiles}) {
    for (const std::string& name : names) {
      UpdatesInfo info = listed({"conf/app.conf"}, {"conf/added.xml"}, {"conf/keep.xml"});
      (info.*list).push_back(name);
      const std::string updateNo = std::to_string(++number);
      // The update brings the file, so only the refusal keeps it out.
      Files brought = {{"conf/app.conf", "a=1\n"}, {"conf/added.xml", "new\n"}};
      // A name ending in a slash cannot be written as a file, so nothing is brought for
      // "updates/".
      if (!name.ends_with('/')) brought[name] = "forged\n";
      const auto descriptor = update(updateNo, brought, info);
      EXPECT_EQ(
          installInChild(descriptor),
          (Result{"", KeywordLine("the update '" + updateNo + "' names a file of the tool itself: '" + name + "'"), 1}))
          << number << " " << name;
      // Compares contents as well, since a forged file under an existing name would leave the tree
      // of names unchanged.
      EXPECT_EQ(snapshotOf(product), productBefore) << number << " " << name;
      EXPECT_FALSE(stdfs::exists(backup)) << number << " " << name;
    }
  }
}

TEST_F(InstallerTest, TheUpdateNumberOfARefusalIsShownSafely) {
  // The escape and bell bytes each become one "?", giving "7?]0;x?". The number comes from the
  // update service's data and is printed in the refusal just as the file name is.
  const auto descriptor = update("7\x1b]0;x\a", {}, listed({}, {}, {"../x"}));
  EXPECT_EQ(installInChild(descriptor),
            (Result{"", KeywordLine("the update '7?]0;x?' names a file outside the product: '../x'"), 1}));
}

// One run on a product built from Installed and Folders alone, with Want as its full output and
// exit status.
struct FailureCase {
  const char* Name;
  Files Installed;
  Names Folders;  // non-empty folders in the product, where files are expected
  UpdatesInfo Lists;
  Files Brought;
  Result Want;
};

TEST_F(InstallerTest, FailuresEndTheRunWithTheirMessage) {
  const std::string p = product;
  // A deletion or folder that fails is reported with its path and reason, while a failed copy
  // gives only the general lines. In the last row conf is a regular file, so looking at conf/sub
  // already fails.
  const FailureCase cases[] = {
      {"a removed file that cannot be deleted",
       {},
       {"conf/full"},
       listed({}, {}, {"conf/full"}),
       {},
       {"",
        KeywordLine("unable to delete the file as adviced in the update '" + p + "/conf/full' reason: remove " + p +
                    "/conf/full: Directory not empty"),
        1}},
      {"an added file the update lacks",
       {},
       {},
       listed({}, {"conf/missing.xml"}, {}),
       {},
       {"", failedUpdateLines(), 1}},
      {"a modified file the update lacks",
       {},
       {},
       listed({"conf/missing.xml"}, {}, {}),
       {},
       {"", failedUpdateLines(), 1}},
      {"an added file that cannot replace what stands there",
       {},
       {"conf/x.xml"},
       listed({}, {"conf/x.xml"}, {}),
       {{"conf/x.xml", "new\n"}},
       {"", failedUpdateLines(), 1}},
      {"a folder that cannot be made",
       {{"conf", "a regular file"}},
       {},
       listed({}, {"conf/sub/x.xml"}, {}),
       {{"conf/sub/x.xml", "new\n"}},
       {"", KeywordLine("unable to read file '" + p + "/conf/sub' reason: stat " + p + "/conf/sub: Not a directory"),
        1}},
  };
  int number = 0;
  for (const auto& c : cases) {
    // The rows need conflicting layouts, conf being a folder in some and a file in another, so
    // each starts from an empty product.
    stdfs::remove_all(product);
    stdfs::create_directories(product);
    installed(c.Installed);
    // The file inside keeps the folder from being deleted or replaced, which is what these rows
    // rely on.
    for (const auto& folder : c.Folders) WriteFile(product + "/" + folder + "/content", "x");
    const Names before = TreeOf(product);
    EXPECT_EQ(installInChild(update(std::to_string(++number), c.Brought, c.Lists)), c.Want) << c.Name;
    // No temporary is left beside a target.
    EXPECT_EQ(TreeOf(product), before) << c.Name;
  }
}

TEST_F(InstallerTest, TheVerboseLogNamesTheFileTheUpdateLacks) {
  const auto descriptor = update("0001", {}, listed({}, {"conf/missing.xml"}, {}));
  // The detail line falls between the two general ones, so failedUpdateLines() cannot be used
  // here.
  EXPECT_EQ(installInChild(descriptor, true),
            (Result{"",
                    "error when applying updates\n"
                    "unable to process update file 'conf/missing.xml': File not found in update.\n" +
                        KeywordLine("if you continue to have this problem, please report to KAVO at " +
                                    support::TestContactPage),
                    1}));
}

TEST_F(InstallerTest, AFileAddedAgainIsDeletedFirst) {
  // Leaves conf/x.xml among the summary's added files, and that entry is what makes the next
  // update delete the file before copying.
  install(update("0001", {{"conf/x.xml", "one\n"}}, listed({}, {"conf/x.xml"}, {})));
  // What stands there now cannot be deleted, which shows the attempt.
  stdfs::remove(product + "/conf/x.xml");
  WriteFile(product + "/conf/x.xml/content", "x");
  // The message is that of the deletion. The same folder in the way of a name not added before
  // gives the general copy failure instead, so the two steps can be told apart.
  EXPECT_EQ(installInChild(update("0002", {{"conf/x.xml", "two\n"}}, listed({}, {"conf/x.xml"}, {}))),
            (Result{"",
                    KeywordLine("unable to delete existing file inorder to add the new file '" + product +
                                "/conf/x.xml' reason: remove " + product + "/conf/x.xml: Directory not empty"),
                    1}));
}

TEST_F(InstallerTest, TheLicenceNoticeReplacesLicenseTxt) {
  // Mode 0600 here and the mask 077 below would both lead to 0600, so the 0644 expected afterwards
  // has to be set explicitly.
  WriteFile(product + "/LICENSE.txt", "the distribution's own terms\n", 0600);
  {
    support::UmaskScope mask(077);
    UpdateProductLicense(product);
  }
  const std::string written = ReadAll(product + "/LICENSE.txt");
  EXPECT_EQ(written, UpdateLicenseText);
  // Ties the text built into the program to the licence file, so changing one without the other
  // fails.
  EXPECT_EQ(written, ReadAll(UPDATE_LICENCE_FILE));
  EXPECT_EQ(ModeOf(product + "/LICENSE.txt"), 0644u);
  // Shows that no temporary file is left next to the notice.
  EXPECT_EQ(NamesIn(product), (Names{"LICENSE.txt"}));
}

// The pristine copy starts as a clone of the previous one, each file a hard
// link to the other copy's: whatever the installer does to a file (replaced
// by an update, added again, removed, the text kept aside, the licence
// written) goes through a new file under the name, never into the one the
// other copy shares.
TEST_F(InstallerTest, AFileSharedWithAnotherCopyIsReplacedNeverWrittenInto) {
  const std::string other = tmp / "previous";
  const Files before = {{"conf/a.conf", "a = 1\n"},
                        {"conf/b.conf", "b = 1\n"},
                        {"lib/core-1.0.jar", zipBytes + "core 1.0"},
                        {"lib/gone.jar", zipBytes + "gone"},
                        {"LICENSE.txt", "the distribution's own terms\n"}};
  for (const auto& [name, content] : before) {
    WriteFile(other + "/" + name, content);
    // create_hard_link does not make folders, so the parent has to exist first.
    stdfs::create_directories(stdfs::path(product + "/" + name).parent_path());
    // Both names now stand for one file with a link count of 2; writing into it through either
    // name would change both copies.
    stdfs::create_hard_link(other + "/" + name, product + "/" + name);
  }
  // Covers each way of touching a file in one update: a modified text and a modified library, an
  // addition over an existing file, and a removal.
  install(update("0001",
                 {{"conf/a.conf", "a = 2\n"}, {"conf/b.conf", "b = 2\n"}, {"lib/core-1.0.jar", zipBytes + "core 1.1"}},
                 listed({"conf/a.conf", "lib/core-1.0.jar"}, {"conf/b.conf"}, {"lib/gone.jar"})));
  UpdateProductLicense(product);

  for (const auto& [name, content] : before) {
    EXPECT_EQ(ReadAll(other + "/" + name), content) << name;
    // A count of 1 means that no other name, neither in the product nor in the backup folder,
    // still shares the file. Equal content alone would not show that.
    EXPECT_EQ(stdfs::hard_link_count(other + "/" + name), 1U) << name;
  }
  EXPECT_EQ(ReadAll(product + "/conf/a.conf"), "a = 2\n");
  EXPECT_EQ(ReadAll(product + "/conf/b.conf"), "b = 2\n");
  EXPECT_EQ(ReadAll(product + "/lib/core-1.0.jar"), zipBytes + "core 1.1");
  EXPECT_FALSE(stdfs::exists(product + "/lib/gone.jar"));
  EXPECT_EQ(ReadAll(product + "/LICENSE.txt"), UpdateLicenseText);
  EXPECT_EQ(ReadAll(backup + "/conf/a.conf"), "a = 1\n");
}

TEST(UpdateLicenseTextTest, IsPlainAsciiLinesOfAboutSevenThousandCharacters) {
  const std::string_view text = UpdateLicenseText;
  EXPECT_GT(text.size(), 6000u);
  EXPECT_LT(text.size(), 8000u);
  EXPECT_EQ(text.back(), '\n');
  // Allows line feeds and 0x20 to 0x7e, so tabs and carriage returns fail as well. Bytes from 0x80
  // up fail whether char is signed or not.
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
}

TEST(UpdateProductLicenseTest, AFailedWriteEndsTheRun) {
  TempDir tmp;
  // The notice is first written to a temporary file in the product folder. With a regular file in
  // the folder's place that first step fails, hence the temporary's name in the message.
  WriteFile(tmp / "product", "a regular file where the product folder is expected");
  EXPECT_EQ(RunInChild([&] { UpdateProductLicense(tmp / "product"); }),
            (Result{"",
                    KeywordLine("unable to update LICENSE.txt of the product reason: create " + tmp / "product" +
                                "/.LICENSE.txt.tmp-XXXXXX: Not a directory"),
                    1}));
}

TEST(GetPdfFileNameTest, TakesAPlainFileNameElseNamesTheEndLevel) {
  struct Case {
    const char* Name;
    std::map<std::string, std::string> Params;
    // Used only in the fallback name, when the filename parameter cannot be taken.
    int64_t Level;
    std::string Want;
  };
  // Only the last part of a path is kept, and trailing slashes are ignored: "a/b/" gives "b". If
  // that leaves nothing, "..", a control character or too long a name, the level is used; for -1
  // the separator and the minus sign give two hyphens. A temporary name adds 12 characters, a
  // leading dot and ".tmp-XXXXXX", so 239 + 4 = 243 characters just fit the usual limit of 255,
  // and 244 do not.
  const Case cases[] = {
      {"the service's name", {{"filename", "summary-30.pdf"}, {"size", "10"}}, 30, "summary-30.pdf"},
      {"no filename parameter", {{"name", "x.pdf"}}, 30, "update-summary-30.pdf"},
      {"an empty filename", {{"filename", ""}}, 1700000000000, "update-summary-1700000000000.pdf"},
      {"a path climbing out", {{"filename", "../x.pdf"}}, 30, "x.pdf"},
      {"an absolute path", {{"filename", "/etc/passwd"}}, 30, "passwd"},
      {"a folder and a name", {{"filename", "a/b.pdf"}}, 30, "b.pdf"},
      {"a folder only", {{"filename", "a/b/"}}, 30, "b"},
      {"the parent folder", {{"filename", "a/.."}}, 30, "update-summary-30.pdf"},
      {"slashes only", {{"filename", "//"}}, 30, "update-summary-30.pdf"},
      {"a control character", {{"filename", "a\nb.pdf"}}, 30, "update-summary-30.pdf"},
      {"no level yet", {}, -1, "update-summary--1.pdf"},
      {"the longest name whose temporary fits",
       {{"filename", std::string(239, 'x') + ".pdf"}},
       30,
       std::string(239, 'x') + ".pdf"},
      {"a name too long for its temporary",
       {{"filename", std::string(240, 'x') + ".pdf"}},
       30,
       "update-summary-30.pdf"},
      {"a name too long for any file", {{"filename", std::string(300, 'x') + ".pdf"}}, 30, "update-summary-30.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPdfFileName(c.Params, c.Level), c.Want) << c.Name;
}

}  // namespace
}  // namespace updates
