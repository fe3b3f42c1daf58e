// Bundles through the built binary: one made on a connected host, applied
// on a host without the service or a network, with the result of the same
// run done online; and every refusal of a bundle before anything changes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "config/config.h"
#include "config/history.h"
#include "e2e/expected.h"
#include "fs/digest.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/signature.h"
#include "fs/tar.h"
#include "server.h"
#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/product.h"
#include "support/service.h"

namespace bundle_run {
namespace {

namespace fsys = std::filesystem;
using support::LocalService;
using support::Result;
using support::TestProduct;

// The product's name and version joined: the top folder of the distribution archive, the product
// named in a bundle's manifest and the folder under the tool's "products" must all agree with it.
const std::string Pattern = "store-server-5.1.0";
const std::string SummaryPath = "/tevadmin/3.0.0/email";

// The files of the release before any update, by path within the product. Update 0001 changes both
// conf files and 0002 removes the jar, so changing a path here means changing Updates too.
const std::map<std::string, std::string> Distribution = {
    {"conf/a.conf", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n"},
    {"conf/b.conf", "host = localhost\nport = 9082\n"},
    {"lib/core-1.0.jar", "PK\x03\x04 core 1.0"},
    {"README.txt", "Read me.\n"}};

// One update as the service offers it. Files holds the contents packed into its archive, while the
// three lists only name paths for the catalog; a removed path therefore has no content.
struct Published {
  std::string Number;
  int64_t Level = 0;
  std::map<std::string, std::string> Files;
  std::vector<std::string> Modified;
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};

// Ascending levels, which the tests rely on for their caps: up to 20 brings 0001 and 0002, up to
// 19 only 0001. Between them the updates modify, replace and add files, so a wrongly capped run
// shows in the product's tree.
const std::vector<Published> Updates = {
    {.Number = "0001",
     .Level = 10,
     .Files = {{"conf/a.conf", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight (10)\n"},
               {"conf/b.conf", "host = localhost\nport = 9443\n"}},
     .Modified = {"conf/a.conf", "conf/b.conf"},
     .Added = {},
     .Removed = {}},
    {.Number = "0002",
     .Level = 20,
     .Files = {{"lib/core-1.1.jar", "PK\x03\x04 core 1.1"}},
     .Modified = {},
     .Added = {"lib/core-1.1.jar"},
     .Removed = {"lib/core-1.0.jar"}},
    {.Number = "0003",
     .Level = 30,
     .Files = {{"conf/new.conf", "new = true\n"}},
     .Modified = {},
     .Added = {"conf/new.conf"},
     .Removed = {}},
};

std::string sha256Of(std::string_view bytes) {
  fs::Digest digest(fs::DigestAlgorithm::SHA256);
  digest.Update(bytes);
  return digest.Hex();
}

// One local service publishes the product, and three copies of it start with the same files. The
// maker creates bundles from the service, the online copy updates from it directly, and the closed
// copy is run without a network from what the maker made; comparing the last two shows whether a
// bundle does the work of the service. Each test decides when to stop the service.
class Bundles : public ::testing::Test {
 protected:
  // Packs the distribution and the three updates, publishes them as the service's only product,
  // and lays out the copies. The archives must be on disk before the catalog entry that points to
  // them is published.
  Bundles() {
    const std::string zip = service.dir / "distribution.zip";
    std::vector<updatesvc::ZipEntry> entries;
    for (const auto& [path, content] : Distribution) entries.push_back({Pattern + "/" + path, content, 0644});
    EXPECT_EQ(updatesvc::WriteZip(zip, entries, 0), std::nullopt);
    updatesvc::CatalogProduct entry{.Name = "store-server", .Version = "5.1.0", .KernelVersion = "4.9.0"};
    entry.Distribution = zip;
    for (const Published& p : Updates) {
      updatesvc::CatalogUpdate u{.Level = p.Level,
                                 .Number = p.Number,
                                 .Channel = "stable",
                                 .PlatformName = "basalt",
                                 .PlatformVersion = "4.9.0",
                                 .ModifiedFiles = p.Modified,
                                 .AddedFiles = p.Added,
                                 .RemovedFiles = p.Removed};
      const std::string name = updatesvc::UpdateArchiveName(u);
      // Drops the four characters of ".zip", so the archive's top folder bears its own name, and
      // the product's paths start below basalt.home.
      const std::string top = name.substr(0, name.size() - 4) + "/basalt.home/";
      std::vector<updatesvc::ZipEntry> files;
      for (const auto& [path, content] : p.Files) files.push_back({top + path, content, 0644});
      u.Archive = service.dir / name;
      EXPECT_EQ(updatesvc::WriteZip(u.Archive, files, 0), std::nullopt);
      entry.Updates.push_back(u);
    }
    // Replaces the whole product list, so nothing the service might offer by default can enter a
    // plan.
    service.service->State().Data.Products = {entry};
    for (const TestProduct* product : {&maker, &online, &closed}) layOut(*product);
    // The maker and the online copy log in; the closed copy never does.
    for (const TestProduct* product : {&maker, &online}) {
      const support::Tokens tokens = support::IssueTokens(service, LocalService::Email);
      service.PointAt(*product, LocalService::Email, tokens.Refresh, tokens.Access);
    }
    // Pointed at the service without an account or tokens, so a run of this copy that tried to log
    // in would have nothing to use.
    service.PointAt(closed);
  }

  // The distribution as installed, with the administrator's edit of
  // b.conf where the first update changes it too.
  static void layOut(const TestProduct& product) {
    for (const auto& [path, content] : Distribution) support::WriteFile(product.Root() + "/" + path, content);
    // Written over the distribution's file: the port was 9082, the administrator has 9090 and
    // update 0001 brings 9443. Three different values on one line cannot be merged, which gives
    // the tests their one conflict.
    support::WriteFile(product.Root() + "/conf/b.conf", "host = localhost\nport = 9090\n");
  }

  // Run on the maker against the service, always for channel stable and to the fixture's bundle
  // path, so a second call writes to the same file. The extra arguments come last.
  Result make(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"--bundle-create", bundle, "-c", "stable"};
    args.insert(args.end(), extra.begin(), extra.end());
    return maker.Run(args);
  }

  // The tool of the closed copy with no network at all.
  Result offline(const std::vector<std::string>& args, const std::string& file = "") const {
    // unshare -n starts the tool in a new network namespace, where the service cannot be reached
    // even while it is still running. The host must let the test create such a namespace. An empty
    // file means the fixture's own bundle.
    std::vector<std::string> full = {"-n", closed.Binary(), "--bundle", file.empty() ? bundle : file};
    full.insert(full.end(), args.begin(), args.end());
    return support::RunProgram("/usr/bin/unshare", full, closed.RunEnv());
  }

  // The closed copy's tool with no network, for its other modes.
  Result offlineTool(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"-n", closed.Binary()};
    full.insert(full.end(), args.begin(), args.end());
    return support::RunProgram("/usr/bin/unshare", full, closed.RunEnv());
  }

  // The closed copy on its channel, held at level 20.
  void holdClosedAt20() const {
    // The channel is set by editing the record, since this copy has not run yet when the tests
    // call this. A failed assertion here returns from this helper only; the test goes on, already
    // marked as failed.
    config::InPlaceConfig record = service.Record(closed);
    record.Channel = "stable";
    support::WriteFile(closed.ConfigPath(), config::ToYaml(record), 0600);
    ASSERT_EQ(offlineTool({"--hold", "20"}).Status, 0);
  }

  // The names of a bundle's members, in order.
  static std::vector<std::string> membersOf(const std::string& path) {
    // Expectations rather than assertions, because a fatal assertion cannot return from a function
    // that has a result.
    const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    struct stat st {};
    EXPECT_EQ(::fstat(fd.Get(), &st), 0);
    std::vector<fs::TarMember> members;
    EXPECT_EQ(fs::ReadTarIndex(fd.Get(), st.st_size, 100, members), std::nullopt);
    std::vector<std::string> names;
    for (const fs::TarMember& m : members) names.push_back(m.Name);
    return names;
  }

  // Every entry below the folder with its mode and content, paths relative
  // to it and the folder's own name replaced, but for what `skip` names.
  static std::map<std::string, std::string> treeOf(const std::string& root,
                                                   const std::function<bool(const std::string&)>& skip) {
    // Builds a map that can be compared between two installations: path to octal mode and content,
    // for example "100644 new = true" for a plain file. A comparison then catches a changed mode
    // as well as changed bytes, and a missing path as a missing key.
    std::map<std::string, std::string> entries;
    for (const std::string& name : support::TreeOf(root)) {
      if (skip(name)) continue;
      const std::string full = root + "/" + name;
      struct stat st {};
      EXPECT_EQ(::lstat(full.c_str(), &st), 0) << full;
      std::string content = S_ISDIR(st.st_mode) ? "(folder)" : support::ReadAll(full);
      // The search resumes at the replacement, which does not contain the path, so the loop ends.
      // This must come before the digest below: two copies at different places would otherwise
      // hash differently for their paths alone.
      for (size_t at = content.find(root); at != std::string::npos; at = content.find(root, at)) {
        content.replace(at, root.size(), "<root>");
      }
      // A digest keeps a failure's report small: the tool itself is a file.
      if (content.size() > 512) content = "sha256 " + sha256Of(content);
      // productOf relies on this form, a mode and one space before the content, when it looks for
      // the first key of a log.
      entries[name] = fmt::format("{:o} {}", st.st_mode, content);
    }
    return entries;
  }

  // The product's files and its update logs but for their run fields.
  static std::map<std::string, std::string> productOf(const TestProduct& product) {
    // Leaves out what differs between a bundle run and an online run by design: the configuration,
    // the lock, and everything that starts with "updates/summary", which covers both the received
    // summaries and the pending requests.
    std::map<std::string, std::string> tree = treeOf(product.Root(), [](const std::string& name) {
      // The update-log folder, which every check makes, counts by its logs.
      return name == "updates/config.yaml" || name == "updates/update.lock" || name == "updates/tev" ||
             name.starts_with("updates/summary");
    });
    for (auto& [name, content] : tree) {
      if (!name.starts_with("updates/tev/")) continue;
      // Rebuilds each update log without the lines that tell of the run itself. The number of
      // committed entries stays in, so both runs must have committed the same amount; only the
      // time it took is dropped.
      std::string kept;
      std::istringstream lines(content);
      // A log's first line reads like "100644 username: ..."; seven characters are skipped to find
      // its key. When that line is a run field it goes as a whole, with the mode in front of it.
      for (std::string line; std::getline(lines, line);) {
        // The first line follows the mode.
        const std::string key = line.substr(line.starts_with("100644 ") ? 7 : 0);
        const bool runField =
            key.starts_with("username:") || key.starts_with("updated-time:") || key.starts_with("commit-window-ms:");
        if (!runField) kept += line + "\n";
      }
      content = kept;
    }
    // The history by what its records say, without when, the account (a
    // bundle run logs in to nothing) and the backup's path, which are the
    // run's own.
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("updates/history/"); });
    // The files' own entries must be erased before this loop, since the records are put back under
    // the same prefix. They are keyed by their position, so "updates/history/0" is the first
    // record in both copies whatever its file is called.
    size_t n = 0;
    for (config::RunRecord record : config::ReadHistory(product.Root()).Runs) {
      // These fields are blanked rather than left out, so a field added to the record later is
      // compared unless it is cleared here too.
      record.Started = 0;
      record.Ended.reset();
      record.Backup.clear();
      record.Account.clear();
      for (config::RecordedResolution& resolution : record.Resolutions) resolution.Time = 0;
      tree["updates/history/" + std::to_string(n++)] = config::RunRecordText(record);
    }
    return tree;
  }

  // The installation's work folder: the pristine copies, conflicts.yaml.
  static std::map<std::string, std::string> workOf(const TestProduct& product) {
    // Looks for the first folder below the product's pattern that does not end in ".kept". Each
    // copy has its own home, so the folder found belongs to that copy.
    const std::string products = product.InPlaceHome() + "/products/" + Pattern;
    for (const std::string& name : support::NamesIn(products)) {
      if (fsys::is_directory(products + "/" + name) && !name.ends_with(".kept")) {
        std::map<std::string, std::string> tree =
            treeOf(products + "/" + name, [](const std::string&) { return false; });
        for (auto& [path, content] : tree) {
          // treeOf has replaced the work folder's own path; the files here can also name the
          // product's, which differs between the copies and needs its own marker.
          for (size_t at = content.find(product.Root()); at != std::string::npos;
               at = content.find(product.Root(), at)) {
            content.replace(at, product.Root().size(), "<product>");
          }
        }
        return tree;
      }
    }
    // No work folder gives an empty tree, which two copies could share by both lacking one; a
    // caller that compares two trees must also check that they are not empty.
    return {};
  }

  // In the order the service received them, so a test can tell an earlier request from a later one
  // by its index.
  std::vector<std::string> summaryBodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : service.service->Requests()) {
      if (r.Path == SummaryPath) bodies.push_back(r.Body);
    }
    return bodies;
  }

  // Recording must be on for summaryBodies and for the check that no request was made.
  LocalService service{{.RecordRequests = true}};
  TestProduct maker;
  TestProduct online;
  TestProduct closed;
  // Declared after maker, whose folder it lies in: members are initialised in the order of their
  // declaration.
  std::string bundle = maker.dir / "store.bundle";
};

// The main proof: the online and the closed copy start alike, one updates from the service and the
// other from the bundle, and their products and work folders must come out equal. The service
// stops in between, after the online run and before the first run of the closed copy.
TEST_F(Bundles, AProductUpdatedFromABundleWithoutANetworkEqualsTheSameProductUpdatedOnline) {
  const Result made = make();
  ASSERT_EQ(made.Status, 0) << made;
  std::string sha256;
  ASSERT_EQ(fs::CalculateDigest(bundle, fs::DigestAlgorithm::SHA256, sha256), std::nullopt);
  // The digest the tool prints is checked against one taken from the finished file, and it must be
  // the last line of the report.
  EXPECT_TRUE(made.Err.ends_with("SHA-256: " + sha256 + "\n")) << made.Err;

  const Result updated = online.Run({"-c", "stable"});
  ASSERT_EQ(updated.Status, 0) << updated;
  service.service->Stop();

  // A dry run from the bundle changes nothing in the product.
  const auto before = productOf(closed);
  const Result planned = offline({"--dry-run"});
  ASSERT_EQ(planned.Status, 0) << planned;
  // The closed copy has no update log yet, so it stands at level -1, and all three updates are in
  // the plan.
  EXPECT_TRUE(planned.Out.starts_with("Plan: 3 update(s) on channel stable, level -1 -> 30: ")) << planned;
  EXPECT_EQ(productOf(closed), before);

  const Result applied = offline({});
  ASSERT_EQ(applied.Status, 0) << applied;
  // The bundle takes the place of the login, so not even an attempt may be reported.
  EXPECT_EQ(applied.Err.find("Authenticating"), std::string::npos) << applied;
  EXPECT_NE(applied.Err.find(e2e::ConflictsLeft({closed.Root() + "/conf/b.conf"})), std::string::npos) << applied;

  EXPECT_EQ(productOf(closed), productOf(online));
  EXPECT_EQ(workOf(closed), workOf(online));
  // Guards the comparison above, which two missing work folders would also satisfy.
  EXPECT_FALSE(workOf(closed).empty());
  // The summary request waits, exactly as the online run sent it.
  const std::vector<std::string> sent = summaryBodies();
  // The one request is the online run's: making the bundle without a request file sends none, and
  // the closed copy cannot. Its body is the model for the file the closed copy keeps.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(support::ReadAll(closed.Updates() + "/summary-pending/summary-request-30.json"), sent[0]);
  EXPECT_TRUE(applied.Err.ends_with(
      "  Update summary: not requested, since this run had no connection; the request waits in '" + closed.Updates() +
      "/summary-pending/summary-request-30.json' for the next run that reaches KAVO Update.\n"))
      << applied.Err;

  // Applied again, once the conflict is resolved, it finds nothing to do,
  // as an online run would.
  support::WriteFile(closed.Root() + "/conf/b.conf.final", "host = localhost\nport = 9090\n");
  ASSERT_EQ(offlineTool({"--continue"}).Status, 0);
  const auto reached = productOf(closed);
  // The whole result is compared: nothing on standard output, and only the banner and the
  // no-updates text on standard error.
  EXPECT_EQ(offline({}), (Result{"", e2e::Banner + e2e::NoUpdates(), 0}));
  EXPECT_EQ(productOf(closed), reached);
}

// Reads a bundle capped at level 20 member by member: the manifest comes first, the others follow
// sorted by name, and the manifest's levels, channel and member count fit what the archive holds.
TEST_F(Bundles, MakingABundleTwiceFromTheSameAnswersGivesTheSameManifestAndMembers) {
  ASSERT_EQ(make({"--to-level", "20"}).Status, 0);
  // A first run's bundle starts from the product's level, -1.
  const fs::UniqueFd fd(::open(bundle.c_str(), O_RDONLY));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.Get(), &st), 0);
  std::vector<fs::TarMember> members;
  ASSERT_EQ(fs::ReadTarIndex(fd.Get(), st.st_size, 100, members), std::nullopt);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.front().Name, "manifest.json");
  std::vector<std::string> names;
  // The manifest is left out of the order check because it would break it: "distribution/" sorts
  // before "manifest.json", yet the manifest stands first.
  for (size_t i = 1; i < members.size(); ++i) names.push_back(members[i].Name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "distribution/store-server-5.1.0.zip"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "updates/KAVO-BASALT-UPDATE-4.9.0-0002.zip"), names.end());
  // Update 0003 stands at level 30, above the cap of 20, so its archive must not be carried along.
  EXPECT_EQ(std::find(names.begin(), names.end(), "updates/KAVO-BASALT-UPDATE-4.9.0-0003.zip"), names.end());
  std::string manifest;
  // The content arrives in pieces, which are joined here; returning no error from the callback
  // asks for the next piece.
  ASSERT_EQ(fs::StreamTarMember(fd.Get(), members.front(),
                                [&manifest](std::string_view piece) -> console::MaybeError {
                                  manifest.append(piece);
                                  return std::nullopt;
                                }),
            std::nullopt);
  const nlohmann::json parsed = nlohmann::json::parse(manifest);
  EXPECT_EQ(parsed["from-level"], -1);
  EXPECT_EQ(parsed["to-level"], 20);
  EXPECT_EQ(parsed["channel"], "stable");
  // The manifest lists every member except itself.
  EXPECT_EQ(parsed["members"].size(), members.size() - 1);
}

// A copy of the bundle with the manifest edited by `edit`, written again
// as a well-formed archive.
void rewriteManifest(const std::string& from, const std::string& to,
                     const std::function<void(nlohmann::ordered_json&)>& edit) {
  const fs::UniqueFd in(::open(from.c_str(), O_RDONLY));
  struct stat st {};
  ASSERT_EQ(::fstat(in.Get(), &st), 0);
  std::vector<fs::TarMember> members;
  ASSERT_EQ(fs::ReadTarIndex(in.Get(), st.st_size, 100, members), std::nullopt);
  const fs::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  fs::TarWriter tar(out.Get(), to);
  // Members are written back in the order they were read, and only the manifest's bytes change, so
  // whatever else was in the bundle, such as a signature, stays as it was made.
  for (const fs::TarMember& member : members) {
    std::string content;
    ASSERT_EQ(fs::StreamTarMember(in.Get(), member,
                                  [&content](std::string_view piece) -> console::MaybeError {
                                    content.append(piece);
                                    return std::nullopt;
                                  }),
              std::nullopt);
    if (member.Name == "manifest.json") {
      // The ordered form keeps the keys in the order they were read, so apart from the layout the
      // edit is the only difference.
      nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(content);
      edit(manifest);
      content = manifest.dump(1) + "\n";
    }
    ASSERT_EQ(tar.AddBytes(member.Name, content), std::nullopt);
  }
  ASSERT_EQ(tar.Finish(), std::nullopt);
}

// Each row makes one kind of wrong bundle and names the exact line the tool must answer with.
// After each the product must be unchanged, and neither a work folder nor a store folder may have
// appeared.
TEST_F(Bundles, EveryRefusalComesBeforeAnythingIsWrittenWithItsOwnLine) {
  ASSERT_EQ(make().Status, 0);
  // The closed copy has chosen its channel.
  config::InPlaceConfig record = service.Record(closed);
  record.Channel = "stable";
  support::WriteFile(closed.ConfigPath(), config::ToYaml(record), 0600);
  service.service->Stop();

  const fs::UniqueFd fd(::open(bundle.c_str(), O_RDONLY));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.Get(), &st), 0);
  std::vector<fs::TarMember> members;
  ASSERT_EQ(fs::ReadTarIndex(fd.Get(), st.st_size, 100, members), std::nullopt);
  // Each flipped-byte row starts from these bytes, so no damage carries over from one row to the
  // next.
  const std::string original = support::ReadAll(bundle);

  struct Case {
    std::string Name;
    std::function<void(const std::string&)> Make;  // writes the bundle to apply
    std::string Line;                              // the keyword line's message
    std::vector<std::string> Args = {};
  };
  // All rows write to this one path, each replacing the last, so the expected lines can be built
  // before the first file exists.
  const std::string copy = closed.dir / "copy.bundle";
  std::vector<Case> cases;
  // One flipped byte in each member but the manifest, whose own damage the
  // next rows cover.
  for (size_t i = 1; i < members.size(); ++i) {
    // Copied, since the row's function runs long after this pass of the loop; original outlives
    // all rows and is taken by reference.
    const fs::TarMember m = members[i];
    cases.push_back({"flipped byte in " + m.Name,
                     [&original, m](const std::string& to) {
                       std::string bytes = original;
                       // The middle byte of the member's content, for instance byte 50 of 101.
                       // Flipping a bit always changes the byte but leaves the archive's headers
                       // and sizes intact, so only the digest can reveal it.
                       bytes[static_cast<size_t>(m.Offset + m.Size / 2)] ^= 0x20;
                       support::WriteFile(to, bytes);
                     },
                     "the bundle '" + copy + "' is damaged: its member '" + m.Name + "' does not match its manifest"});
  }
  // Turns an edit of the manifest into a function that writes a bundle. The edit is captured by
  // value because the rows outlive the expression that made it.
  const auto edited = [this](std::function<void(nlohmann::ordered_json&)> edit) {
    return [this, edit](const std::string& to) { rewriteManifest(bundle, to, edit); };
  };
  cases.push_back(
      {"a member's digest edited in the manifest", edited([](nlohmann::ordered_json& m) {
         // The first digit becomes 1 if it was 0 and 0 otherwise, so the digest still looks like
         // one and is certain to differ. Entry 0 of the manifest is member 1 of the archive, as
         // the manifest does not list itself.
         std::string sha = m["members"][0]["sha256"];
         sha[0] = sha[0] == '0' ? '1' : '0';
         m["members"][0]["sha256"] = sha;
       }),
       "the bundle '" + copy + "' is damaged: its member '" + members[1].Name + "' does not match its manifest"});
  cases.push_back({"a member's size edited in the manifest",
                   edited([](nlohmann::ordered_json& m) { m["members"][0]["size"] = 1; }),
                   "the bundle '" + copy + "' is damaged: its members are not the ones its manifest lists"});
  cases.push_back(
      {"another product", edited([](nlohmann::ordered_json& m) {
         m["pattern"] = "other-server-2.0.0";
         m["product"] = "other-server";
         m["version"] = "2.0.0";
       }),
       "the bundle '" + copy + "' is for the product other-server-2.0.0, not for this product, " + Pattern + "."});
  cases.push_back({"another channel", edited([](nlohmann::ordered_json& m) { m["channel"] = "beta"; }),
                   "the bundle '" + copy + "' is for the channel 'beta', not for the product's channel 'stable'."});
  cases.push_back({"a level the bundle does not start from",
                   edited([](nlohmann::ordered_json& m) { m["from-level"] = 10; }),
                   "the bundle '" + copy + "' starts from level 10, but the product stands at level -1."});
  cases.push_back({"not a bundle", [](const std::string& to) { support::WriteFile(to, "no archive at all\n"); },
                   "unable to read the bundle '" + copy + "' reason: the bundle ends without the end of its archive"});

  // The product's lock is taken before any check, and names the process.
  const auto unlocked = [](const std::string& name) { return name == "updates/update.lock"; };
  // Taken once before the loop, so a change left by an earlier row would show in the later ones
  // too.
  const auto productBefore = treeOf(closed.Root(), unlocked);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make(copy);
    const Result refused = offline(c.Args, copy);
    EXPECT_EQ(refused, (Result{"", e2e::Banner + support::KeywordLine(c.Line), 1}));
    EXPECT_EQ(treeOf(closed.Root(), unlocked), productBefore);
    // The work folder and the store folder lie in the tool's home, outside the product, so the
    // comparison above does not cover them.
    EXPECT_FALSE(fsys::exists(closed.InPlaceHome() + "/products/" + Pattern));
    EXPECT_FALSE(fsys::exists(closed.InPlaceHome() + "/updates/basalt"));
  }
}

// A bundle that could not be written is refused before the login: no
// request reaches the service.
TEST_F(Bundles, ABundleThatCannotBeWrittenIsRefusedBeforeAnyRequest) {
  const std::string folder = maker.dir / "bundles";
  // Makes both levels: the target folder and, inside it, a folder that occupies a bundle's name.
  fsys::create_directories(folder + "/taken.bundle");
  // A file where the target's parent should be a folder; it gets the same line as a parent that is
  // missing.
  support::WriteFile(maker.dir / "plain", "a file\n");
  const struct {
    std::string Target;
    std::string Line;
  } cases[] = {
      {folder + "/missing/store.bundle",
       "the folder '" + folder + "/missing' of the bundle does not exist: no bundle was made."},
      {maker.dir / "plain/store.bundle",
       "the folder '" + std::string(maker.dir / "plain") + "' of the bundle does not exist: no bundle was made."},
      {folder + "/taken.bundle",
       "'" + folder + "/taken.bundle' is a folder, which a bundle cannot replace: no bundle was made."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maker.Run({"--bundle-create", c.Target, "-c", "stable"}),
              (Result{"", e2e::Banner + support::KeywordLine(c.Line), 1}))
        << c.Target;
  }
  // The maker has working tokens, so only the early check of the target keeps it from reaching the
  // service.
  EXPECT_TRUE(service.service->Requests().empty());
  // The refused runs must leave no temporary file beside the target either.
  EXPECT_EQ(support::NamesIn(folder), std::vector<std::string>{"taken.bundle"});
  EXPECT_TRUE(support::NamesIn(folder + "/taken.bundle").empty());
}

// A held run lists with the hold's cap: a bundle made without it is
// refused before anything is written, unless the hold is ignored; one made
// up to the level below the hold applies as it is.
TEST_F(Bundles, AHeldProductTakesOnlyABundleMadeBelowTheHoldOrIgnoresIt) {
  ASSERT_EQ(make().Status, 0);
  // A hold at 20 keeps out level 20 itself, so 19 is the highest cap that honours it.
  const std::string capped = maker.dir / "capped.bundle";
  ASSERT_EQ(maker.Run({"--bundle-create", capped, "-c", "stable", "--to-level", "19"}).Status, 0);
  service.service->Stop();
  // Only now, since the bundles are the maker's and the hold is recorded in the closed copy alone.
  holdClosedAt20();

  const std::string refused = support::KeywordLine(
      "the product is held at level 20, and the bundle '" + bundle +
      "' was made without that cap, so a run from it cannot honour the hold: make the bundle with '--to-level 19', "
      "or apply it whole with '--ignore-hold'.");
  const auto unlocked = [](const std::string& name) { return name == "updates/update.lock"; };
  const auto before = treeOf(closed.Root(), unlocked);
  // A dry run is refused just as a real one, so a plan is not shown that the real run would then
  // reject.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"--dry-run"}}) {
    EXPECT_EQ(offline(args), (Result{"", e2e::Banner + refused, 1})) << args.size();
    EXPECT_EQ(treeOf(closed.Root(), unlocked), before);
    EXPECT_FALSE(fsys::exists(closed.InPlaceHome() + "/products/" + Pattern));
    EXPECT_FALSE(fsys::exists(closed.InPlaceHome() + "/updates/basalt"));
  }

  // Made below the hold, the bundle brings only what the hold lets through.
  const Result below = offline({}, capped);
  ASSERT_EQ(below.Status, 0) << below;
  // Only update 0001, at level 10, is below the hold. The old jar must still be there and the new
  // one absent, because 0002 exchanges them at level 20.
  EXPECT_EQ(support::ReadAll(closed.Root() + "/conf/a.conf"), Updates[0].Files.at("conf/a.conf"));
  EXPECT_TRUE(fsys::exists(closed.Root() + "/lib/core-1.0.jar"));
  EXPECT_FALSE(fsys::exists(closed.Root() + "/lib/core-1.1.jar"));
}

TEST_F(Bundles, AnIgnoredHoldLetsTheWholeBundleApply) {
  ASSERT_EQ(make().Status, 0);
  service.service->Stop();
  holdClosedAt20();

  // The hold is set aside for one run at a time: the dry run and the real run each need the
  // option, and each reports it. The file from update 0003 at the end shows that levels above the
  // hold were applied.
  const Result planned = offline({"--dry-run", "--ignore-hold"});
  ASSERT_EQ(planned.Status, 0) << planned;
  EXPECT_NE(planned.Err.find("\nThe hold at level 20 is ignored for this run.\n"), std::string::npos) << planned;
  EXPECT_TRUE(planned.Out.starts_with("Plan: 3 update(s) on channel stable, level -1 -> 30: ")) << planned;
  const Result applied = offline({"--ignore-hold"});
  ASSERT_EQ(applied.Status, 0) << applied;
  EXPECT_NE(applied.Err.find("\nThe hold at level 20 is ignored for this run.\n"), std::string::npos) << applied;
  EXPECT_EQ(support::ReadAll(closed.Root() + "/conf/new.conf"), "new = true\n");
}

// Walks one full exchange: a first bundle brings the closed copy to level 20, its request tells
// the maker what the store holds, and the second bundle carries only what is left. That bundle
// depends on the store, so it is tried once with an archive gone and once with it back.
TEST_F(Bundles, APartialBundleLeavesOutWhatTheAskingStoreHoldsAndIsRefusedWithoutIt) {
  ASSERT_EQ(make({"--to-level", "20"}).Status, 0);
  ASSERT_EQ(offline({}).Status, 0);
  // Its conflict resolved, as an administrator would, with no network.
  support::WriteFile(closed.Root() + "/conf/b.conf.final", "host = localhost\nport = 9090\n");
  ASSERT_EQ(offlineTool({"--continue"}).Status, 0);
  const std::string request = closed.dir / "request.json";
  const Result asked = offlineTool({"--bundle-request", request});
  // Applying the first bundle put archives 0001 and 0002 into the closed copy's store; these are
  // the two that the request counts.
  ASSERT_EQ(asked, (Result{"",
                           e2e::Banner + "Bundle request written to '" + request + "': " + Pattern +
                               " at level 20 on channel 'stable', with 2 stored update archive(s).\n",
                           0}));
  const nlohmann::json parsed = nlohmann::json::parse(support::ReadAll(request));
  EXPECT_EQ(parsed["level"], 20);
  EXPECT_EQ(parsed["archives"].size(), 2u);

  const std::string partial = maker.dir / "partial.bundle";
  // Made from the request, without the channel option that make() passes.
  const Result made = maker.Run({"--bundle-create", partial, "--request", request});
  ASSERT_EQ(made.Status, 0) << made;
  // The three files are the distribution and the archives of 0001 and 0002; the loop below checks
  // that none of them is in the bundle.
  EXPECT_NE(made.Err.find("It leaves out 3 file(s) the store of the host that asked holds: a partial bundle.\n"),
            std::string::npos)
      << made;
  const std::vector<std::string> names = membersOf(partial);
  EXPECT_NE(std::find(names.begin(), names.end(), "updates/KAVO-BASALT-UPDATE-4.9.0-0003.zip"), names.end());
  for (const std::string& name : names)
    EXPECT_FALSE(name.ends_with("-0001.zip") || name.ends_with("-0002.zip") || name.starts_with("distribution/"))
        << name;
  service.service->Stop();

  // The store lacks an archive the bundle leaves out: refused, unchanged.
  const std::string stored = closed.InPlaceHome() + "/updates/basalt/4.9.0/KAVO-BASALT-UPDATE-4.9.0-0002.zip";
  const std::string aside = closed.dir / "aside.zip";
  // Moved aside rather than deleted, so the same archive can go back and the same bundle can then
  // be applied.
  fsys::rename(stored, aside);
  const auto unlocked = [](const std::string& name) { return name == "updates/update.lock"; };
  const auto before = treeOf(closed.Root(), unlocked);
  // Only the missing archive is named, not the others the bundle leaves out.
  EXPECT_EQ(offline({}, partial),
            (Result{"",
                    e2e::Banner + support::KeywordLine("the bundle '" + partial +
                                                       "' is partial, and the tool's store lacks what it leaves out, "
                                                       "or holds it changed: KAVO-BASALT-UPDATE-4.9.0-0002.zip."),
                    1}));
  // Being short of an archive must be found before the first change, so the product still equals
  // its state from before the run.
  EXPECT_EQ(treeOf(closed.Root(), unlocked), before);
  fsys::rename(aside, stored);
  const Result applied = offline({}, partial);
  ASSERT_EQ(applied.Status, 0) << applied;
  EXPECT_EQ(support::ReadAll(closed.Root() + "/conf/new.conf"), "new = true\n");
  EXPECT_TRUE(fsys::exists(closed.Updates() + "/tev/30_update"));
}

// Follows two summaries. The one for level 20 belongs to a run without a connection and waits in
// the product; the one for level 30 is asked for by the maker when it answers the request, and
// travels in the bundle. The last run reaches the service and delivers the one that waited.
TEST_F(Bundles, ASummaryWaitsForARunThatReachesTheServiceUnlessARequestBroughtItAlong) {
  ASSERT_EQ(make({"--to-level", "20"}).Status, 0);
  ASSERT_EQ(offline({}).Status, 0);
  const std::string pending = closed.Updates() + "/summary-pending/summary-request-20.json";
  // Kept now, because the file is gone once the request has been sent; the last part compares it
  // with what the service received.
  const std::string body = support::ReadAll(pending);
  const Result status = offlineTool({"--status"});
  EXPECT_NE(status.Out.find("Pending summaries: 1, sent by the next run that reaches KAVO "
                            "Update\n  " +
                            pending + "\n"),
            std::string::npos)
      << status;
  // The run logged in to no account, and its line says so.
  const YAML::Node log = YAML::LoadFile(closed.Updates() + "/tev/20_update");
  EXPECT_NE(status.Out.find("Runs: 1\n  level 20, " + log["updated-time"].as<std::string>() +
                            ", updates 0001 0002, channel stable, user none\n"),
            std::string::npos)
      << status;
  support::WriteFile(closed.Root() + "/conf/b.conf.final", "host = localhost\nport = 9090\n");
  ASSERT_EQ(offlineTool({"--continue"}).Status, 0);

  // With a request, the summary is asked for when the bundle is made.
  const std::string request = closed.dir / "request.json";
  ASSERT_EQ(offlineTool({"--bundle-request", request}).Status, 0);
  const std::string partial = maker.dir / "partial.bundle";
  const Result made = maker.Run({"--bundle-create", partial, "--request", request});
  ASSERT_EQ(made.Status, 0) << made;
  EXPECT_NE(made.Err.find("The update summary was requested now: KAVO Update e-mails it to [" + LocalService::Email +
                          "] now, and the bundle carries the PDF.\n"),
            std::string::npos)
      << made;
  // This one came from the maker. The offline run before it only left its request on disk.
  ASSERT_EQ(summaryBodies().size(), 1u);
  const Result applied = offline({}, partial);
  ASSERT_EQ(applied.Status, 0) << applied;
  const std::vector<std::string> pdfs = support::NamesIn(closed.Updates() + "/summary");
  ASSERT_EQ(pdfs.size(), 1u);
  EXPECT_TRUE(applied.Err.ends_with("  Update summary (pdf): (" + closed.Updates() + "/summary)/" + pdfs[0] +
                                    "\n  * The above update summary has also been emailed to [" + LocalService::Email +
                                    "].\n"))
      << applied;
  // The bundle brought its own summary, so this run adds no pending request, and the older one
  // stays until there is a connection.
  EXPECT_EQ(support::NamesIn(closed.Updates() + "/summary-pending"),
            std::vector<std::string>{"summary-request-20.json"});

  // The next run that reaches the service sends the one left first.
  const Result online = closed.Run({"-u", LocalService::Email, "-p", LocalService::Password});
  EXPECT_EQ(online.Status, 0) << online;
  EXPECT_NE(online.Err.find("Sending the summary request of the run to level 20 that had no connection...\n"),
            std::string::npos)
      << online;
  const std::vector<std::string> sent = summaryBodies();
  // The maker's request is first and the one that waited second; it must arrive byte for byte as
  // it was saved at level 20.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], body);
  EXPECT_TRUE(support::NamesIn(closed.Updates() + "/summary-pending").empty());
  // One summary came with the bundle, the other in answer to the request just sent.
  EXPECT_EQ(support::NamesIn(closed.Updates() + "/summary").size(), 2u);
}

// An Ed25519 key pair: the private key at <stem>.pem, the public one at
// <stem>.pub.pem.
void makeKeyPair(const std::string& stem) {
  // The key belongs to this function and is freed once both files are written. Being void, it may
  // use fatal assertions, which end only this function and not the calling test.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(key, nullptr);
  std::FILE* secret = std::fopen((stem + ".pem").c_str(), "w");
  std::FILE* open = std::fopen((stem + ".pub.pem").c_str(), "w");
  ASSERT_TRUE(secret && open);
  // Without a cipher the private key is written unencrypted, so no passphrase is needed to sign
  // with it.
  EXPECT_EQ(PEM_write_PrivateKey(secret, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(PEM_write_PUBKEY(open, key), 1);
  std::fclose(secret);
  std::fclose(open);
  EVP_PKEY_free(key);
}

// Two key pairs are made: one signs the bundle, and the other is trusted but has signed nothing.
// The rows cover a missing signature, an unknown signer and a manifest that changed after signing,
// and then the signed bundle is applied for real.
TEST_F(Bundles, ASignatureIsCheckedAgainstTheTrustedKeysBeforeTheManifestIsBelieved) {
  const std::string keys = maker.dir / "key";
  const std::string other = maker.dir / "other";
  makeKeyPair(keys);
  makeKeyPair(other);
  const std::string unsignedBundle = maker.dir / "unsigned.bundle";
  const Result made = make({"--sign-key", keys + ".pem"});
  ASSERT_EQ(made.Status, 0) << made;
  ASSERT_EQ(maker.Run({"--bundle-create", unsignedBundle, "-c", "stable"}).Status, 0);
  service.service->Stop();

  config::InPlaceConfig record = service.Record(closed);
  record.Channel = "stable";
  // Without this setting the first row would have no reason to be refused.
  record.SignedBundlesOnly = true;
  support::WriteFile(closed.ConfigPath(), config::ToYaml(record), 0600);
  const std::string trusted = closed.InPlaceHome() + "/trusted-keys";
  fsys::create_directories(trusted);
  // With another key already in the folder, the untrusted row tests a signer who is not listed
  // rather than an empty list.
  support::WriteFile(trusted + "/other.pem", support::ReadAll(other + ".pub.pem"));
  std::string keyId;
  // Worked out from the public key alone, and it must equal the identifier the maker printed when
  // it signed with the private one.
  ASSERT_EQ(fs::PublicKeyId(keys + ".pub.pem", keyId), std::nullopt);
  EXPECT_NE(made.Err.find("Signed by the key " + keyId + ".\n"), std::string::npos) << made;

  const std::string edited = closed.dir / "edited.bundle";
  // The edited manifest is still well formed and the signature is copied unchanged, so the
  // mismatch between the two is what gets reported.
  rewriteManifest(bundle, edited, [](nlohmann::ordered_json& m) { m["level-cap"] = 20; });
  struct Case {
    std::string Name;
    std::string Bundle;
    bool Trusted;  // the signing key among the trusted ones
    std::string Line;
  };
  const Case cases[] = {
      {"no signature where one is required", unsignedBundle, true,
       "the bundle '" + unsignedBundle +
           "' is not signed, and this installation takes only signed bundles ('bundles.signed-only' in '" +
           closed.ConfigPath() + "')."},
      {"a key that is not trusted", bundle, false,
       "the bundle '" + bundle + "' is signed by the key " + keyId + ", which is not among the keys trusted in '" +
           trusted + "'."},
      {"a manifest edited after it was signed", edited, true,
       "the bundle '" + edited + "' has a signature of the key " + keyId +
           " that does not match its manifest: the manifest was changed after it was signed."},
  };
  const auto unlocked = [](const std::string& name) { return name == "updates/update.lock"; };
  const auto before = treeOf(closed.Root(), unlocked);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Trusted) {
      // The signer's key is put in or taken out for each row, so a row does not depend on what the
      // one before it left.
      support::WriteFile(trusted + "/signer.pem", support::ReadAll(keys + ".pub.pem"));
    } else {
      fsys::remove(trusted + "/signer.pem");
    }
    // A dry run is enough here, since the signature is checked before the manifest's contents are
    // used for a plan.
    EXPECT_EQ(offline({"--dry-run"}, c.Bundle), (Result{"", e2e::Banner + support::KeywordLine(c.Line), 1}));
    EXPECT_EQ(treeOf(closed.Root(), unlocked), before);
  }
  // This relies on the last row having left the signer's key among the trusted ones; a row added
  // after it with Trusted false would make this run fail.
  const Result applied = offline({});
  EXPECT_EQ(applied.Status, 0) << applied;
}

}  // namespace
}  // namespace bundle_run
