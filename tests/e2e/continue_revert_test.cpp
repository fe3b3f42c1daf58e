// --continue and --revert through the built binary, with conflicts.yaml and
// a recorded backup laid out by the test. Neither mode needs a server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "config/config.h"
#include "config/history.h"
#include "config/journal.h"
#include "e2e/expected.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "product/conflicts.h"
#include "product/resolution_check.h"
#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/product.h"

namespace {

using support::ModeOf;
using support::NamesIn;
using support::ReadAll;
using support::Result;
using support::TestProduct;
using support::WriteFile;
namespace stdfs = std::filesystem;

// Used as the record's Pattern, as a folder name in workFolder() and as the start of the backup
// names, so the three have to stay the same text.
const std::string pattern = "store-server-5.1.0";
// Printed without the prefix that e2e::KeywordLine adds, so the tests append it to the banner as
// it is. It goes with exit status 0.
const std::string merged = "successfully merged conflicts.\n";

// Every file below the folder with its content and permission bits.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // A map keyed by the path relative to root: two snapshots compare equal whatever order the
  // directory iterator visits the entries in, and a mismatch names the file.
  std::map<std::string, std::string> files;
  // The iterator does not descend into a link to a folder, so what lies behind such a link is not
  // part of the snapshot. Tests that lead out of the product have to check the far side
  // themselves.
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    const std::string name = stdfs::relative(entry.path(), root).string();
    // Every run that writes holds this lock file; it is the tool's, not the
    // product's.
    if (name == "updates/update.lock") continue;
    // The history is the tool's record of the runs, which a revert keeps;
    // the tests of its own check it.
    if (name.starts_with("updates/history")) continue;
    // This test and the one for regular files look through a symbolic link to its target. A test
    // that cares whether an entry is itself a link has to ask for that separately.
    if (entry.is_directory()) {
      // The trailing slash keeps a folder and a file of the same name apart, so one replaced by
      // the other shows up as a difference.
      files[name + "/"] = std::to_string(ModeOf(path));
    } else if (entry.is_regular_file()) {
      // The mode is written in decimal: a file of mode 0640 holding "port=8080" and a newline
      // becomes "416:port=8080" and the newline. A change of mode alone is therefore a difference
      // too.
      files[name] = std::to_string(ModeOf(path)) + ":" + ReadAll(path);
    } else {
      // Sockets and FIFOs are noted but not opened: opening a FIFO for reading would wait for a
      // writer, and a socket cannot be opened as a file.
      files[name] = "(special)";
    }
  }
  return files;
}

// A product that has run once (so config.yaml exists) with a registered
// product record.
class ModesTest : public ::testing::Test {
 protected:
  // The run has to come before the load, because it is what writes config.yaml. The derived
  // fixtures build on the result: their constructors run after this one and may use workFolder().
  ModesTest() {
    // EXPECT and not ASSERT, as the ASSERT macros return from the function and cannot be used in a
    // constructor. A failure here is recorded, but the set-up goes on.
    EXPECT_EQ(product.Run({"--version"}).Status, 0);
    // Loaded and not built from scratch, so that record keeps the UUID stored by the run and
    // workFolder() leads to the folder the tool itself uses for this installation.
    record = config::LoadInPlaceConfig(product.Updates());
    record.Product.Pattern = pattern;
    record.Product.Name = "store-server";
    record.Product.Version = "5.1.0";
    save();
  }

  // The tool sees a change to record only after this has written it. The file is written from the
  // whole record, so anything a run of the tool put there since the load is replaced.
  void save() { config::WriteConfigFile(record, product.ConfigPath()); }

  // Depends on record.Product.Pattern being the constant above and on record.UUID, so it is
  // meaningful only once the constructor has loaded the record.
  std::string workFolder() const { return product.InPlaceHome() + "/products/" + pattern + "/" + record.UUID; }

  // googletest builds a new fixture object for each test, so the tests do not share a product and
  // may leave it in any state.
  TestProduct product;
  // The test's own copy of the configuration. It does not follow what the tool writes later: to
  // see the outcome of a run, a test loads config.yaml again.
  config::InPlaceConfig record;
};

// Two files in conflict, each with its ".old", ".updated" and ".diff" companions but without a
// ".final" one. They start out unresolved, and a test resolves a conflict by writing its ".final"
// file.
class ContinueTest : public ModesTest {
 protected:
  ContinueTest() {
    stdfs::create_directories(workFolder());
    conflictsFile = workFolder() + "/conflicts.yaml";
    // The second name has a space and a shell substitution in it. It comes through whole only
    // where the path is handed on as one piece and no shell expands it.
    for (const char* name : {"/conf/a.conf", "/conf/my b$(c).conf"}) {
      const std::string p = product.Root() + name;
      WriteFile(p, "partly merged\n");
      WriteFile(p + ".old", "old\n");
      WriteFile(p + ".updated", "updated\n");
      WriteFile(p + ".diff", "diff\n");
      // The key is the path below the product with a leading slash, while the four values are
      // absolute paths. The final path is recorded although no such file exists yet: that absence
      // is what "unresolved" means.
      conflicts.PatchFileMap[name] = product::patchFile{p + ".old", p + ".updated", p + ".diff", p + ".final"};
    }
    // Written once the map is complete. A test that changes the entries has to call this again, as
    // the tool reads the file and not the map.
    product::CreateAndWriteToConflictFile(conflictsFile, conflicts);
  }

  // The tests compare it with the path in the tool's messages, so it has to be spelled as the tool
  // spells it: the work folder, a slash and the name.
  std::string conflictsFile;
  // The untampered entries, which tests copy before changing one. The member called product does
  // not hide the namespace here, since a name before "::" is looked up among namespaces and types
  // only.
  product::FailedFiles conflicts;
};

// The whole way through: the text and mode of each ".final" file take the place of the conflicted
// one, then the companions and conflicts.yaml go.
TEST_F(ContinueTest, ReplacesEveryFileByItsResolvedVersionAndCleansUp) {
  const std::string a = product.Root() + "/conf/a.conf";
  const std::string b = product.Root() + "/conf/my b$(c).conf";
  // The two resolutions get different modes, 0600 and 0755, so the checks below hold only if each
  // file in place took the mode of its own ".final" file.
  WriteFile(a + ".final", "resolved a\n", 0600);
  WriteFile(b + ".final", "resolved b\n", 0755);
  // Looks like a companion of a.conf but is not named in its entry. It has to survive, which a
  // clean-up that deleted by the pattern "a.conf.*" would not allow.
  WriteFile(product.Root() + "/conf/a.conf.orig", "kept\n");

  EXPECT_EQ(product.Run({"--continue"}), (Result{"", e2e::Banner + merged, 0}));
  EXPECT_EQ(ReadAll(a), "resolved a\n");
  EXPECT_EQ(ModeOf(a), 0600u);
  EXPECT_EQ(ReadAll(b), "resolved b\n");
  EXPECT_EQ(ModeOf(b), 0755u);
  EXPECT_EQ(NamesIn(product.Root() + "/conf"), (std::vector<std::string>{"a.conf", "a.conf.orig", "my b$(c).conf"}));
  EXPECT_FALSE(stdfs::exists(conflictsFile));

  // The conflicts file is consumed.
  EXPECT_EQ(product.Run({"--continue"}), (Result{"", e2e::Banner + e2e::KeywordLine("conflicts.yaml not found"), 1}));
}

TEST_F(ContinueTest, AnEntryNamingAFileOutsideTheProductIsRefusedAndNothingChanges) {
  // Outside: a sibling folder, a climb out, and a link inside the product
  // that leads out of it.
  const std::string outside = product.dir / "outside";
  // Both the resolved file and its target exist outside, so a run that followed the entry would
  // find something to copy and something to overwrite.
  WriteFile(outside + "/victim.final", "resolved\n");
  WriteFile(outside + "/victim", "keep me\n");
  stdfs::create_directory_symlink(outside, product.Root() + "/conf/escape");
  const std::string a = product.Root() + "/conf/a.conf";
  // Both real conflicts are resolved, which leaves the tampered path as the one thing the run can
  // refuse.
  WriteFile(a + ".final", "resolved a\n");
  WriteFile(product.Root() + "/conf/my b$(c).conf.final", "resolved b\n");
  // The second and third paths begin with the product's own folder, so a comparison of leading
  // text would let them pass. The ".." has to be worked out and the link has to be followed to see
  // that they lead outside.
  for (const std::string& bad : {outside + "/victim.final", product.Root() + "/../outside/victim.final",
                                 product.Root() + "/conf/escape/victim.final"}) {
    // A fresh copy each time round, so that one bad path is not carried into the next case.
    product::FailedFiles tampered = conflicts;
    tampered.PatchFileMap["/conf/a.conf"].FinalFile = bad;
    product::CreateAndWriteToConflictFile(conflictsFile, tampered);
    // Taken after the tampered file is written and right before the run, so that a difference can
    // come only from the run.
    const auto before = snapshot(product.Root());
    EXPECT_EQ(
        product.Run({"--continue"}),
        (Result{"",
                e2e::Banner + e2e::KeywordLine("unable to load conflicts.yaml from '" + conflictsFile + "'. reason: '" +
                                               bad + "' lies outside the product '" + product.Root() + "'"),
                1}))
        << bad;
    EXPECT_EQ(snapshot(product.Root()), before) << bad;
    // The snapshot covers the product alone, so the files outside are checked one by one. The
    // second check matters as well: the ".final" file must not have been deleted as a companion
    // either.
    EXPECT_EQ(ReadAll(outside + "/victim"), "keep me\n") << bad;
    EXPECT_TRUE(stdfs::exists(outside + "/victim.final")) << bad;
  }
}

// The tool's executable and its updates folder are written only by the
// tool: an entry naming one as its target, or as a companion --continue
// deletes, is refused as an update naming one is.
TEST_F(ContinueTest, AnEntryNamingOneOfTheToolsOwnFilesIsRefusedAndNothingChanges) {
  // The product's folder appears both in the tampered paths and in the messages expected for them.
  const std::string root = product.Root();
  WriteFile(root + "/conf/a.conf.final", "resolved a\n");
  WriteFile(root + "/conf/my b$(c).conf.final", "resolved b\n");
  // With the ".final" ending dropped, this names the tool's own executable as the file to replace.
  // It exists so that the refusal cannot be put down to a missing resolution.
  WriteFile(root + "/bin/update.final", "not the tool\n");
  WriteFile(root + "/updates/config.yaml.final", "not the configuration\n");
  // Field is a pointer to a member of patchFile and picks the path of the entry to tamper with, so
  // one loop covers both the file put in place and a companion that would be deleted. Named is the
  // path the message shows, which can differ from Value.
  struct Case {
    std::string product::patchFile::*Field;
    std::string Value;
    std::string Named;
  };
  // For the executable the message names the target, without ".final". For the path through
  // "conf/.." it names the resolved path below updates, with ".final". For a companion it names
  // the very file that would be deleted.
  const Case cases[] = {
      {&product::patchFile::FinalFile, root + "/bin/update.final", root + "/bin/update"},
      {&product::patchFile::FinalFile, root + "/conf/../updates/config.yaml.final",
       root + "/updates/config.yaml.final"},
      {&product::patchFile::OldFile, root + "/updates/config.yaml", root + "/updates/config.yaml"},
  };
  for (const Case& c : cases) {
    product::FailedFiles tampered = conflicts;
    // "." binds tighter than ".*", so c.Field is read first and then applied to the entry. The key
    // already exists, so the subscript changes that entry and adds none.
    tampered.PatchFileMap["/conf/a.conf"].*c.Field = c.Value;
    product::CreateAndWriteToConflictFile(conflictsFile, tampered);
    const auto before = snapshot(root);
    EXPECT_EQ(product.Run({"--continue"}),
              (Result{"",
                      e2e::Banner + e2e::KeywordLine("unable to load conflicts.yaml from '" + conflictsFile +
                                                     "'. reason: '" + c.Named + "' is a file of the tool itself"),
                      1}))
        << c.Value;
    EXPECT_EQ(snapshot(root), before) << c.Value;
  }
}

// One conflict is resolved and the other is not. The run is all or nothing: a.conf has to keep its
// partly merged text although its own resolution is ready.
TEST_F(ContinueTest, RefusesWhileAnyFileIsUnresolvedAndChangesNothing) {
  WriteFile(product.Root() + "/conf/a.conf.final", "resolved a\n");
  const auto before = snapshot(product.Root());
  const std::string b = product.Root() + "/conf/my b$(c).conf";
  EXPECT_EQ(product.Run({"--continue"}),
            (Result{"",
                    e2e::Banner + e2e::KeywordLine("conflicts for file " + b +
                                                   " is not resolved. \nPlease resolve the conflicts and run the "
                                                   "update command with --continue flag."),
                    1}));
  EXPECT_EQ(snapshot(product.Root()), before);
  EXPECT_TRUE(stdfs::exists(conflictsFile));
}

// Neither file has a ".final" one. The expected output is one line for a.conf, then one for the
// other file that carries the advice, so the advice comes once and at the end.
TEST_F(ContinueTest, EveryFileStillWaitingIsNamedTheAdviceOnce) {
  const auto before = snapshot(product.Root());
  EXPECT_EQ(product.Run({"--continue"}),
            (Result{"",
                    e2e::Banner +
                        e2e::KeywordLine("conflicts for file " + product.Root() + "/conf/a.conf is not resolved. ") +
                        e2e::KeywordLine("conflicts for file " + product.Root() +
                                         "/conf/my b$(c).conf is not resolved. \nPlease resolve the conflicts and run "
                                         "the update command with --continue flag."),
                    1}));
  EXPECT_EQ(snapshot(product.Root()), before);
}

TEST_F(ContinueTest, AFileNameFromTheConflictsFileIsShownWithoutControlCharacters) {
  // HostileText is what goes into the file name, and HostileShown is how the same text has to
  // appear in the message. The entry and the file on disk keep the raw form.
  const std::string name = "/conf/x" + e2e::HostileText;
  const std::string p = product.Root() + name;
  WriteFile(p, "partly merged\n");
  // A new set of entries in place of the fixture's, so that the two ordinary conflicts add no
  // lines of their own to the output.
  product::FailedFiles hostile;
  hostile.PatchFileMap[name] = product::patchFile{p + ".old", p + ".updated", p + ".diff", p + ".final"};
  product::CreateAndWriteToConflictFile(conflictsFile, hostile);
  EXPECT_EQ(
      product.Run({"--continue"}),
      (Result{"",
              e2e::Banner + e2e::KeywordLine("conflicts for file " + product.Root() + "/conf/x" + e2e::HostileShown +
                                             " is not resolved. \nPlease resolve the conflicts and run the update "
                                             "command with --continue flag."),
              1}));
}

TEST_F(ContinueTest, AResolvedFileThatCannotBeCopiedChangesNothing) {
  const std::string a = product.Root() + "/conf/a.conf";
  const std::string b = product.Root() + "/conf/my b$(c).conf";
  WriteFile(a + ".final", "resolved a\n");
  // A socket exists under the expected name, so the conflict counts as resolved, but open() on it
  // fails with "No such device or address". The failure thus comes while the resolutions are
  // copied, after the check for missing ones.
  support::MakeSocket(b + ".final");
  const auto before = snapshot(product.Root());
  EXPECT_EQ(product.Run({"--continue"}),
            (Result{"",
                    e2e::Banner + e2e::KeywordLine("unable to copy file '" + b + ".final' to '" + b +
                                                   "' reason: open " + b + ".final: No such device or address"),
                    1}));
  // The resolution of a.conf could be copied without trouble. That the snapshot is the same shows
  // that it was not put in place ahead of the other one, and that no temporary was left beside it.
  EXPECT_EQ(snapshot(product.Root()), before);
  EXPECT_TRUE(stdfs::exists(conflictsFile));
}

TEST_F(ContinueTest, AResolvedFileThatCannotBePutInPlacePutsBackTheOnesAlreadyReplaced) {
  // "a.conf" is renamed into place before "my b$(c).conf", whose place a
  // folder of the administrator's holds.
  const std::string a = product.Root() + "/conf/a.conf";
  const std::string b = product.Root() + "/conf/my b$(c).conf";
  WriteFile(a + ".final", "resolved a\n");
  WriteFile(b + ".final", "resolved b\n");
  // The file makes way for a folder that is not empty. Copying to a temporary beside it still
  // works, but renaming a file over a folder fails with "Is a directory", so the failure comes at
  // the last step.
  stdfs::remove(b);
  WriteFile(b + "/inside", "mine\n");
  const auto before = snapshot(product.Root());
  const Result r = product.Run({"--continue"});
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Status, 1);
  // The temporary's name ends in characters the test cannot foresee, so the message is matched by
  // its start and its end and not as a whole.
  EXPECT_THAT(r.Err, ::testing::AllOf(
                         ::testing::StartsWith(e2e::Banner + "kavo-update: unable to copy file '" + b + ".final' to '" +
                                               b + "' reason: rename " + product.Root() + "/conf/.my b$(c).conf.tmp-"),
                         ::testing::EndsWith(" to " + b + ": Is a directory\n")));
  // This covers the undoing: a.conf holds "partly merged" again, both ".final" files are still
  // there for another try, and no temporary or second name is left in conf.
  EXPECT_EQ(snapshot(product.Root()), before);
  EXPECT_TRUE(stdfs::exists(conflictsFile));
}

TEST_F(ContinueTest, ConflictsFilesWithoutEntriesOrOfTheWrongShape) {
  // An empty mapping means that nothing waits to be resolved, so the run succeeds although the
  // fixture's companions lie there without a ".final" file. The entries decide, not the files
  // found on disk.
  WriteFile(conflictsFile, "patchFile: {}\n");
  EXPECT_EQ(product.Run({"--continue"}), (Result{"", e2e::Banner + merged, 0}));
  // Without entries there is nothing to finish, and the file stays as it was. Compare the first
  // test, where a file with entries is removed.
  EXPECT_EQ(ReadAll(conflictsFile), "patchFile: {}\n");

  const auto before = snapshot(product.Root());
  // The first text is not YAML at all, as its sequence is not closed. The second is sound YAML of
  // the wrong shape, a list where a mapping from names to paths is expected.
  for (const auto& [content, reason] : std::vector<std::pair<std::string, std::string>>{
           {"patchFile: [", "yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
           {"patchFile:\n  - /conf/a.conf\n", "patchFile is not a mapping"},
       }) {
    WriteFile(conflictsFile, content);
    EXPECT_EQ(product.Run({"--continue"}),
              (Result{"",
                      e2e::Banner + e2e::KeywordLine("unable to load conflicts.yaml from '" + conflictsFile +
                                                     "'. reason: " + reason),
                      1}))
        << content;
  }
  EXPECT_EQ(snapshot(product.Root()), before);
}

TEST_F(ContinueTest, ARunStoppedWhileCleaningUpIsFinishedByTheNextOne) {
  // A folder of the administrator's where "a.conf.old" was expected stops
  // the first run right after it removed "a.conf.final": the state a kill
  // there leaves, both files already holding their resolutions.
  const std::string a = product.Root() + "/conf/a.conf";
  const std::string b = product.Root() + "/conf/my b$(c).conf";
  WriteFile(a + ".final", "resolved a\n");
  WriteFile(b + ".final", "resolved b\n");
  stdfs::remove(a + ".old");
  WriteFile(a + ".old/inside", "x");
  EXPECT_EQ(product.Run({"--continue"}),
            (Result{"",
                    e2e::Banner +
                        e2e::KeywordLine("unable to delete file.  reason: remove " + a + ".old: Directory not empty"),
                    1}));
  // Together with the failed removal above, this fixes the point where the run stopped: the
  // resolution is in place and its ".final" file gone, so a later run can no longer compare the
  // two.
  EXPECT_FALSE(stdfs::exists(a + ".final"));
  EXPECT_EQ(ReadAll(a), "resolved a\n");
  // Clears the obstacle. The ".old" companion is now missing altogether, and the next run has to
  // accept that too.
  stdfs::remove_all(a + ".old");

  // a.conf has no ".final" file now, which would normally count as unresolved. The run succeeds
  // only because the first one left a record that this file was already done.
  EXPECT_EQ(product.Run({"--continue"}), (Result{"", e2e::Banner + merged, 0}));
  EXPECT_EQ(ReadAll(a), "resolved a\n");
  EXPECT_EQ(ReadAll(b), "resolved b\n");
  EXPECT_EQ(NamesIn(product.Root() + "/conf"), (std::vector<std::string>{"a.conf", "my b$(c).conf"}));
  // An empty work folder means that conflicts.yaml is gone and so is the record that let this run
  // carry on. Left behind, it could be taken for a record of later conflicts.
  EXPECT_EQ(NamesIn(workFolder()), std::vector<std::string>{});
}

TEST_F(ContinueTest, AFileWithoutItsResolvedVersionCountsAsDoneOnlyWhileItHoldsTheResolutionOfThoseConflicts) {
  const std::string a = product.Root() + "/conf/a.conf";
  const std::string b = product.Root() + "/conf/my b$(c).conf";
  // The banner is already part of this text, so the expected results below do not add it again.
  const std::string notResolved =
      e2e::Banner + e2e::KeywordLine("conflicts for file " + a +
                                     " is not resolved. \nPlease resolve the conflicts and run the update command "
                                     "with --continue flag.");
  // One way to make the record of the stopped run stale. Change runs between the two runs of the
  // tool, when a.conf is in place and its ".final" file is gone.
  struct Case {
    std::string Name;
    std::function<void()> Change;  // made after the first run stopped
  };
  // In the first case a.conf no longer holds the resolution. In the second it still does, but
  // conflicts.yaml has gained a comment line: the entries are the same, yet the file is not the
  // one the record was made for.
  const std::vector<Case> cases{
      {"the file changed since", [&] { WriteFile(a, "edited again\n"); }},
      {"conflicts.yaml written anew", [&] { WriteFile(conflictsFile, ReadAll(conflictsFile) + "# again\n"); }},
  };
  for (const Case& c : cases) {
    // The round before left a.conf replaced, companions missing and perhaps a changed
    // conflicts.yaml, so each round lays out the entries, the companions and the resolutions
    // again.
    product::CreateAndWriteToConflictFile(conflictsFile, conflicts);
    for (const std::string& p : {a, b}) {
      for (const char* companion : {".old", ".updated", ".diff"}) WriteFile(p + companion, "companion\n");
    }
    WriteFile(a + ".final", "resolved a\n");
    WriteFile(b + ".final", "resolved b\n");
    // The same obstacle as in the test above: a folder with a file in it cannot be removed as a
    // file, which stops the run after a.conf has been replaced.
    stdfs::remove(a + ".old");
    WriteFile(a + ".old/inside", "x");
    EXPECT_EQ(product.Run({"--continue"}).Status, 1) << c.Name;
    stdfs::remove_all(a + ".old");
    c.Change();
    // Taken after the stopped run and the change, so it is this half-finished state that the
    // refusal has to leave alone, with b's companions where they are.
    const auto before = snapshot(product.Root());
    EXPECT_EQ(product.Run({"--continue"}), (Result{"", notResolved, 1})) << c.Name;
    EXPECT_EQ(snapshot(product.Root()), before) << c.Name;
  }
}

TEST_F(ContinueTest, TemporariesThatAKilledRunLeftBesideTheFilesAreRemoved) {
  // A kill while staging leaves a partial temporary; one while renaming, the
  // old file's second name. A file of the administrator's that only looks
  // alike stays.
  const std::string conf = product.Root() + "/conf";
  WriteFile(conf + "/a.conf.final", "resolved a\n");
  WriteFile(conf + "/my b$(c).conf.final", "resolved b\n");
  // The names the tool gives end in six letters or digits, with "-old" after them for the second
  // name. "notes" has five characters, so the last of these three files does not fit the form and
  // is kept.
  WriteFile(conf + "/.a.conf.tmp-Q1w2E3", "resol");
  WriteFile(conf + "/.my b$(c).conf.tmp-Zz9Yy8-old", "partly merged\n");
  WriteFile(conf + "/.a.conf.tmp-notes", "mine\n");

  EXPECT_EQ(product.Run({"--continue"}), (Result{"", e2e::Banner + merged, 0}));
  EXPECT_EQ(NamesIn(conf), (std::vector<std::string>{".a.conf.tmp-notes", "a.conf", "my b$(c).conf"}));
  EXPECT_EQ(ReadAll(conf + "/a.conf"), "resolved a\n");
}

// What killed runs of this installation left in its records, its work
// folder and the backup store goes with the next mode that takes the lock;
// another installation's leftovers stay.
TEST_F(ContinueTest, LeftoversOfKilledRunsOfThisInstallationAreRemoved) {
  WriteFile(product.Root() + "/conf/a.conf.final", "resolved a\n");
  WriteFile(product.Root() + "/conf/my b$(c).conf.final", "resolved b\n");
  const std::string store = product.InPlaceHome() + "/backup";
  // The ending carries the UUID of the installation that was removing the backup. It tells this
  // folder apart from the next one, which has the same shape but another installation's id.
  const std::string removed = store + "/.store-server-5.1.0-1547795200122.removed-" + record.UUID;
  const std::string theirs = store + "/.store-server-5.1.0-1547795200123.removed-1d4b7c2e-other";
  WriteFile(removed + "/conf/server.conf", "port=1\n");
  WriteFile(theirs + "/conf/server.conf", "port=2\n");
  WriteFile(product.Updates() + "/.run-journal.yaml.tmp-a1B2c3", "started: 1");
  // A temporary of the record that --continue keeps in the work folder. Its name follows the same
  // form as the other one: a dot, the file's name, ".tmp-" and six characters.
  WriteFile(workFolder() + "/.resolved.yaml.tmp-d4E5f6", "resolved");
  // A killed run's scratch folder in the home goes too, no other run being
  // at work there.
  WriteFile(product.InPlaceHome() + "/updates/tmp-Gh7Ij8/unpacked.txt", "scratch");

  EXPECT_EQ(product.Run({"--continue"}), (Result{"", e2e::Banner + merged, 0}));
  // Just the other installation's folder is left. It may belong to a run that is still at work,
  // which this installation's lock says nothing about.
  EXPECT_EQ(NamesIn(store), (std::vector<std::string>{stdfs::path(theirs).filename()}));
  EXPECT_FALSE(stdfs::exists(product.Updates() + "/.run-journal.yaml.tmp-a1B2c3"));
  EXPECT_FALSE(stdfs::exists(workFolder() + "/.resolved.yaml.tmp-d4E5f6"));
  EXPECT_FALSE(stdfs::exists(product.InPlaceHome() + "/updates/tmp-Gh7Ij8"));
}

// Conflicts of several kinds of file, each with its companions, the
// marked-up merge among them.
class CheckedContinueTest : public ModesTest {
 protected:
  // Three kinds of file, as the check of a resolution depends on the name: YAML, JSON and plain
  // text. The files and their ".updated" companions hold text from the start, which the test of an
  // empty resolution relies on.
  CheckedContinueTest() {
    stdfs::create_directories(workFolder());
    conflictsFile = workFolder() + "/conflicts.yaml";
    for (const char* name : {"/conf/a.yaml", "/conf/b.json", "/conf/c.conf"}) {
      const std::string p = product.Root() + name;
      WriteFile(p, "mine\n");
      // ".merged" has no place in the entry below, which names four paths. The tool has to find it
      // by its name to clean it up.
      for (const char* companion : {".old", ".updated", ".diff", ".merged"}) WriteFile(p + companion, "companion\n");
      conflicts.PatchFileMap[name] = product::patchFile{p + ".old", p + ".updated", p + ".diff", p + ".final"};
    }
    product::CreateAndWriteToConflictFile(conflictsFile, conflicts);
  }

  // The argument starts with a slash, as the keys of the entries do: "/conf/a.yaml" gives the
  // absolute path of that file in the product.
  std::string path(const std::string& relative) const { return product.Root() + relative; }

  // The refusal of one resolved file.
  std::string refused(const std::string& relative, const std::string& why) const {
    // The whole line for one refused file, with the path in two forms: with ".final" where the
    // resolution is named, without it in the advice on --accept. The tests join one such line for
    // each refused file.
    return e2e::KeywordLine("the resolved file '" + path(relative) + ".final' is not put in place: " + why +
                            ". Correct it and run 'update --continue' again, or put it in place as it is with "
                            "'update --continue --accept " +
                            path(relative) + "'.");
  }

  std::string conflictsFile;
  product::FailedFiles conflicts;
};

TEST_F(CheckedContinueTest, EveryFailingResolutionIsNamedAndNoneIsPutInPlace) {
  WriteFile(path("/conf/a.yaml.final"), "a: [1, 2\n");
  // This text is broken JSON as well, but the marker is what gets reported: a file is named once,
  // with one reason.
  WriteFile(path("/conf/b.json.final"), "{\"b\": 1,\n<<<<<<< yours\n");
  WriteFile(path("/conf/c.conf.final"), "resolved\n");
  const auto before = snapshot(product.Root());
  EXPECT_EQ(
      product.Run({"--continue"}),
      (Result{"",
              e2e::Banner +
                  refused("/conf/a.yaml", "line 2, column 1: not well-formed YAML: end of sequence flow not found") +
                  refused("/conf/b.json", "line 2: a conflict marker is left (<<<<<<<)"),
              1}));
  // c.conf had a sound resolution, and it is not put in place either. One refused file holds back
  // the whole set.
  EXPECT_EQ(snapshot(product.Root()), before);
  EXPECT_TRUE(stdfs::exists(conflictsFile));
  // No record of a started replacement may exist, as nothing was replaced. The refusal comes
  // before that step.
  EXPECT_FALSE(stdfs::exists(workFolder() + "/resolved.yaml"));
}

TEST_F(CheckedContinueTest, AcceptedFilesArePutInPlaceAsTheyAreAndEveryCompanionGoes) {
  // Neither this text nor the next is sound YAML or JSON, as is common for templates. Without
  // --accept the run would refuse both.
  WriteFile(path("/conf/a.yaml.final"), "a: {{ templated }\n");
  WriteFile(path("/conf/b.json.final"), "{\"b\": {{ b }}}\n");
  WriteFile(path("/conf/c.conf.final"), "resolved\n");
  // By its own path, by its ".final" one from the bin folder, and through a
  // link to its folder.
  support::RunOptions options = product.RunEnv();
  // The working folder is what makes "../conf/b.json.final" lead to the product's conf folder.
  options.Cwd = product.Root() + "/bin";
  // Through this link c.conf has a second path that shares no text with the product's own. It is
  // matched to the conflict only if the link is followed.
  stdfs::create_directory_symlink(product.Root() + "/conf", product.dir / "settings");
  EXPECT_EQ(support::RunProgram(product.Binary(),
                                {"--continue", "--accept", path("/conf/a.yaml"), "--accept=../conf/b.json.final",
                                 "--accept", product.dir / "settings/c.conf"},
                                options),
            (Result{"", e2e::Banner + merged, 0}));
  EXPECT_EQ(ReadAll(path("/conf/a.yaml")), "a: {{ templated }\n");
  EXPECT_EQ(ReadAll(path("/conf/b.json")), "{\"b\": {{ b }}}\n");
  EXPECT_EQ(ReadAll(path("/conf/c.conf")), "resolved\n");
  // The listing also proves that the ".merged" files are gone, although no entry names them.
  EXPECT_EQ(NamesIn(path("/conf")), (std::vector<std::string>{"a.yaml", "b.json", "c.conf"}));
  EXPECT_FALSE(stdfs::exists(conflictsFile));
}

// --accept takes a file as it is, a marker left in it too, but not without
// a line that says so; the files put in place checked get none.
TEST_F(CheckedContinueTest, AnAcceptedFileThatStillHoldsAMarkerIsPutInPlaceWithAWarning) {
  WriteFile(path("/conf/a.yaml.final"), "a: 1\n<<<<<<< mine\n");
  WriteFile(path("/conf/b.json.final"), "{\"b\": 1}\n");
  WriteFile(path("/conf/c.conf.final"), "resolved\n");
  // b.json is accepted too, but its resolution has no marker in it. That there is one warning
  // shows that --accept alone does not cause it.
  EXPECT_EQ(product.Run({"--continue", "--accept", path("/conf/a.yaml"), "--accept", path("/conf/b.json")}),
            (Result{"",
                    e2e::Banner + "[WARNING] The resolved file '" + path("/conf/a.yaml.final") +
                        "' is put in place as asked, though line 2 of it is a conflict marker.\n" + merged,
                    0}));
  EXPECT_EQ(ReadAll(path("/conf/a.yaml")), "a: 1\n<<<<<<< mine\n");
  EXPECT_EQ(ReadAll(path("/conf/b.json")), "{\"b\": 1}\n");
  EXPECT_FALSE(stdfs::exists(conflictsFile));
}

TEST_F(CheckedContinueTest, AnEmptyResolutionIsRefusedOnlyWhereBothVersionsHeldText) {
  WriteFile(path("/conf/a.yaml.final"), "a: 1\n");
  WriteFile(path("/conf/b.json.final"), "{}\n");
  // A lone newline counts as empty. The "{}" of b.json does not, as it is text.
  WriteFile(path("/conf/c.conf.final"), "\n");
  const auto before = snapshot(product.Root());
  EXPECT_EQ(product.Run({"--continue"}),
            (Result{"",
                    e2e::Banner + refused("/conf/c.conf", "it is empty, where '" + path("/conf/c.conf") + "' and '" +
                                                              path("/conf/c.conf.updated") + "' both hold text"),
                    1}));
  EXPECT_EQ(snapshot(product.Root()), before);
  // The administrator's own file was empty: so may the resolution be.
  WriteFile(path("/conf/c.conf"), "");
  // Of the two versions just ".updated" holds text now, so an empty resolution may be what was
  // wanted, and the same ".final" file goes in place unchanged.
  EXPECT_EQ(product.Run({"--continue"}), (Result{"", e2e::Banner + merged, 0}));
  EXPECT_EQ(ReadAll(path("/conf/c.conf")), "\n");
}

// A resolution larger than the syntax check reads goes in place with one
// line that says so; YAML nested deeper than the check follows is refused
// as such, and --accept takes it.
TEST_F(CheckedContinueTest, WhatTheSyntaxCheckCannotJudgeIsSaidSo) {
  // Seven bytes of "items:" and newline, the limit in '#' characters and one more newline make the
  // text eight bytes longer than the check reads. It is sound YAML, a key and a comment, so size
  // is the one thing that keeps it from being checked.
  const std::string large = "items:\n" + std::string(product::MaxSyntaxCheckBytes, '#') + "\n";
  // 600 opened and 600 closed brackets: well-formed, but nested deeper than the check follows. The
  // refusal has to say that and must not call the text malformed.
  const std::string deep = "a: " + std::string(600, '[') + std::string(600, ']') + "\n";
  WriteFile(path("/conf/a.yaml.final"), large);
  // A number too large for a double, yet correct JSON. The check is about syntax, so this file has
  // to pass without a word.
  WriteFile(path("/conf/b.json.final"), "{\"b\": 1e400}\n");
  WriteFile(path("/conf/c.conf.final"), "resolved\n");
  // A deep one beside it: refused, and the large one not put in place either.
  conflicts.PatchFileMap["/conf/d.yml"] = product::patchFile{path("/conf/d.yml.old"), path("/conf/d.yml.updated"),
                                                             path("/conf/d.yml.diff"), path("/conf/d.yml.final")};
  product::CreateAndWriteToConflictFile(conflictsFile, conflicts);
  // Of this conflict only the resolution exists on disk: no d.yml and none of its companions. The
  // accepted run further down creates the file all the same.
  WriteFile(path("/conf/d.yml.final"), deep);
  // The size is taken from the text itself, but the limit is spelled out as 8388608. A change of
  // MaxSyntaxCheckBytes has to be made here too.
  const std::string unchecked = "[WARNING] The syntax of the resolved file '" + path("/conf/a.yaml.final") +
                                "' is not checked: it holds " + std::to_string(large.size()) +
                                " bytes, and the check reads at most 8388608.\n";
  const auto before = snapshot(product.Root());
  EXPECT_EQ(product.Run({"--continue"}),
            (Result{"",
                    e2e::Banner + unchecked +
                        refused("/conf/d.yml", "it is nested too deeply for its YAML syntax to be checked"),
                    1}));
  EXPECT_EQ(snapshot(product.Root()), before);
  // The warning appears again, because the refused run put nothing in place and a.yaml is looked
  // at once more.
  EXPECT_EQ(product.Run({"--continue", "--accept", path("/conf/d.yml")}),
            (Result{"", e2e::Banner + unchecked + merged, 0}));
  EXPECT_EQ(ReadAll(path("/conf/a.yaml")), large);
  EXPECT_EQ(ReadAll(path("/conf/d.yml")), deep);
}

TEST_F(CheckedContinueTest, AnAcceptedNameThatIsNoConflictIsRefusedBeforeAnythingChanges) {
  // For b.json this is not JSON, so the syntax check would refuse it. The message about the
  // unknown name is expected alone, which shows that the names are checked first.
  for (const char* name : {"/conf/a.yaml", "/conf/b.json", "/conf/c.conf"}) WriteFile(path(name) + ".final", "x: 1\n");
  const auto before = snapshot(product.Root());
  // "a.yml" is one letter short of a real conflict. Ignoring such a slip would leave the
  // administrator believing that the file had been accepted.
  EXPECT_EQ(product.Run({"--continue", "--accept", path("/conf/a.yml")}),
            (Result{"",
                    e2e::Banner + e2e::KeywordLine("'--accept " + path("/conf/a.yml") +
                                                   "' names no file that the last update left in conflict; they "
                                                   "are listed in '" +
                                                   conflictsFile + "'."),
                    1}));
  // No banner here: the flags are judged together before start-up, while the unknown name above
  // can be found only after conflicts.yaml has been read.
  EXPECT_EQ(product.Run({"--accept", path("/conf/a.yaml")}),
            (Result{"", e2e::KeywordLine("'--accept' goes only with '--continue'."), 1}));
  EXPECT_EQ(snapshot(product.Root()), before);
}

// The way to a backup: a test lays out the product, calls takeBackup(), changes the product and
// reverts. The fixture's record then names the backup and its size, the two values that the
// refusals below turn on.
class RevertTest : public ModesTest {
 protected:
  // Takes a backup of the product as it stands and records it.
  void takeBackup() {
    // The name is the product's pattern, a hyphen and a number, directly below the backup store.
    // The tests of refused backups depart from this form one part at a time.
    backup = product.InPlaceHome() + "/backup/" + pattern + "-1547795200123";
    // A false result means success. An ASSERT in this helper leaves the helper only, and the
    // calling test goes on with the failure recorded.
    ASSERT_FALSE(fs::CopyDirectory(product.Root(), backup));
    // Set after the copy was made, so the config.yaml inside the backup does not mention this
    // backup. Only the product's own does, once save() has run.
    record.Product.LastBackUpFolder = backup;
    // Measured on the copy, as the tool compares this number with the backup's size before it
    // reverts. A test that changes a backup on purpose and still wants it accepted has to measure
    // again.
    record.Product.LastBackUpSize = fs::DirSizeOrExit(backup);
    save();
  }

  // The result of a run that got as far as naming the backup: that line on standard output, with
  // its space before the newline, and the banner before err on standard error. Refusals that come
  // earlier leave standard output empty and do not use this.
  Result reverting(const std::string& err, int status) const {
    return Result{"Reverting to the last backup state " + backup + " \n", e2e::Banner + err, status};
  }
  // The backups laid out here have no manifest, as those of earlier
  // versions of the tool: they are checked by their size alone.
  Result revertedUnverified() const { return reverting(e2e::Unverified(backup) + e2e::Reverted(product.Root()), 0); }

  // Empty until takeBackup() has run. The expected messages are built from it, so a test that
  // reverts to another folder has to spell those out.
  std::string backup;
};

TEST_F(RevertTest, RestoresTheBackupAndClearsTheProductRecord) {
  WriteFile(product.Root() + "/conf/server.conf", "port=8080\n", 0640);
  WriteFile(product.Root() + "/lib/a.jar", "jar-1");
  takeBackup();
  const auto backedUp = snapshot(backup);
  // A symbolic link in the backup comes back as a link.
  stdfs::create_symlink("server.conf", backup + "/conf/link");
  // The link was added after takeBackup() had measured the folder. The size is recorded again so
  // that the backup does not count as modified.
  record.Product.LastBackUpSize = fs::DirSizeOrExit(backup);
  save();
  const auto backupWithLink = snapshot(backup);

  // What a run did after the backup.
  WriteFile(product.Root() + "/conf/server.conf", "port=9090\n");
  // With the changed file above and the new one below, the three ways a product can differ from
  // its backup are covered: changed, missing and added.
  stdfs::remove(product.Root() + "/lib/a.jar");
  WriteFile(product.Root() + "/lib/b.jar", "jar-2");
  // The work folder belongs to the state being left behind, so the revert has to empty it. Old
  // conflicts must not be continued on the restored product.
  WriteFile(workFolder() + "/conflicts.yaml", "patchFile: {}\n");
  WriteFile(workFolder() + "/default/x", "x");

  EXPECT_EQ(product.Run({"--revert"}), revertedUnverified());

  auto restored = snapshot(product.Root());
  auto expected = backedUp;
  // config.yaml came back with the backup and then lost its product record.
  restored.erase("updates/config.yaml");
  expected.erase("updates/config.yaml");
  EXPECT_EQ(restored, expected);
  // The snapshot looks through links, so the link itself is read here. Its target has to be the
  // same relative text and not a path into the backup store.
  EXPECT_EQ(stdfs::read_symlink(product.Root() + "/conf/link"), "server.conf");
  // The revert works on a copy. The backup stays whole and could be used again.
  EXPECT_EQ(snapshot(backup), backupWithLink);
  config::InPlaceConfig stored = config::LoadInPlaceConfig(product.Updates());
  EXPECT_TRUE(stored.Product.IsEmpty());
  // The product record is cleared, but the installation keeps its identity, and with it its work
  // folder and its claim to its backups.
  EXPECT_EQ(stored.UUID, record.UUID);
  // The revert is on record in the product it put back, from the level the
  // logs gave (none) to one its backup, taken by an earlier tool, does not
  // know.
  const config::History history = config::ReadHistory(product.Root());
  // ASSERT and not EXPECT, as the lines below read the first element and an empty list would make
  // that undefined.
  ASSERT_EQ(history.Runs.size(), 1u);
  EXPECT_EQ(history.Runs[0].Mode, "revert");
  EXPECT_EQ(history.Runs[0].Result, "reverted");
  EXPECT_EQ(history.Runs[0].Backup, backup);
  EXPECT_EQ(history.Runs[0].From, -1);
  EXPECT_EQ(history.Runs[0].To, std::nullopt);
  EXPECT_TRUE(history.Runs[0].Ended);
  EXPECT_EQ(ModeOf(product.ConfigPath()), 0600u);
  EXPECT_EQ(NamesIn(workFolder()), std::vector<std::string>{});
  // Nothing is left beside the product.
  EXPECT_EQ(NamesIn(product.dir.Path()), (std::vector<std::string>{"home", "product"}));

  // The backup folder is still in the store, but the record that named it was cleared, and
  // --revert goes by the record.
  EXPECT_EQ(product.Run({"--revert"}), (Result{"", e2e::Banner + "no backup has been taken", 1}));
}

// Once the backup's copy is the product, a failure (here the work folder,
// which cannot be made where a file holds its place) leaves the product
// replaced: the last line says so, and the next run finishes the revert.
TEST_F(RevertTest, AFailureAfterTheExchangeSaysTheProductWasReplacedAndTheNextRunFinishes) {
  WriteFile(product.Root() + "/conf/server.conf", "port=8080\n");
  takeBackup();
  WriteFile(product.Root() + "/conf/server.conf", "port=9090\n");
  // The parent of the work folder. With a regular file in its place, no folder can be made below
  // it, and the step after the exchange fails.
  const std::string products = product.InPlaceHome() + "/products/" + pattern;
  stdfs::remove_all(products);
  WriteFile(products, "in the work folder's way\n");
  const Result r = product.Run({"--revert"});
  EXPECT_EQ(r.Status, 1) << r;
  EXPECT_THAT(r.Err, ::testing::EndsWith(e2e::KeywordLine("the product has been replaced by the backup '" + backup +
                                                          "', but the revert could not finish; the next run of the "
                                                          "tool finishes it.")));
  // The backup's text is in place although the run ended with status 1, as the last line says.
  EXPECT_EQ(ReadAll(product.Root() + "/conf/server.conf"), "port=8080\n");
  stdfs::remove(products);
  // Any mode that takes the lock finishes it; --continue then has nothing
  // to do.
  const Result next = product.Run({"--continue"});
  EXPECT_THAT(next.Err, ::testing::HasSubstr(e2e::KeywordLine("a revert to the backup '" + backup +
                                                              "' was interrupted; it has been finished.")));
  // The step that had failed is now made up for: the product record is empty, as after a revert
  // that ran through.
  EXPECT_TRUE(config::LoadInPlaceConfig(product.Updates()).Product.IsEmpty());
  EXPECT_EQ(NamesIn(product.dir.Path()), (std::vector<std::string>{"home", "product"}));
}

TEST_F(RevertTest, RefusesWithoutAWholeBackupAndChangesNothing) {
  EXPECT_EQ(product.Run({"--revert"}), (Result{"", e2e::Banner + "no backup has been taken", 1}));

  takeBackup();
  // Kept apart from the snapshot so that a later check can name config.yaml itself as the file
  // that changed.
  const std::string config = ReadAll(product.ConfigPath());
  const auto before = snapshot(product.Root());

  // One file more than was recorded. The next case adds no file and changes the length of one
  // instead; both count as modified.
  WriteFile(backup + "/added", "x");
  EXPECT_EQ(product.Run({"--revert"}),
            reverting("cannot revert because the backup folder " + backup + " has been modified.", 1));
  stdfs::remove(backup + "/added");
  WriteFile(backup + "/updates/product.txt", "resized\n");
  EXPECT_EQ(product.Run({"--revert"}),
            reverting("cannot revert because the backup folder " + backup + " has been modified.", 1));

  // An empty folder is reported as a deleted backup, while a missing one, further down, gives the
  // system's own error on opening it.
  stdfs::remove_all(backup);
  stdfs::create_directories(backup);
  EXPECT_EQ(product.Run({"--revert"}), reverting("backup has been deleted " + backup, 1));

  stdfs::remove_all(backup);
  EXPECT_EQ(product.Run({"--revert"}),
            reverting(support::CannotReadFolder("open " + backup + ": No such file or directory"), 1));
  EXPECT_EQ(snapshot(product.Root()), before);
  EXPECT_EQ(ReadAll(product.ConfigPath()), config);
}

TEST_F(RevertTest, ABackupFolderNamedWithControlCharactersIsShownWithout) {
  takeBackup();
  const std::string hostile = product.InPlaceHome() + "/backup/x" + e2e::HostileText;
  const std::string shown = product.InPlaceHome() + "/backup/x" + e2e::HostileShown;
  // Only the path is changed. The recorded size is still that of the real backup, so the single
  // byte written later makes the folder count as modified.
  record.Product.LastBackUpFolder = hostile;
  save();
  // This local hides the fixture's function of the same name, which would print the backup's real
  // path. The three runs below share this line and meet the folder missing, then empty, then of
  // the wrong size.
  const std::string reverting = "Reverting to the last backup state " + shown + " \n";
  EXPECT_EQ(
      product.Run({"--revert"}),
      (Result{reverting, e2e::Banner + support::CannotReadFolder("open " + shown + ": No such file or directory"), 1}));
  stdfs::create_directories(hostile);
  EXPECT_EQ(product.Run({"--revert"}), (Result{reverting, e2e::Banner + "backup has been deleted " + shown, 1}));
  WriteFile(hostile + "/added", "x");
  EXPECT_EQ(
      product.Run({"--revert"}),
      (Result{reverting, e2e::Banner + "cannot revert because the backup folder " + shown + " has been modified.", 1}));
}

TEST_F(RevertTest, RefusesABackupOutsideTheStoreOrWithoutTheToolsRecordsAndChangesNothing) {
  WriteFile(product.Root() + "/conf/server.conf", "port=8080\n");
  takeBackup();
  WriteFile(product.Root() + "/conf/server.conf", "port=9090\n");
  const std::string store = product.InPlaceHome() + "/backup";
  const auto before = snapshot(product.Root());

  // A whole copy of the product, of the recorded size, outside the store or
  // hidden in it, is still not a backup.
  for (const std::string& elsewhere : {std::string(product.dir / "copy"), store + "/.hidden"}) {
    // The copy has the recorded size, so the size check would pass. The place is what gets it
    // refused, and the leading dot is enough to rule out a folder within the store.
    ASSERT_FALSE(fs::CopyDirectory(backup, elsewhere));
    record.Product.LastBackUpFolder = elsewhere;
    save();
    const std::string config = ReadAll(product.ConfigPath());
    // Standard output stays empty: the place is checked before the run announces the backup it
    // reverts to.
    EXPECT_EQ(product.Run({"--revert"}),
              (Result{"",
                      e2e::Banner + e2e::KeywordLine("cannot revert: the backup '" + elsewhere +
                                                     "' is not a folder of the backup store '" + store +
                                                     "', where every backup is taken."),
                      1}))
        << elsewhere;
    EXPECT_EQ(ReadAll(product.ConfigPath()), config);
  }
  auto expected = before;
  // save() has rewritten config.yaml in each round, so that file differs from the first snapshot
  // by the test's own doing. It is compared inside the loop instead.
  expected.erase("updates/config.yaml");
  auto now = snapshot(product.Root());
  now.erase("updates/config.yaml");
  EXPECT_EQ(now, expected);

  // A backup without config.yaml would leave a product the tool cannot
  // work on.
  stdfs::remove(backup + "/updates/config.yaml");
  record.Product.LastBackUpFolder = backup;
  // Measured again without config.yaml, so that the size check passes and the run gets as far as
  // looking for the records the backup must hold.
  record.Product.LastBackUpSize = fs::DirSizeOrExit(backup);
  save();
  const auto beforeCopy = snapshot(product.Root());
  EXPECT_EQ(product.Run({"--revert"}),
            reverting(e2e::Unverified(backup) +
                          e2e::KeywordLine("unable to revert to the backup '" + backup +
                                           "'. The product has not been changed. reason: the backup holds no regular "
                                           "file 'updates/config.yaml': the product would lose the tool's records"),
                      1));
  EXPECT_EQ(snapshot(product.Root()), beforeCopy);
  // "copy" is the test's own. Nothing else beside the product means that the refused revert left
  // no copy there.
  EXPECT_EQ(NamesIn(product.dir.Path()), (std::vector<std::string>{"copy", "home", "product"}));
}

// --revert-to takes only the name of one of this installation's backups;
// anything else is refused before anything changes.
TEST_F(RevertTest, RevertToRefusesWhatIsNotOneOfThisInstallationsBackups) {
  takeBackup();
  const std::string store = product.InPlaceHome() + "/backup";
  config::InPlaceConfig other = record;
  other.UUID = "1d4b7c2e-0000-4000-8000-000000000000";
  ASSERT_FALSE(fs::CopyDirectory(backup, store + "/" + pattern + "-1547795200200"));
  // The name fits this product in every part. What makes it another installation's backup is the
  // UUID in its config.yaml.
  config::WriteConfigFile(other, store + "/" + pattern + "-1547795200200/updates/config.yaml");
  // A backup whose copying was cut short: the name carries this installation's UUID, but the dot
  // and ".partial-" mark it as unfinished.
  ASSERT_FALSE(fs::CopyDirectory(backup, store + "/." + pattern + "-1547795200300.partial-" + record.UUID));
  ASSERT_FALSE(fs::CopyDirectory(backup, store + "/other-product-1547795200400"));
  const auto before = snapshot(product.Root());
  const std::string config = ReadAll(product.ConfigPath());
  const std::string name = stdfs::path(backup).filename();
  // Name is the argument as given and Shown the text expected in the message. They differ where
  // the name ends in a newline, which is printed as "?".
  struct Case {
    std::string Name;
    std::string Shown;
  };
  // Two of these, the one through ".." and the one with a slash at the end, would lead to the real
  // backup if taken as paths. They are refused because a name is asked for, not a path.
  const Case cases[] = {
      {"", ""},
      {".", "."},
      {"..", ".."},
      {"../backup/" + name, "../backup/" + name},
      {name + "/", name + "/"},
      {name + "\n", name + "?"},
      {pattern + "-1547795200999", pattern + "-1547795200999"},
      {pattern + "-1547795200200", pattern + "-1547795200200"},
      {"." + pattern + "-1547795200300.partial-" + record.UUID,
       "." + pattern + "-1547795200300.partial-" + record.UUID},
      {"other-product-1547795200400", "other-product-1547795200400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(product.Run({"--revert-to", c.Name}),
              (Result{"",
                      e2e::Banner + e2e::KeywordLine("cannot revert: '" + c.Shown +
                                                     "' is not one of this installation's backups; 'update --status' "
                                                     "lists them."),
                      1}))
        << c.Name;
  }
  EXPECT_EQ(snapshot(product.Root()), before);
  EXPECT_EQ(ReadAll(product.ConfigPath()), config);

  // The recorded backup by its name is reverted to as --revert does, its
  // recorded size checked.
  WriteFile(backup + "/added", "x");
  // The announcement says "the backup state" and not "the last backup state", so reverting() does
  // not fit here.
  EXPECT_EQ(product.Run({"--revert-to", name}),
            (Result{"Reverting to the backup state " + backup + " \n",
                    e2e::Banner + "cannot revert because the backup folder " + backup + " has been modified.", 1}));
  stdfs::remove(backup + "/added");
  EXPECT_EQ(product.Run({"--revert-to", name}),
            (Result{"Reverting to the backup state " + backup + " \n",
                    e2e::Banner + e2e::Unverified(backup) + e2e::Reverted(product.Root()), 0}));
}

// A run that stopped while it changed the product leaves its journal, which
// names the backup it took before: that one, not the last recorded, is where
// the product goes back to.
TEST_F(RevertTest, WithAJournalTheBackupItNamesIsRestored) {
  WriteFile(product.Root() + "/conf/server.conf", "port=8080\n");
  takeBackup();
  const std::string before = backup;
  const auto original = snapshot(before);
  WriteFile(product.Root() + "/conf/server.conf", "port=9090 (half-updated)\n");
  const std::string later = product.InPlaceHome() + "/backup/" + pattern + "-1547795200999";
  // A second backup, made from the half-updated product. Reverting to this one would keep the
  // damage, and the restored text shows which of the two was used.
  ASSERT_FALSE(fs::CopyDirectory(product.Root(), later));
  // The journal carries the folder and the size of its backup, so the revert can check that backup
  // without the product record.
  config::RunJournal journal{.Started = 1547795200000,
                             .Backup = before,
                             .BackupSize = fs::DirSizeOrExit(before),
                             .From = -1,
                             .To = 10,
                             .Step = config::RunStep::Merging};
  // Written after both copies were made, so neither backup holds a journal and a journal found at
  // the end could only be this one.
  config::WriteJournal(journal, product.Root());
  // The record names the later backup, with its right size, so it would be accepted if the journal
  // were not asked first.
  record.Product.LastBackUpFolder = later;
  record.Product.LastBackUpSize = fs::DirSizeOrExit(later);
  save();

  // The expected lines are built from the member backup, which still holds the earlier folder, as
  // takeBackup() ran only once.
  EXPECT_EQ(product.Run({"--revert"}), revertedUnverified());
  auto restored = snapshot(product.Root());
  auto expected = original;
  restored.erase("updates/config.yaml");
  expected.erase("updates/config.yaml");
  EXPECT_EQ(restored, expected);
  // Left in place, the journal would make the restored product look like one whose update had
  // stopped halfway.
  EXPECT_FALSE(stdfs::exists(product.Root() + "/updates/run-journal.yaml"));
}

// A FIFO would hold the copy until a writer came; it is left out, named in
// the verbose log, and the revert goes on.
TEST_F(RevertTest, AFifoInTheBackupIsLeftOutAndNeverWaitedOn) {
  WriteFile(product.Root() + "/conf/server.conf", "port=8080\n");
  takeBackup();
  // Made after the size was recorded and without recording it again: the run is expected to accept
  // the backup, so a FIFO must not count towards its size.
  ASSERT_EQ(::mkfifo((backup + "/conf/pipe").c_str(), 0644), 0);
  WriteFile(product.Root() + "/conf/server.conf", "port=9090\n");

  support::RunOptions options = product.RunEnv();
  // Should the copy open the FIFO and wait, the run is cut off after a minute and the test fails
  // instead of hanging.
  options.Timeout = std::chrono::seconds(60);
  // The skipped file is named only in the verbose log, so -v is needed. The log adds lines of its
  // own, which is why standard error is searched and not compared whole.
  const Result r = support::RunProgram(product.Binary(), {"-v", "--revert"}, options);
  EXPECT_EQ(r.Out, "Reverting to the last backup state " + backup + " \n");
  EXPECT_EQ(r.Status, 0) << r;
  EXPECT_THAT(r.Err, ::testing::HasSubstr("Skipping special file " + backup + "/conf/pipe.\n"));
  EXPECT_THAT(r.Err, ::testing::HasSubstr(e2e::Unverified(backup)));
  EXPECT_TRUE(r.Err.ends_with(e2e::Reverted(product.Root()))) << r.Err;
  EXPECT_EQ(ReadAll(product.Root() + "/conf/server.conf"), "port=8080\n");
  EXPECT_EQ(NamesIn(product.Root() + "/conf"), std::vector<std::string>{"server.conf"});
  EXPECT_EQ(NamesIn(product.dir.Path()), (std::vector<std::string>{"home", "product"}));
}

TEST_F(RevertTest, AFailedCopyOfTheBackupKeepsTheProduct) {
  WriteFile(product.Root() + "/conf/server.conf", "port=8080\n");
  // Larger than the tool, which is copied first.
  const uint64_t toolSize = stdfs::file_size(product.Binary());
  // The limit set below lies between the two sizes. With a tool of 1000000 bytes it is 1004096:
  // the tool can be copied, and this file of 1008192 bytes cannot.
  WriteFile(product.Root() + "/conf/large.bin", std::string(toolSize + 8192, 'x'));
  takeBackup();
  WriteFile(product.Root() + "/conf/server.conf", "port=9090\n");
  const auto before = snapshot(product.Root());

  // The file size limit stands in for a full disk while the backup is copied.
  support::RunOptions options = product.RunEnv();
  options.FileSizeLimit = toolSize + 4096;
  EXPECT_EQ(support::RunProgram(product.Binary(), {"--revert"}, options),
            reverting(e2e::Unverified(backup) + e2e::KeywordLine("unable to revert to the backup '" + backup +
                                                                 "'. The product has not been changed. reason: copy " +
                                                                 backup + "/conf/large.bin: File too large"),
                      1));
  EXPECT_EQ(snapshot(product.Root()), before);
  // The unfinished copy was made beside the product and has to be gone after the failure.
  EXPECT_EQ(NamesIn(product.dir.Path()), (std::vector<std::string>{"home", "product"}));
}

// The folders a killed revert leaves beside the product, laid out as the kill
// leaves them: the next run of any mode deals with them first.
class InterruptedRevertTest : public RevertTest {
 protected:
  // Beside the product and not inside it: the copy and the product change places by renaming,
  // which needs both on the same file system.
  std::string beside(const std::string& name) const { return product.dir / name; }
  // A folder keeps its inode number when it is renamed. The name of a revert's copy holds the
  // number of the product it was made for, which later tells whether the two have changed places.
  static ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  // What --continue prints once the leftovers are dealt with. These tests leave no conflicts, so
  // the run ends with status 1 even where the clean-up succeeded.
  const std::string conflictsNotFound = e2e::Banner + e2e::KeywordLine("conflicts.yaml not found");
};

TEST_F(InterruptedRevertTest, FoldersThatNoLongerHoldTheProductAreRemoved) {
  WriteFile(product.Root() + "/conf/server.conf", "port=8080\n");
  takeBackup();
  // Names a revert never gives, or not a folder: left alone.
  const std::vector<std::string> others{".product.revert-12x", ".product.revert-1-2", ".product.revert-",
                                        ".product.replaced-5", ".other.revert-5",     ".product.replaced-1.old"};
  for (const std::string& name : others) stdfs::create_directories(beside(name));
  // The one name in the list with the right form becomes a regular file, so it is kept for not
  // being a folder.
  stdfs::remove(beside(".product.replaced-5"));
  WriteFile(beside(".product.replaced-5"), "a file\n");

  struct Case {
    std::string Name;  // beside the product
    std::string Line;
  };
  // In the first name the number is that of the folder now in the product's place. The exchange
  // has not happened, and the folder beside it is an unfinished copy that can go. The last case is
  // a product already replaced.
  const std::vector<Case> cases{
      {".product.revert-" + std::to_string(inodeOf(product.Root())) + "-1547795200999",
       "a revert was interrupted before it changed the product; its unfinished copy '" +
           beside(".product.revert-" + std::to_string(inodeOf(product.Root())) + "-1547795200999") +
           "' has been removed."},
      // As an earlier version of the tool named its copy.
      {".product.revert-1547795200999",
       "a revert was interrupted before it changed the product; its unfinished copy '" +
           beside(".product.revert-1547795200999") + "' has been removed."},
      {".product.replaced-1547795200999",
       "the folder '" + beside(".product.replaced-1547795200999") + "' that a revert replaced has been removed."},
  };
  const auto before = snapshot(product.Root());
  const std::string config = ReadAll(product.ConfigPath());
  for (const Case& c : cases) {
    ASSERT_FALSE(fs::CopyDirectory(backup, beside(c.Name))) << c.Name;
    // A copy cut short lacks files. It must not matter what is missing, as the folder is removed
    // and not used.
    stdfs::remove(beside(c.Name + "/conf/server.conf"));  // cut short
    // The line about the leftover comes before the banner, so this work is done ahead of the mode
    // that was asked for.
    EXPECT_EQ(product.Run({"--continue"}), (Result{"", e2e::KeywordLine(c.Line) + conflictsNotFound, 1})) << c.Name;
    EXPECT_FALSE(stdfs::exists(beside(c.Name))) << c.Name;
    EXPECT_EQ(snapshot(product.Root()), before) << c.Name;
    EXPECT_EQ(ReadAll(product.ConfigPath()), config) << c.Name;
  }
  std::vector<std::string> expected{"home", "product"};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(NamesIn(product.dir.Path()), expected);
}

// The old product's record names only the last backup: the copy of a
// --revert-to names the backup it was made from, until it is finished.
TEST_F(InterruptedRevertTest, ARevertToKilledAfterTheExchangeIsFinishedNamingTheBackupChosen) {
  WriteFile(product.Root() + "/conf/server.conf", "port=8080\n");
  takeBackup();
  const std::string chosen = product.InPlaceHome() + "/backup/" + pattern + "-1547795200001";
  ASSERT_FALSE(fs::CopyDirectory(backup, chosen));
  // The chosen backup differs from the recorded one in its port, 7070 against 8080, so the final
  // comparison shows which one the product came from.
  WriteFile(chosen + "/conf/server.conf", "port=7070\n");
  const auto backedUp = snapshot(chosen);
  // The number has to be read before the rename, while the old product is still in its place.
  const std::string old = beside(".product.revert-" + std::to_string(inodeOf(product.Root())) + "-1547795200999");
  stdfs::rename(product.Root(), old);
  ASSERT_FALSE(fs::CopyDirectory(chosen, product.Root()));
  // Names the backup the copy was made from. Without it the run could go only by the old product's
  // record, which names the other backup.
  WriteFile(product.Updates() + "/revert-source", chosen + "\n");

  EXPECT_EQ(product.Run({"--continue"}),
            (Result{"",
                    e2e::KeywordLine("a revert to the backup '" + chosen + "' was interrupted; it has been finished.") +
                        conflictsNotFound,
                    1}));
  // The chosen backup has no revert-source file, so the comparison also demands that the finished
  // revert removed it.
  auto restored = snapshot(product.Root());
  auto expected = backedUp;
  restored.erase("updates/config.yaml");
  expected.erase("updates/config.yaml");
  EXPECT_EQ(restored, expected);
  EXPECT_EQ(NamesIn(product.dir.Path()), (std::vector<std::string>{"home", "product"}));
}

TEST_F(InterruptedRevertTest, ARevertKilledAfterTheExchangeIsFinished) {
  WriteFile(product.Root() + "/conf/server.conf", "port=8080\n");
  takeBackup();
  const auto backedUp = snapshot(backup);
  // What happened after the backup; the channel shows which config.yaml
  // the finished revert keeps.
  WriteFile(product.Root() + "/conf/server.conf", "port=9090\n");
  WriteFile(product.Root() + "/lib/b.jar", "jar-2");
  WriteFile(workFolder() + "/default/x", "x");
  // Saved after the backup was taken, so only the product's own config.yaml has this channel and
  // the backup's has the earlier one.
  record.Channel = "beta";
  save();

  // The exchange done: the backup's copy is the product, the old product
  // lies under the copy's name.
  const std::string old = beside(".product.revert-" + std::to_string(inodeOf(product.Root())) + "-1547795200999");
  stdfs::rename(product.Root(), old);
  ASSERT_FALSE(fs::CopyDirectory(backup, product.Root()));

  EXPECT_EQ(product.Run({"--continue"}),
            (Result{"",
                    e2e::KeywordLine("a revert to the backup '" + backup + "' was interrupted; it has been finished.") +
                        conflictsNotFound,
                    1}));
  auto restored = snapshot(product.Root());
  auto expected = backedUp;
  restored.erase("updates/config.yaml");
  expected.erase("updates/config.yaml");
  EXPECT_EQ(restored, expected);
  // The expected configuration is the one of the replaced product, channel "beta" included, with
  // just its product record cleared.
  config::InPlaceConfig finished = record;
  finished.Product = config::Product{};
  EXPECT_EQ(config::LoadInPlaceConfig(product.Updates()), finished);
  // Clearing the work folder belongs to the part of the revert that the kill had cut off, and so
  // does removing the old product, checked next.
  EXPECT_EQ(NamesIn(workFolder()), std::vector<std::string>{});
  EXPECT_EQ(NamesIn(product.dir.Path()), (std::vector<std::string>{"home", "product"}));

  // With the product record cleared, a second revert has nothing to go by, just as after one that
  // was not interrupted.
  EXPECT_EQ(product.Run({"--revert"}), (Result{"", e2e::Banner + "no backup has been taken", 1}));
}

}  // namespace
