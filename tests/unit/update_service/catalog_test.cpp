// The demo catalog: a made-up distribution that the same seed always makes
// byte for byte, laid out like a Java server product, and its entry in the
// service's data file.
#include "catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "data.h"
#include "support/temp_dir.h"

namespace {

// What readZip keeps of one archive entry. Content stays empty for folders and empty files.
struct Entry {
  unsigned Mode = 0;  // permission bits
  std::string Content;
};

// Every entry of the archive by name, in archive order kept in `order`.
std::map<std::string, Entry> readZip(const std::string& path, std::vector<std::string>* order = nullptr) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  // A throw fails the running test, which a helper that returns a value cannot do with an ASSERT
  // macro.
  if (za == nullptr) throw std::runtime_error("cannot open " + path);
  std::map<std::string, Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string name = zip_get_name(za, index, 0);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, index, 0, &system, &attributes);
    Entry e;
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode, and the
    // mask drops the file type: 0100755 becomes 0755. An entry from another system gets 0, which
    // matches neither of the modes the layout test expects.
    e.Mode = system == ZIP_OPSYS_UNIX ? (attributes >> 16) & 07777 : 0;
    zip_stat_t st;
    zip_stat_index(za, index, 0, &st);
    if (st.size > 0) {
      zip_file_t* f = zip_fopen_index(za, index, 0);
      // zip_fread writes straight into the string's buffer, so the string must have its full size
      // first.
      e.Content.resize(st.size);
      zip_fread(f, e.Content.data(), st.size);
      zip_fclose(f);
    }
    // A name that occurs twice is kept once in the map, with the later content, but twice in
    // `order`.
    entries[name] = e;
    if (order) order->push_back(name);
  }
  zip_close(za);
  return entries;
}

// Picks names by how they start and end, at any depth below the prefix. The result is sorted,
// because the map is walked in key order.
std::vector<std::string> namesMatching(const std::map<std::string, Entry>& entries, const std::string& prefix,
                                       const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& [name, e] : entries) {
    if (name.starts_with(prefix) && name.ends_with(suffix)) names.push_back(name);
  }
  return names;
}

TEST(DemoDistribution, TheSameSeedMakesTheSameBytes) {
  support::TempDir dir;
  // The generator returns an error text or nothing, so a false result means the archive was
  // written. The first two calls differ only in the output path, which therefore must not
  // influence the bytes.
  ASSERT_FALSE(updatesvc::MakeDemoDistribution(dir / "a.zip", "store-server-5.1.0", 7));
  ASSERT_FALSE(updatesvc::MakeDemoDistribution(dir / "b.zip", "store-server-5.1.0", 7));
  ASSERT_FALSE(updatesvc::MakeDemoDistribution(dir / "c.zip", "store-server-5.1.0", 8));
  const std::string a = support::ReadAll(dir / "a.zip");
  EXPECT_EQ(a, support::ReadAll(dir / "b.zip"));
  EXPECT_NE(a, support::ReadAll(dir / "c.zip"));

  // Another seed changes content, not the layout.
  std::vector<std::string> orderA, orderC;
  const auto entriesA = readZip(dir / "a.zip", &orderA);
  const auto entriesC = readZip(dir / "c.zip", &orderC);
  EXPECT_EQ(orderA, orderC);
  // `at` throws when the file is absent, so this also shows that both archives hold it.
  EXPECT_NE(entriesA.at("store-server-5.1.0/repository/conf/deployment.toml").Content,
            entriesC.at("store-server-5.1.0/repository/conf/deployment.toml").Content);
}

TEST(DemoDistribution, IsLaidOutLikeAJavaServerProduct) {
  support::TempDir dir;
  const std::string pattern = "store-server-5.1.0";
  ASSERT_FALSE(updatesvc::MakeDemoDistribution(dir / "p.zip", pattern, 1));
  const auto entries = readZip(dir / "p.zip");
  const std::string root = pattern + "/";

  size_t files = 0;
  for (const auto& [name, e] : entries) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with(root));
    // Names of folder entries end with a slash. They are checked for their mode here and kept out
    // of the file count below.
    if (name.ends_with("/")) {
      EXPECT_EQ(e.Mode, 0755u);
      continue;
    }
    ++files;
    // Both conditions must hold: a .sh file outside bin/, or another kind of file inside it, has
    // to be 0644.
    const bool script = name.starts_with(root + "bin/") && name.ends_with(".sh");
    EXPECT_EQ(e.Mode, script ? 0755u : 0644u);
    // Every folder has its own entry.
    const std::string folder = name.substr(0, name.rfind('/') + 1);
    // The cut keeps the slash, so store-server-5.1.0/bin/x.sh asks for store-server-5.1.0/bin/,
    // spelled as folder entries are. A file at the top asks for the root folder itself.
    EXPECT_TRUE(entries.contains(folder)) << folder;
  }
  EXPECT_GE(files, 200u);
  EXPECT_LE(files, 1000u);

  // One group of files the distribution must hold, with the smallest number of them that will do.
  struct Kind {
    std::string Prefix;
    std::string Suffix;
    size_t AtLeast;
    bool Text;  // multi-line text, something for a three-way merge
  };
  // Prefixes start at the root folder, so conf/ and repository/conf/ are counted apart although
  // one path ends like the other.
  const Kind kinds[] = {
      {root + "bin/", ".sh", 5, true},
      {root + "conf/", ".xml", 1, true},
      {root + "conf/", ".yaml", 1, true},
      {root + "conf/", ".properties", 1, true},
      {root + "conf/", ".toml", 1, true},
      {root + "repository/conf/", ".xml", 5, true},
      {root + "repository/conf/", ".yaml", 2, true},
      {root + "repository/conf/", ".properties", 2, true},
      {root + "repository/conf/", ".toml", 2, true},
      {root + "lib/", ".jar", 10, false},
      {root + "repository/components/plugins/", ".jar", 100, false},
      {root + "repository/deployment/server/webapps/", ".war", 1, false},
      {root + "dbscripts/", ".sql", 5, true},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.Prefix + "*" + k.Suffix);
    const auto names = namesMatching(entries, k.Prefix, k.Suffix);
    EXPECT_GE(names.size(), k.AtLeast);
    for (const auto& name : names) {
      const std::string& content = entries.at(name).Content;
      if (k.Text) {
        // Twenty line ends are the least a text file may have; the check for NUL below then rules
        // out binary data that happens to hold as many.
        EXPECT_GE(std::count(content.begin(), content.end(), '\n'), 20) << name;
        EXPECT_EQ(content.find('\0'), std::string::npos) << name;
      } else {
        EXPECT_GE(content.size(), 512u) << name;
      }
    }
  }
  // Each web archive lies beside its unpacked folder.
  for (const auto& war : namesMatching(entries, root + "repository/deployment/server/webapps/", ".war")) {
    // Drops the four characters of ".war" and adds a slash: webapps/x.war becomes webapps/x/, the
    // name of the folder entry.
    const std::string unpacked = war.substr(0, war.size() - 4) + "/";
    EXPECT_TRUE(entries.contains(unpacked)) << war;
    EXPECT_FALSE(namesMatching(entries, unpacked + "WEB-INF/", ".xml").empty()) << war;
  }
}

TEST(DemoDistribution, RefusesAPatternThatIsNotNameDashVersion) {
  support::TempDir dir;
  // In turn: nothing at all, no dash, an empty name, an empty version, and two names with a slash,
  // which would change the folder that paths built from the pattern lead to.
  for (const std::string pattern : {"", "store", "-5.1.0", "store-", "a/b-1.0", "../x-1.0"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(updatesvc::MakeDemoDistribution(dir / "p.zip", pattern, 1),
              "a product pattern is <name>-<version>, such as store-server-5.1.0");
    // The refusal must come before the output is created, or leave nothing of it behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "p.zip"));
  }
}

TEST(DemoCatalog, AddsOrReplacesTheEntryAndKeepsTheRest) {
  support::TempDir dir;
  updatesvc::ServiceData data;
  data.Folder = dir.Path();
  data.ClientKeyHash = "hash";
  data.Users.push_back({"a@b.c", "pw-hash"});
  data.Channels = {"stable"};
  data.Products.push_back({"other", "1.0", "3.0", false, "/srv/other.zip"});
  // This entry has the name and version of the first product added below but outdated values in
  // the other fields, so it must be replaced where it stands and not joined by a second one.
  data.Products.push_back({"store-server", "5.1.0", "old", true, "old.zip"});
  ASSERT_FALSE(updatesvc::WriteData(data));

  ASSERT_FALSE(updatesvc::AddDemoProduct(dir.Path(), "store-server-5.1.0", 3, "4.9.0"));
  ASSERT_FALSE(updatesvc::AddDemoProduct(dir.Path(), "api-gateway-2.0.1", 3, "4.8.0"));
  updatesvc::ServiceData read;
  ASSERT_FALSE(updatesvc::LoadData(dir.Path(), read));
  EXPECT_EQ(read.ClientKeyHash, "hash");
  ASSERT_EQ(read.Users.size(), 1u);
  EXPECT_EQ(read.Channels, std::vector<std::string>{"stable"});
  // The fields compared for each product. The updates that AddDemoProduct publishes as well are
  // left to a later test.
  struct Expected {
    std::string Name, Version, KernelVersion;
    bool Supported;
    std::string Distribution;
  };
  // The order counts: the untouched entry stays first, the replaced one keeps its place, and the
  // new product goes to the end. The relative paths show where AddDemoProduct puts the archives
  // below the data folder.
  const Expected expected[] = {
      {"other", "1.0", "3.0", false, "/srv/other.zip"},
      {"store-server", "5.1.0", "4.9.0", true, "products/store-server-5.1.0.zip"},
      {"api-gateway", "2.0.1", "4.8.0", true, "products/api-gateway-2.0.1.zip"},
  };
  // Fatal on a mismatch, because the loop below indexes both lists by the same counter.
  ASSERT_EQ(read.Products.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& p = read.Products[i];
    EXPECT_EQ(p.Name, expected[i].Name);
    EXPECT_EQ(p.Version, expected[i].Version);
    EXPECT_EQ(p.KernelVersion, expected[i].KernelVersion);
    EXPECT_EQ(p.Supported, expected[i].Supported);
    EXPECT_EQ(p.Distribution, expected[i].Distribution);
  }

  // The same pattern and seed give the same archive in another folder, so the product added to the
  // catalog is the plain generated distribution.
  support::TempDir other;
  ASSERT_FALSE(updatesvc::MakeDemoDistribution(other / "same.zip", "store-server-5.1.0", 3));
  EXPECT_EQ(support::ReadAll(dir / "products/store-server-5.1.0.zip"), support::ReadAll(other / "same.zip"));
  // The map is sorted and a prefix sorts before longer names, so the first entry is the root
  // folder.
  EXPECT_EQ(readZip(dir / "products/api-gateway-2.0.1.zip").begin()->first, "api-gateway-2.0.1/");
}

TEST(DemoCatalog, NeedsADataFolder) {
  support::TempDir dir;
  const auto err = updatesvc::AddDemoProduct(dir / "missing", "store-server-5.1.0", 1, "4.9.0");
  ASSERT_TRUE(err);
  // The message begins with the path of the data file that could not be read, and the missing
  // folder is not created on the way.
  EXPECT_TRUE(err->starts_with(dir / "missing/service.yaml: ")) << *err;
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace

namespace {

// The demo's updates: rising levels on two channels, each archive one folder
// named like it holding the files below basalt.home, and file lists that
// match the archive and the distribution they start from.
TEST(DemoCatalog, PublishesUpdatesOnTwoChannels) {
  support::TempDir dir;
  // AddDemoProduct works on an existing data file, so a minimal one without products is written
  // first.
  updatesvc::ServiceData data;
  data.Folder = dir.Path();
  data.ClientKeyHash = "hash";
  ASSERT_FALSE(updatesvc::WriteData(data));
  ASSERT_FALSE(updatesvc::AddDemoProduct(dir.Path(), "store-server-5.1.0", 1, "4.9.0"));
  updatesvc::ServiceData read;
  ASSERT_FALSE(updatesvc::LoadData(dir.Path(), read));
  ASSERT_EQ(read.Products.size(), 1u);
  const auto& updates = read.Products[0].Updates;
  ASSERT_EQ(updates.size(), 5u);

  const std::string root = "store-server-5.1.0/";
  // The state of an installation on each channel, which the loop carries forward by applying the
  // updates in list order. Each new update is checked against the state its predecessors on that
  // channel left.
  std::map<std::string, std::map<std::string, std::string>> channels;  // channel: path -> content
  std::map<std::string, Entry> distribution = readZip(dir / "products/store-server-5.1.0.zip");
  int64_t level = 0;
  bool bumpedCore = false;
  for (const auto& u : updates) {
    SCOPED_TRACE(u.Number);
    // Levels rise strictly over the whole list, not per channel, and the first must be above 0.
    EXPECT_GT(u.Level, level);
    level = u.Level;
    EXPECT_EQ(u.Number.size(), 4u);
    EXPECT_TRUE(u.Channel == "stable" || u.Channel == "beta");
    EXPECT_EQ(u.PlatformVersion, "4.9.0");
    EXPECT_EQ(u.Archive, "updates/store-server-5.1.0/" + updatesvc::UpdateArchiveName(u));
    // The first update seen on a channel starts from the plain distribution. Paths lose the root
    // folder, so store-server-5.1.0/lib/x.jar is kept as lib/x.jar, the form the file lists use.
    if (!channels.contains(u.Channel)) {
      for (const auto& [name, e] : distribution) {
        if (!name.ends_with("/")) channels[u.Channel][name.substr(root.size())] = e.Content;
      }
    }
    auto& files = channels[u.Channel];

    const std::string folder = "KAVO-BASALT-UPDATE-4.9.0-" + u.Number + "/basalt.home/";
    std::vector<std::string> carried;
    for (const auto& [name, e] : readZip(dir / u.Archive)) {
      // Checked before folders are skipped, because the folder above basalt.home may have an entry
      // too; only files must lie below basalt.home.
      ASSERT_TRUE(name.starts_with("KAVO-BASALT-UPDATE-4.9.0-" + u.Number + "/")) << name;
      if (name.ends_with("/")) continue;
      ASSERT_TRUE(name.starts_with(folder)) << name;
      carried.push_back(name.substr(folder.size()));
    }
    std::vector<std::string> listed = u.ModifiedFiles;
    listed.insert(listed.end(), u.AddedFiles.begin(), u.AddedFiles.end());
    // The carried names come out of a sorted map, so the lists are sorted to match. A path listed
    // as both modified and added would appear twice here and fail the comparison.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(carried, listed);
    // The state is still that before the update: added files must be new to it, and removed files
    // must exist, since erase then returns 1.
    for (const auto& f : u.AddedFiles) EXPECT_FALSE(files.contains(f)) << f;
    for (const auto& f : u.RemovedFiles) EXPECT_EQ(files.erase(f), 1u) << f;
    for (const auto& f : u.ModifiedFiles) {
      // The extras library shares the prefix tested next, so it would be taken for a core library
      // if it were ever modified.
      EXPECT_FALSE(f.starts_with("lib/lib-core-extras")) << f;
      if (f.starts_with("lib/lib-core-")) {
        bumpedCore = true;
        EXPECT_FALSE(files.contains(f)) << "a new version, not the same name: " << f;
      } else {
        EXPECT_TRUE(files.contains(f)) << f;
      }
    }
    // Applied only after the checks, which need the old state. The content is stored for added and
    // modified files alike.
    for (const auto& f : listed) files[f] = readZip(dir / u.Archive).at(folder + f).Content;
  }
  EXPECT_TRUE(bumpedCore);
  EXPECT_EQ(channels.size(), 2u);
  // A bumped library replaces the old version: one version is left.
  for (const auto& [channel, files] : channels) {
    size_t versions = 0;
    for (const auto& [name, content] : files) {
      // The prefix "lib/lib-core-" has 13 characters, so index 13 is the first one after it: a
      // digit for a versioned core library, an "e" for lib-core-extras, which is not counted.
      const bool core = name.starts_with("lib/lib-core-") && name.size() > 13 && std::isdigit(name[13]);
      versions += core ? 1 : 0;
    }
    EXPECT_EQ(versions, 1u) << channel;
  }
}

}  // namespace
