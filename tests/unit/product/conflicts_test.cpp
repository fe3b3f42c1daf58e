/*
 * Checks that conflict entries survive a trip through conflicts.yaml and that the loader tells an
 * empty record from an unusable file. CreateAndWriteToConflictFile writes the map, LoadConfigFile
 * reads it back, and the written text is compared byte for byte. Calls that may end the process
 * run in a child, so that their error text and exit status can be compared as one Result. Empty
 * documents give an empty map, while missing, oversized or misshapen ones end the run with status
 * 1.
 */
#include "product/conflicts.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/files.h"
#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace product {
namespace {

using support::ModeOf;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;

// The ".final" suffix matters: the loader refuses an entry whose finalFile ends in anything else.
patchFile entryFor(const std::string& p) { return patchFile{p + ".old", p + ".updated", p + ".diff", p + ".final"}; }

TEST(ConflictsFile, IsWrittenWithItsFourKeysInOrderAndReadsBack) {
  TempDir tmp;
  FailedFiles record;
  record.PatchFileMap["/conf/server.xml"] = entryFor("/opt/my product/conf/server.xml");
  record.PatchFileMap["/conf/true"] = entryFor("/opt/p/conf/true");
  const std::string path = tmp / "conflicts.yaml";
  Result r = RunInChild([&] { CreateAndWriteToConflictFile(path, record); });
  EXPECT_EQ(r, (Result{"", "", 0}));
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ReadAll(path),
            "patchFile:\n"
            "  /conf/server.xml:\n"
            "    oldFile: /opt/my product/conf/server.xml.old\n"
            "    updatedFile: /opt/my product/conf/server.xml.updated\n"
            "    diffFile: /opt/my product/conf/server.xml.diff\n"
            "    finalFile: /opt/my product/conf/server.xml.final\n"
            "  /conf/true:\n"
            "    oldFile: /opt/p/conf/true.old\n"
            "    updatedFile: /opt/p/conf/true.updated\n"
            "    diffFile: /opt/p/conf/true.diff\n"
            "    finalFile: /opt/p/conf/true.final\n");
  EXPECT_EQ(LoadConfigFile(path), record.PatchFileMap);
}

TEST(ConflictsFile, EmptyDocumentsHoldNoEntries) {
  TempDir tmp;
  for (const char* content : {"", "patchFile:\n", "patchFile: {}\n", "# nothing\n"}) {
    WriteFile(tmp / "conflicts.yaml", content);
    EXPECT_TRUE(LoadConfigFile(tmp / "conflicts.yaml").empty()) << content;
  }
}

// A socket exists but cannot be opened as a file, so open fails with "No such device or address".
// Unlike a missing file, this only prints the reason: the map comes back empty and the status
// stays 0.
TEST(ConflictsFile, AFileThatCannotBeReadIsReportedAndHoldsNoEntries) {
  TempDir tmp;
  support::MakeSocket(tmp / "conflicts.yaml");
  Result r = RunInChild([&] { EXPECT_TRUE(LoadConfigFile(tmp / "conflicts.yaml").empty()); });
  EXPECT_EQ(r, (Result{"", "open " + tmp / "conflicts.yaml" + ": No such device or address\n", 0}));
}

// conflicts.yaml too: at the bound it loads, one byte more is refused.
TEST(ConflictsFile, AFileLargerThanTheBoundEndsTheProcess) {
  TempDir tmp;
  const std::string path = tmp / "conflicts.yaml";
  const int64_t bound = fs::MaxConfigFileSize;
  for (const int64_t size : {bound, bound + 1}) {
    // '#', size - 2 times 'x' and a newline make exactly size bytes, 4194302 of them 'x' at the
    // bound. The whole file is one YAML comment, so only its length can decide the outcome.
    WriteFile(path, "#" + std::string(static_cast<size_t>(size) - 2, 'x') + "\n");
    const std::string err = size <= bound ? ""
                                          : "kavo-update: the file '" + path +
                                                "' is too large to be read: " + std::to_string(size) +
                                                " bytes, where at most 4194304 are allowed.\n";
    EXPECT_EQ(RunInChild([&] { EXPECT_TRUE(LoadConfigFile(path).empty()); }), (Result{"", err, err.empty() ? 0 : 1}))
        << size;
  }
}

TEST(ConflictsFile, MissingOrMisshapenFilesEndTheProcess) {
  TempDir tmp;
  const std::string path = tmp / "conflicts.yaml";
  const std::string loadMsg = "kavo-update: unable to load conflicts.yaml from '" + path + "'. reason: ";
  struct Case {
    const char* Content;  // nullptr: no file
    std::string Err;
  };
  // The cases go from no file, through broken YAML, to ever deeper structure: document, patchFile,
  // entry, key, suffix. A key holding a list, as in "oldFile: [x]", is reported just like an
  // absent key.
  const Case cases[] = {
      {nullptr, "kavo-update: conflicts.yaml not found\n"},
      {"patchFile: [unclosed\n", loadMsg + "yaml-cpp: error at line 2, column 1: end of sequence flow not found\n"},
      {"- a\n- b\n", loadMsg + "the document is not a mapping\n"},
      {"patchFile: text\n", loadMsg + "patchFile is not a mapping\n"},
      {"patchFile:\n  /a: text\n", loadMsg + "entry '/a' is not a mapping\n"},
      {"patchFile:\n  /a:\n    oldFile: x.old\n    updatedFile: x.updated\n    diffFile: x.diff\n",
       loadMsg + "entry '/a' has no finalFile\n"},
      {"patchFile:\n  /a:\n    oldFile: [x]\n    updatedFile: x.updated\n    diffFile: x.diff\n    finalFile: "
       "x.final\n",
       loadMsg + "entry '/a' has no oldFile\n"},
      {"patchFile:\n  /a:\n    oldFile: x.old\n    updatedFile: x.updated\n    diffFile: x.diff\n    finalFile: /p/x\n",
       loadMsg + "entry '/a': finalFile does not end in \".final\"\n"},
  };
  for (const auto& c : cases) {
    // Clears the file of the case before, so that a nullptr case finds none wherever it stands in
    // the table.
    std::remove(path.c_str());
    if (c.Content) WriteFile(path, c.Content);
    Result r = RunInChild([&] { LoadConfigFile(path); });
    EXPECT_EQ(r, (Result{"", c.Err, 1})) << (c.Content ? c.Content : "(no file)");
  }
}

}  // namespace
}  // namespace product
