/*
 * Writes a small bundle from in-memory bytes and two files on disk, then reads it back. The first
 * test checks that the result depends on the content alone and that the manifest survives a trip
 * through its text. The second takes a manifest that parses, breaks one thing at a time and
 * expects ParseManifest to refuse it. Both start from sampleContent and need WriteBundle to
 * succeed before OpenBundleOrExit reads the file; std::nullopt is the sign of success throughout.
 */
#include "run/bundle.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

#include "fs/digest.h"
#include "support/fs_helpers.h"
#include "support/temp_dir.h"

namespace run {
namespace bundle_test {
namespace {

using support::TempDir;

// The returned content names files inside tmp instead of holding their bytes, so tmp must outlive
// it.
BundleContent sampleContent(const TempDir& tmp) {
  support::WriteFile(tmp / "dist.zip", "PK distribution");
  support::WriteFile(tmp / "0001.zip", "PK update 1");
  BundleContent content;
  BundleManifest& m = content.Manifest;
  m.ToolVersion = "1.0.0";
  m.Pattern = "store-server-5.1.0";
  m.Product = "store-server";
  m.Version = "5.1.0";
  m.KernelVersion = "4.9.0";
  m.PlatformName = "basalt";
  m.PlatformVersion = "4.9.0";
  m.Channel = "stable";
  m.FromLevel = -1;
  m.ToLevel = 10;
  m.Distribution = "distribution/store-server-5.1.0.zip";
  m.Archives = {"updates/KAVO-BASALT-UPDATE-4.9.0-0001.zip"};
  // The value is a member's name and has to match an entry of Bytes; the refusal test breaks this
  // link by pointing it at answers/2.json.
  m.Answers = {{"/updates/3.0.0/check-updates/store-server/5.1.0/stable/-1/0", "answers/1.json"}};
  content.Bytes = {{"answers/1.json", "{\"total-updates\":1}"}};
  content.Files = {{"updates/KAVO-BASALT-UPDATE-4.9.0-0001.zip", tmp / "0001.zip"},
                   {"distribution/store-server-5.1.0.zip", tmp / "dist.zip"}};
  // The service may give its digests in capitals.
  std::string upper = fs::CalculateMD5OrExit(tmp / "0001.zip");
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  content.MD5s = {{"updates/KAVO-BASALT-UPDATE-4.9.0-0001.zip", upper},
                  {"distribution/store-server-5.1.0.zip", fs::CalculateMD5OrExit(tmp / "dist.zip")}};
  return content;
}

TEST(Bundle, TheSameContentGivesTheSameBytesAndAManifestThatReadsBack) {
  TempDir tmp;
  const BundleContent content = sampleContent(tmp);
  std::string first;
  std::string second;
  std::string keyId;
  ASSERT_EQ(WriteBundle(content, tmp / "one.bundle", first, keyId), std::nullopt);
  // Later, from copies of the files elsewhere: nothing of the time or the
  // paths gets in.
  BundleContent moved = content;
  // The copies keep their file names and bytes but get another folder, so a path leaking into the
  // bundle would make the two outputs differ.
  std::filesystem::create_directory(tmp / "elsewhere");
  for (auto& [member, path] : moved.Files) {
    const std::string copy = tmp / ("elsewhere/" + std::filesystem::path(path).filename().string());
    support::WriteFile(copy, support::ReadAll(path), 0600);
    // path is a reference into moved.Files, so this redirects the second write to the copy while
    // content keeps the first paths.
    path = copy;
  }
  ASSERT_EQ(WriteBundle(moved, tmp / "two.bundle", second, keyId), std::nullopt);
  EXPECT_EQ(first, second);
  // The strings WriteBundle hands back could agree while the files differ, so the files are
  // compared byte for byte too.
  EXPECT_EQ(support::ReadAll(tmp / "one.bundle"), support::ReadAll(tmp / "two.bundle"));

  const OpenedBundle opened = OpenBundleOrExit(tmp / "one.bundle");
  EXPECT_EQ(opened.Manifest.Channel, "stable");
  // One member comes from Bytes and two from Files. They are in name order, answers, distribution,
  // updates, although sampleContent gives the update before the distribution. The assertion also
  // guards the indexing below.
  ASSERT_EQ(opened.Manifest.Members.size(), 3u);
  EXPECT_EQ(opened.Manifest.Members[0].Name, "answers/1.json");
  // This digest went in with capitals and must come out as CalculateMD5OrExit spells it.
  EXPECT_EQ(opened.Manifest.Members[2].MD5, fs::CalculateMD5OrExit(tmp / "0001.zip"));
  EXPECT_EQ(opened.Answers.at("/updates/3.0.0/check-updates/store-server/5.1.0/stable/-1/0"), "{\"total-updates\":1}");
  // Text to manifest to text must be a fixed point: comparing the two texts covers whatever
  // ManifestText writes without comparing field by field.
  EXPECT_EQ(ManifestText(opened.Manifest), ManifestText([&] {
              BundleManifest m;
              EXPECT_EQ(ParseManifest(ManifestText(opened.Manifest), m), std::nullopt);
              return m;
            }()));
}

TEST(Bundle, AManifestThatDoesNotDescribeABundleIsRefused) {
  TempDir tmp;
  const BundleContent content = sampleContent(tmp);
  std::string sha;
  std::string keyId;
  ASSERT_EQ(WriteBundle(content, tmp / "one.bundle", sha, keyId), std::nullopt);
  BundleManifest good;
  // sampleContent leaves Members empty, so the starting manifest is taken from a written bundle,
  // where the members the edits below index are filled in.
  ASSERT_EQ(ParseManifest(ManifestText(OpenBundleOrExit(tmp / "one.bundle").Manifest), good), std::nullopt);
  struct Case {
    std::string Name;
    std::function<void(BundleManifest&)> Edit;
  };
  // The indices rely on the name order of the members: 0 is the answer and 2 the update archive.
  // The last case makes both levels -1, so equal levels are refused as well as falling ones.
  const Case cases[] = {
      {"another format", [](BundleManifest& m) { m.Format = 2; }},
      {"a member that leads outside", [](BundleManifest& m) { m.Members[0].Name = "../answers/1.json"; }},
      {"a member given twice", [](BundleManifest& m) { m.Members[1].Name = m.Members[0].Name; }},
      {"a digest that is not one", [](BundleManifest& m) { m.Members[0].SHA256 = "xyz"; }},
      {"an answer that is no member", [](BundleManifest& m) { m.Answers.begin()->second = "answers/2.json"; }},
      {"an archive without its MD5", [](BundleManifest& m) { m.Members[2].MD5.clear(); }},
      {"levels that do not go up", [](BundleManifest& m) { m.ToLevel = m.FromLevel; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the edits from piling up, so a refusal is due to the one
    // edit named. ManifestText writes the broken manifest as it is; refusing is left to
    // ParseManifest.
    BundleManifest edited = good;
    c.Edit(edited);
    BundleManifest parsed;
    EXPECT_NE(ParseManifest(ManifestText(edited), parsed), std::nullopt) << c.Name;
  }
  BundleManifest parsed;
  EXPECT_NE(ParseManifest("not json", parsed), std::nullopt);
  // Valid JSON is not enough: a manifest with nothing but its format is refused for what it lacks.
  EXPECT_NE(ParseManifest("{\"format\": 1}", parsed), std::nullopt);
}

}  // namespace
}  // namespace bundle_test
}  // namespace run
