/*
 * Checks the kept record's text and the decision that rests on it. A record must read back as
 * written, malformed texts must give a particular error, and KeptCopyNamed must accept a stored
 * record when the distribution and updates asked for match it. sampleRecord serves all three
 * tests. Parse errors are compared as text through TextOf, where an empty string means success.
 */
#include "run/kept_copy.h"

#include <gtest/gtest.h>

#include <string>

#include "config/installation.h"
#include "support/fs_helpers.h"
#include "support/temp_dir.h"

namespace run {
namespace {

KeptRecord sampleRecord() {
  KeptRecord record{.DistributionMD5 = "0123456789abcdef0123456789abcdef",
                    .Updates = {{"0001", "aa"}, {"0002", "bb"}},
                    .Finished = true,
                    .BootId = "8d0c7a2e-1111-2222-3333-444455556666",
                    .Tree = {}};
  record.Tree.Entries.push_back({.Relative = "/", .Type = 'd', .Mode = 0755});
  product::ManifestEntry file{.Relative = "/conf/a.conf", .Type = 'f', .Mode = 0644, .Size = 4};
  // The file carries a digest and a source while the folders leave them unset, so the round trip
  // covers entries of both shapes.
  file.Digest = std::string(64, 'c');
  file.Source = product::FileSource{.Device = 1, .Inode = 2, .ModifiedNs = 3, .ChangedNs = 4};
  record.Tree.Entries.push_back({.Relative = "/conf", .Type = 'd', .Mode = 0755});
  record.Tree.Entries.push_back(file);
  return record;
}

TEST(KeptRecordTest, ReadsBackWhatItWrites) {
  for (const bool finished : {true, false}) {
    KeptRecord record = sampleRecord();
    record.Finished = finished;
    // An unfinished record is tried without a boot id, so an empty one must also survive the text
    // form.
    record.BootId = finished ? record.BootId : "";
    KeptRecord read;
    ASSERT_EQ(support::TextOf(ParseKeptRecord(KeptRecordText(record), read)), "");
    EXPECT_EQ(read.DistributionMD5, record.DistributionMD5);
    EXPECT_EQ(read.Updates, record.Updates);
    EXPECT_EQ(read.Finished, record.Finished);
    EXPECT_EQ(read.BootId, record.BootId);
    EXPECT_EQ(read.Tree.Entries, record.Tree.Entries);
  }
}

TEST(KeptRecordTest, RefusesWhatItNeverWrites) {
  const std::string text = KeptRecordText(sampleRecord());
  const std::string head = "kept-copy 1\n";
  // A valid manifest section, cut from a real record, is joined to the hand-written heads below so
  // that the error comes from the head alone.
  const std::string manifest = text.substr(text.find("manifest\n"));
  struct Case {
    std::string Text;
    std::string Error;
  };
  // The lines distribution, boot and finished must all be there, once, with one value; an update
  // needs a number and a digest. A line that is repeated or misshapen is quoted in the error, an
  // absent one is reported without its name.
  const Case cases[] = {
      {"", "no kept-copy header"},
      {"kept-copy 2\n" + text.substr(head.size()), "no kept-copy header"},
      {head + "distribution x\nboot -\nfinished yes\n", "no manifest"},
      {head + "distribution x\nboot -\n" + manifest, "a line is missing"},
      {head + "distribution x\nboot -\nfinished maybe\n" + manifest, "unexpected line 'finished maybe'"},
      {head + "distribution x\ndistribution y\nboot -\nfinished yes\n" + manifest, "unexpected line 'distribution y'"},
      {head + "distribution x\nboot -\nfinished yes\nupdate 0001\n" + manifest, "unexpected line 'update 0001'"},
      {head + "distribution x y\nboot -\nfinished yes\n" + manifest, "unexpected line 'distribution x y'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    KeptRecord read;
    EXPECT_EQ(support::TextOf(ParseKeptRecord(c.Text, read)), c.Error);
  }
}

// What the space check counts on before the run looks at the tree: a
// record that names the distribution and exactly the updates up to the
// product's level.
TEST(KeptCopyNamedTest, TheRecordNamesTheDistributionAndTheUpdates) {
  support::TempDir tmp;
  config::RunPaths paths;
  paths.KeptRecord = tmp / "record";
  // Sets just the number and MD5 of an update, the two things a record holds about it.
  const auto listedOf = [](const std::vector<KeptUpdate>& updates) {
    ListedUpdates listed;
    for (const KeptUpdate& update : updates) {
      updates::UpdateInfo info;
      info.UpdateNo = update.Number;
      info.MD5 = update.MD5;
      listed.Required.UpdatesList.push_back(info);
    }
    return std::optional<ListedUpdates>(listed);
  };
  const KeptRecord record = sampleRecord();
  const std::string md5 = record.DistributionMD5;
  // Asked before the file is written: a missing record means no kept copy and is no failure.
  EXPECT_FALSE(KeptCopyNamed(paths, md5, listedOf(record.Updates)));
  support::WriteFile(paths.KeptRecord, KeptRecordText(record));
  EXPECT_TRUE(KeptCopyNamed(paths, md5, listedOf(record.Updates)));
  // From here one thing differs at a time: the distribution, an update fewer than recorded,
  // another digest under the same number, and no listing at all.
  EXPECT_FALSE(KeptCopyNamed(paths, std::string(32, 'f'), listedOf(record.Updates)));
  EXPECT_FALSE(KeptCopyNamed(paths, md5, listedOf({{"0001", "aa"}})));
  EXPECT_FALSE(KeptCopyNamed(paths, md5, listedOf({{"0001", "aa"}, {"0002", "cc"}})));
  EXPECT_FALSE(KeptCopyNamed(paths, md5, std::nullopt));
  // This overwrites the good record, so it comes last. A record that does not parse counts as
  // none.
  support::WriteFile(paths.KeptRecord, "kept-copy 1\n");
  EXPECT_FALSE(KeptCopyNamed(paths, md5, listedOf(record.Updates)));
}

}  // namespace
}  // namespace run
