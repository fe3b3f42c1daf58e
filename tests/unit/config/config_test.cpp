/*
 * Tests how the tool's config.yaml is written, loaded, checked and created, and the lookups on the
 * loaded record. The fixture gives each test a fresh updates folder with no config.yaml in it.
 * Functions that report a problem by ending the process run in a forked child, and the test
 * compares the child's output and exit status, often to the byte. Calls expected to succeed and
 * return a record run in the test process itself.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fs/files.h"
#include "settings/settings.h"
#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace config {

// A record in a failed comparison shows as the YAML it would be stored as.
void PrintTo(const InPlaceConfig& record, std::ostream* os) { *os << "\n" << ToYaml(record); }

}  // namespace config

namespace {

using support::NamesIn;

using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::WriteFile;

// Fills the three fields that loading demands of an enabled repository (url, tokenurl, appkey) and
// a name; both tokens stay empty. Tests that need exactly one enabled repository choose it with
// the flag.
config::UpdateRepository validRepo(bool enabled) {
  config::UpdateRepository r;
  r.Enabled = enabled;
  r.Name = "KAVO Update Repository";
  r.URL = "https://api.example.test";
  r.TokenURL = "https://api.example.test/token";
  r.AppKey = "k3y/with+signs==";
  return r;
}

// A record that exercises every field, the repository order and the quoting.
config::InPlaceConfig fullRecord() {
  config::InPlaceConfig c;
  c.Username = "jane";
  // Unquoted, this would read as a number, so it must come out in quotes; the version "5.1.0"
  // below is no number and stays plain.
  c.Channel = "5.1";
  c.ActiveProdFolder = "/opt/my prod";
  c.InPlaceHome = "/root/.kavo-updates";
  c.UUID = "0b7e3f1c-2a4d-4e5f-9a6b-7c8d9e0f1a2b";
  // Inserted as zeta, alpha, Beta but stored as Beta, alpha, zeta: the keys are ordered by byte
  // value, where capitals come before small letters.
  c.Repositories["zeta"] = validRepo(false);
  // A dash starts a list item only when a blank follows it, so this text needs no quotes.
  c.Repositories["zeta"].Name = "-lead";
  c.Repositories["alpha"] = validRepo(true);
  // A colon followed by a blank would start a mapping, and the leading "#" in the next value would
  // start a comment, so both need quotes.
  c.Repositories["alpha"].RefreshToken = "a: b";
  c.Repositories["alpha"].AccessToken = "#x";
  // A repository with nothing set still gets its full block, with false and empty strings, so no
  // key is left out.
  c.Repositories["Beta"] = config::UpdateRepository{};
  c.Product.Pattern = "store-server";
  c.Product.Name = "Store Server";
  c.Product.Version = "5.1.0";
  c.Product.KernelVersion = "2019-01-18";
  c.Product.LastBackUpFolder = "/opt/backups/store server-5.0.0";
  c.Product.LastBackUpSize = 123456789;
  c.Product.DefaultMd5 = "";
  return c;
}

// Gives each test its own temporary folder. The member order counts: `updates` is built from
// `dir`, and `path` from `updates`.
class ConfigTest : public testing::Test {
 protected:
  // Makes the folder but not config.yaml, so a test that writes nothing sees a missing file.
  void SetUp() override { std::filesystem::create_directories(updates); }

  // A failed load prints its message and ends the process, which would take the whole test program
  // with it. In a child, the end becomes a status and a text to compare; a load that returns gives
  // status 0.
  Result loadInChild() const {
    return RunInChild([this] { config::LoadInPlaceConfig(updates); });
  }

  TempDir dir;
  const std::string updates = dir / "updates";
  const std::string path = updates + "/config.yaml";
};

// ---- writing ----

TEST_F(ConfigTest, WriteConfigFileWritesKeysInOrderQuotingOnlyWhatNeedsIt) {
  config::WriteConfigFile(fullRecord(), path);
  // Compares the whole file, so a change in key order, indentation or quoting shows up here.
  EXPECT_EQ(ReadAll(path),
            "username: jane\n"
            "channel: \"5.1\"\n"
            "active.prod: /opt/my prod\n"
            "kavo.updates: /root/.kavo-updates\n"
            "uuid: 0b7e3f1c-2a4d-4e5f-9a6b-7c8d9e0f1a2b\n"
            "repositories:\n"
            "  Beta:\n"
            "    enabled: false\n"
            "    name: \"\"\n"
            "    url: \"\"\n"
            "    tokenurl: \"\"\n"
            "    appkey: \"\"\n"
            "    refreshtoken: \"\"\n"
            "    accesstoken: \"\"\n"
            "  alpha:\n"
            "    enabled: true\n"
            "    name: KAVO Update Repository\n"
            "    url: https://api.example.test\n"
            "    tokenurl: https://api.example.test/token\n"
            "    appkey: k3y/with+signs==\n"
            "    refreshtoken: \"a: b\"\n"
            "    accesstoken: \"#x\"\n"
            "  zeta:\n"
            "    enabled: false\n"
            "    name: -lead\n"
            "    url: https://api.example.test\n"
            "    tokenurl: https://api.example.test/token\n"
            "    appkey: k3y/with+signs==\n"
            "    refreshtoken: \"\"\n"
            "    accesstoken: \"\"\n"
            "product:\n"
            "  pattern: store-server\n"
            "  name: Store Server\n"
            "  version: 5.1.0\n"
            "  kernel-version: \"2019-01-18\"\n"
            "  last.backup: /opt/backups/store server-5.0.0\n"
            "  last.backup.size: 123456789\n"
            "  default.md5: \"\"\n");
}

TEST_F(ConfigTest, WrittenFileIsOwnerOnlyWhateverTheUmaskAndTheEarlierBits) {
  // With mask 0 nothing is taken away from the requested mode, so a careless writer would leave
  // the file readable by others; 077 is the strictest of the three.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // Put back to 0644 in each round, so a writer that reused the existing file would keep the
    // wide bits and fail the check.
    WriteFile(path, "old: file\n", 0644);
    // The umask belongs to the whole process; setting it in a child leaves the test program's own
    // unchanged.
    const Result r = RunInChild([&] {
      ::umask(mask);
      config::WriteConfigFile(fullRecord(), path);
    });
    ASSERT_EQ(r, (Result{"", "", 0}));
    EXPECT_EQ(support::ModeOf(path), 0600u);
    // The writer goes through a temporary file, and none may be left beside the result.
    EXPECT_EQ(NamesIn(updates), std::vector<std::string>{"config.yaml"});
  }
}

// The reason comes from the file system, with a temporary name in it; what
// is fixed is the line around it and the system's description at its end.
void expectCannotCreate(const Result& r, int errnum) {
  const std::string prefix = "kavo-update: unable to create zu-rerev configuration. reason: ";
  // For EISDIR on Linux this is ": Is a directory" and a newline. Taking the text from strerror
  // keeps the test in step with the system's wording.
  const std::string suffix = std::string(": ") + std::strerror(errnum) + "\n";
  EXPECT_EQ(r.Status, 1) << r;
  EXPECT_EQ(r.Out, "");
  // Strictly greater, so that some reason stands between the two fixed parts. It is an ASSERT
  // because the substr below would go wrong on a shorter text.
  ASSERT_GT(r.Err.size(), prefix.size() + suffix.size()) << r;
  EXPECT_EQ(r.Err.substr(0, prefix.size()), prefix) << r;
  EXPECT_EQ(r.Err.substr(r.Err.size() - suffix.size()), suffix) << r;
  // The first newline is also the last character, so the message is exactly one line.
  EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << r;
}

TEST_F(ConfigTest, WriteOverFolderFailsAndLeavesItAlone) {
  // Writing a file beneath config.yaml makes config.yaml itself a folder, which a regular file
  // cannot replace.
  WriteFile(path + "/inside", "kept");
  const Result r = RunInChild([this] { config::WriteConfigFile(fullRecord(), path); });
  expectCannotCreate(r, EISDIR);
  EXPECT_EQ(ReadAll(path + "/inside"), "kept");
  EXPECT_EQ(NamesIn(updates), std::vector<std::string>{"config.yaml"});
}

TEST_F(ConfigTest, WriteIntoMissingFolderFails) {
  const Result r = RunInChild([this] { config::WriteConfigFile(fullRecord(), dir / "missing/config.yaml"); });
  expectCannotCreate(r, ENOENT);
  // The writer must report the missing folder, not create it.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A full disk in the middle of the write must not cost the old file.
TEST_F(ConfigTest, WriteStoppedByFullDiskKeepsOldFile) {
  WriteFile(path, "old: content\n", 0644);
  config::InPlaceConfig big = fullRecord();
  // 20000 bytes in one field against a limit of 4096, so the write is sure to hit the limit
  // partway.
  big.Username = std::string(20000, 'u');
  const Result r = RunInChild([&] {
    // Still room for the message, which goes to a captured file too.
    support::WithFileSizeLimit(4096, [&] { config::WriteConfigFile(big, path); });
  });
  expectCannotCreate(r, EFBIG);
  EXPECT_EQ(ReadAll(path), "old: content\n");
  // A successful write leaves 0600, so the old 0644 shows that the earlier file was not touched at
  // all, not even its mode.
  EXPECT_EQ(support::ModeOf(path), 0644u);
  EXPECT_EQ(NamesIn(updates), std::vector<std::string>{"config.yaml"});
}

// ---- writing and loading back ----

class ConfigRoundTripTest : public ConfigTest, public testing::WithParamInterface<const char*> {};

// Puts one awkward text into the fields that accept free text, writes the record and loads it
// back. This runs in the test process, so a load that ended with an error would stop the test
// program instead of failing one case.
TEST_P(ConfigRoundTripTest, LoadGivesBackWhatWasWritten) {
  const std::string text = GetParam();
  config::InPlaceConfig record;
  record.Username = text;
  record.Channel = text;
  record.ActiveProdFolder = text;
  record.InPlaceHome = text;
  // The UUID and the product pattern name folders and are checked on
  // loading; the text goes everywhere else.
  record.UUID = "0b7e3f1c-2a4d-4e5f-9a6b-7c8d9e0f1a2b";
  record.Repositories["main"] = validRepo(true);
  // The enabled repository must pass the checks; the disabled one carries
  // the text everywhere, its key included.
  config::UpdateRepository other;
  other.Name = other.URL = other.TokenURL = other.AppKey = other.RefreshToken = other.AccessToken = text;
  // The text is the map key as well, so keys need the same quoting as values, the empty key
  // included.
  record.Repositories[text] = other;
  // In order: pattern, name, version, kernel version, backup folder, backup size, MD5. The
  // negative size checks that the sign survives.
  record.Product = {"store-server-5.1.0", text, text, text, text, -42, text};

  config::WriteConfigFile(record, path);
  const config::InPlaceConfig loaded = config::LoadInPlaceConfig(updates);
  SCOPED_TRACE(ReadAll(path));
  EXPECT_EQ(loaded, record);
}

// Some values would read as another YAML type when left unquoted: a number, a switch, null for
// "~", a date. Others hold characters that would end or change a plain value, such as a colon with
// a blank, quotes, a newline or a trailing carriage return.
INSTANTIATE_TEST_SUITE_P(Texts, ConfigRoundTripTest,
                         testing::Values("5.1", "true", "123", "", "a: b", "#x", "-lead", "~", "0755", "2019-01-18",
                                         "1.0.0", "/opt/my prod/with  two blanks", "it's \"quoted\"", "two\nlines",
                                         "ends in a return\r", "ünïcödé"));

TEST_F(ConfigTest, LoadReadsHandWrittenFileAndDropsUnknownKeysOnNextWrite) {
  // Covers what people write by hand: a key with no value, a version without quotes, a UUID in
  // capitals, repositories with keys left out, and unknown keys at three levels.
  WriteFile(path,
            "username: jane\n"
            "channel:\n"
            "active.prod: /opt/prod\n"
            "uuid: 0B7E3F1C-2A4D-4E5F-9A6B-7C8D9E0F1A2B\n"
            "extra: 1\n"
            "repositories:\n"
            "  kavo:\n"
            "    enabled: true\n"
            "    url: https://api.example.test\n"
            "    tokenurl: https://api.example.test/token\n"
            "    appkey: key\n"
            "    future: yes\n"
            "  old:\n"
            "    url: https://old.example.test\n"
            "product:\n"
            "  version: 5.1\n"
            "  last.backup.size: 42\n"
            "  nested:\n"
            "    more: x\n");
  const config::InPlaceConfig loaded = config::LoadInPlaceConfig(updates);

  // Fields not set here must load as their defaults. That includes the channel, whose key is
  // present without a value, and the missing kavo.updates.
  config::InPlaceConfig want;
  want.Username = "jane";
  want.ActiveProdFolder = "/opt/prod";
  // Capitals are accepted and kept as written, not folded to small letters.
  want.UUID = "0B7E3F1C-2A4D-4E5F-9A6B-7C8D9E0F1A2B";
  want.Repositories["kavo"] = {true, "", "https://api.example.test", "https://api.example.test/token", "key", "", ""};
  want.Repositories["old"].URL = "https://old.example.test";
  // The unquoted 5.1 is taken as text. When written again it gets quotes, which the check further
  // down looks for.
  want.Product.Version = "5.1";
  want.Product.LastBackUpSize = 42;
  EXPECT_EQ(loaded, want);

  config::WriteConfigFile(loaded, path);
  const std::string written = ReadAll(path);
  // An unknown key is no error on loading, but the record has no place for it, so writing the file
  // again loses it.
  for (const char* unknown : {"extra", "future", "nested", "more"}) {
    EXPECT_EQ(written.find(unknown), std::string::npos) << unknown << " in\n" << written;
  }
  EXPECT_NE(written.find("  version: \"5.1\"\n"), std::string::npos) << written;
  // The second load shows that dropping the unknown keys and adding quotes changed nothing the
  // record holds.
  EXPECT_EQ(config::LoadInPlaceConfig(updates), want);
}

// ---- loading failures ----

TEST_F(ConfigTest, LoadWithoutFileEnds) {
  // The message has the bare file name, without the folder that was searched.
  EXPECT_EQ(loadInChild(), (Result{"", "kavo-update: config.yaml not found\n", 1}));
}

// Holds no expected message, because the cases share one prefix and the rest is the YAML reader's
// own wording.
struct BrokenCase {
  const char* name;
  const char* content;
};

TEST_F(ConfigTest, LoadOfBrokenOrWrongTypedFileEndsWithTheReadersReason) {
  // The first four do not parse as YAML at all. The others parse, but a value has the wrong type
  // for its key; both kinds must end with the same form of message.
  const BrokenCase cases[] = {
      {"not YAML", "username: [unclosed\n"},
      {"colon inside a plain value", "username: a: b\n"},
      {"list item after a mapping", "username: jane\n- x\n"},
      {"undefined alias", "username: *nope\n"},
      {"top-level list", "- a\n- b\n"},
      {"top-level text", "just text\n"},
      {"size not a number", "product:\n  last.backup.size: abc\n"},
      {"size not an integer", "product:\n  last.backup.size: 1.5\n"},
      {"mapping where a text belongs", "username:\n  a: b\n"},
      {"list where a text belongs", "channel: [a, b]\n"},
      {"repositories as a list", "repositories: [kavo]\n"},
      {"repository as a text", "repositories:\n  kavo: text\n"},
      {"enabled not a switch", "repositories:\n  kavo:\n    enabled: maybe\n"},
      {"product as a number", "product: 5\n"},
  };
  // Stops just before the line number, which differs between the cases.
  const std::string prefix = support::ConfigLoadFailedPrefix(path) + "yaml-cpp: error at line ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    const Result r = loadInChild();
    EXPECT_EQ(r.Status, 1) << r;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err.substr(0, prefix.size()), prefix) << r;
    // The text must exceed the prefix by more than the final newline, so there is something after
    // "line ".
    EXPECT_GT(r.Err.size(), prefix.size() + 1) << r;
    EXPECT_EQ(r.Err.find('\n'), r.Err.size() - 1) << r;
  }
}

// Content that is well-formed YAML but fails a check on its values, with the complete error output
// expected for it.
struct InvalidCase {
  const char* name;
  const char* content;
  const char* err;
};

TEST_F(ConfigTest, LoadOfInvalidRepositoriesEndsWithItsMessage) {
  // The path in a message is built from the record's active.prod, not from the file that was read:
  // /srv/prod gives /srv/prod/updates/config.yaml, and without the key it is updates/config.yaml.
  // Missing fields are looked for in the order url, tokenurl, appkey, and the first one missing is
  // reported alone.
  const InvalidCase cases[] = {
      {"two enabled",
       "active.prod: /srv/my prod\n"
       "repositories:\n"
       "  one: {enabled: true, url: u, tokenurl: t, appkey: k}\n"
       "  two: {enabled: true, url: u, tokenurl: t, appkey: k}\n",
       "kavo-update: found multiple enabled repositories in '/srv/my prod/updates/config.yaml'. "
       "Only one can be enabled at a given time. \n"},
      // Two enabled is reported before the fields of either are looked at.
      {"two enabled, one without url",
       "active.prod: /srv/prod\n"
       "repositories:\n"
       "  one: {enabled: true}\n"
       "  two: {enabled: true, url: u, tokenurl: t, appkey: k}\n",
       "kavo-update: found multiple enabled repositories in '/srv/prod/updates/config.yaml'. "
       "Only one can be enabled at a given time. \n"},
      {"none enabled",
       "active.prod: /srv/prod\n"
       "repositories:\n"
       "  one: {enabled: false, url: u, tokenurl: t, appkey: k}\n",
       "kavo-update: no enabled repository found in '/srv/prod/updates/config.yaml'. "
       "At leaset one repository should be enabled.\n"},
      {"no repositories, no product folder", "username: jane\n",
       "kavo-update: no enabled repository found in 'updates/config.yaml'. "
       "At leaset one repository should be enabled.\n"},
      {"empty file", "",
       "kavo-update: no enabled repository found in 'updates/config.yaml'. "
       "At leaset one repository should be enabled.\n"},
      {"url and appkey missing", "repositories:\n  one: {enabled: true, tokenurl: t}\n",
       "kavo-update: invalid repository found. Missing value for 'url' element.\n"},
      {"tokenurl and appkey missing", "repositories:\n  one: {enabled: true, url: u, appkey: \"\"}\n",
       "kavo-update: invalid repository found. Missing value for 'tokenurl' element.\n"},
      {"appkey missing", "repositories:\n  one: {enabled: true, url: u, tokenurl: t}\n",
       "kavo-update: invalid repository found. Missing value for 'appkey' element.\n"},
  };
  // None of these contents has a uuid, yet none is refused for that: the repositories are checked
  // before the UUID.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    EXPECT_EQ(loadInChild(), (Result{"", c.err, 1}));
  }
}

// The number of backups to keep is written back only where config.yaml names it.
TEST(ConfigBackupsKept, WrittenBackOnlyWhenNamed) {
  config::InPlaceConfig record;
  // The value is optional, and when it is not set the key is left out; the other fields are
  // written even when empty.
  EXPECT_EQ(config::ToYaml(record).find("backups.keep"), std::string::npos);
  record.BackupsKept = 5;
  config::InPlaceConfig read;
  // Parsing returns nullopt on success and fills the record passed in. It does not apply the
  // checks of a full load, so a record without repositories or UUID is enough here.
  ASSERT_EQ(config::ParseInPlaceConfig(config::ToYaml(record), read), std::nullopt);
  EXPECT_EQ(read.BackupsKept, std::optional<int64_t>(5));
}

TEST_F(ConfigTest, LoadRefusesAUuidOrPatternThatIsNoFolderName) {
  // A repository that passes its own checks, so that each load gets as far as the UUID, the
  // pattern or the backup count.
  const std::string repo = "repositories:\n  kavo: {enabled: true, url: u, tokenurl: t, appkey: k}\n";
  const std::string validUuid = "uuid: 0b7e3f1c-2a4d-4e5f-9a6b-7c8d9e0f1a2b\n";
  const std::string badUuid = "kavo-update: invalid 'uuid' found in 'updates/config.yaml'. It must be a UUID.\n";
  const std::string badPattern =
      "kavo-update: invalid product 'pattern' found in 'updates/config.yaml'. It must be a single file name.\n";
  struct Case {
    std::string Content;
    std::string Err;
  };
  // Among the bad UUIDs, one is missing, one is a path, one has 35 characters instead of 36, and
  // one keeps the length but has a slash for its first dash. The pattern may not be "..", hold a
  // slash or a newline, but it may be missing, as before a product is known. An empty Err marks
  // content that must load.
  const Case cases[] = {
      {repo, badUuid},
      {"uuid: ../../../../somewhere\n" + repo, badUuid},
      {"uuid: 0b7e3f1c-2a4d-4e5f-9a6b-7c8d9e0f1a2\n" + repo, badUuid},
      {"uuid: 0b7e3f1c/2a4d-4e5f-9a6b-7c8d9e0f1a2b\n" + repo, badUuid},
      {validUuid + repo + "product: {pattern: ..}\n", badPattern},
      {validUuid + repo + "product: {pattern: ../../etc}\n", badPattern},
      {validUuid + repo + "product: {pattern: \"a\\nb\"}\n", badPattern},
      {validUuid + repo + "product: {pattern: store-server-5.1.0}\n", ""},
      {validUuid + repo + "product: {name: no pattern yet}\n", ""},
      {validUuid + repo + "backups.keep: 0\n",
       "kavo-update: invalid 'backups.keep' found in 'updates/config.yaml'. It must be 1 or more.\n"},
      {validUuid + repo + "backups.keep: 5\n", ""},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.Content);
    // The expected status follows from the message: 0 with no message, 1 with one.
    EXPECT_EQ(loadInChild(), (Result{"", c.Err, c.Err.empty() ? 0 : 1})) << c.Content;
  }
}

// A valid file padded with a comment to the bound loads; one byte more is
// refused before it is read, naming the file and its size.
TEST_F(ConfigTest, LoadRefusesAFileLargerThanTheBound) {
  // Ends in "#", so the padding added below is a comment and the record stays valid at any size.
  const std::string valid =
      "uuid: 0b7e3f1c-2a4d-4e5f-9a6b-7c8d9e0f1a2b\nrepositories:\n  kavo: {enabled: true, url: u, tokenurl: t, "
      "appkey: k}\n#";
  // The message below spells this bound out as 4194304, so a change to the constant needs a change
  // there too.
  const int64_t bound = fs::MaxConfigFileSize;
  for (const int64_t size : {bound, bound + 1}) {
    // The padding is the wanted size less the valid part and one byte for the newline, so the file
    // has exactly `size` bytes: 4194304 in the first round, 4194305 in the second.
    WriteFile(path, valid + std::string(static_cast<size_t>(size) - valid.size() - 1, 'x') + "\n");
    const std::string err = size <= bound ? ""
                                          : "kavo-update: the file '" + path +
                                                "' is too large to be read: " + std::to_string(size) +
                                                " bytes, where at most 4194304 are allowed.\n";
    EXPECT_EQ(loadInChild(), (Result{"", err, err.empty() ? 0 : 1})) << size;
  }
}

TEST_F(ConfigTest, LoadIgnoresIncompleteDisabledRepository) {
  // The disabled repository has no url, tokenurl or appkey. Those are demanded of the enabled one,
  // so the load succeeds without a word.
  WriteFile(path,
            "uuid: 0b7e3f1c-2a4d-4e5f-9a6b-7c8d9e0f1a2b\n"
            "repositories:\n"
            "  broken: {enabled: false}\n"
            "  kavo: {enabled: true, url: u, tokenurl: t, appkey: k}\n");
  EXPECT_EQ(loadInChild(), (Result{"", "", 0}));
}

// A folder where the file belongs passes the existence check; reading it
// fails, which is reported, and the empty content then fails validation.
// A file that cannot be read is not taken for an empty one.
TEST_F(ConfigTest, LoadOfAFolderEndsWithTheLoadMessageAndTheReadError) {
  // An empty folder, so the path exists but reading it fails with EISDIR.
  std::filesystem::create_directory(path);
  EXPECT_EQ(loadInChild(), (Result{"",
                                   "kavo-update: unable to load zu-rerev configuration from '" + path +
                                       "'. reason: read " + path + ": " + std::strerror(EISDIR) + "\n",
                                   1}));
}

// ---- creating ----

TEST_F(ConfigTest, CreateConfigFileWritesDefaultRepositoryAndFreshUuid) {
  // These settings are global to the test program. They are saved here and put back right after
  // the call, before the first ASSERT, which could leave the function early and let the changed
  // values reach other tests.
  const std::string savedApi = settings::RepoAPIUrl;
  const std::string savedToken = settings::DefaultTokenURL;
  const std::string savedKey = settings::DefaultAppKey;
  settings::RepoAPIUrl = "https://api.example.test";
  settings::DefaultTokenURL = "https://api.example.test/token";
  settings::DefaultAppKey = "k3y/with+signs==";
  // The temporary folder plays the product root, so the new file lands in its updates folder, at
  // the fixture's `path`.
  const std::string root = dir.Path();
  const std::string home = dir / "home/.kavo-updates";

  const config::InPlaceConfig created = config::CreateConfigFile(root, home);
  settings::RepoAPIUrl = savedApi;
  settings::DefaultTokenURL = savedToken;
  settings::DefaultAppKey = savedKey;

  const std::string text = ReadAll(path);
  // The UUID is random; uuid_test checks its form.
  const size_t at = text.find("\nuuid: ");
  ASSERT_NE(at, std::string::npos) << text;
  // 7 is the length of the searched text, newline included, and 36 that of a UUID. Starting the
  // search with the newline ties the match to the beginning of a line.
  const std::string uuid = text.substr(at + 7, 36);
  // The UUID just read is put into the expected text, so everything else in the file is compared
  // exactly.
  EXPECT_EQ(text,
            "username: \"\"\n"
            "channel: \"\"\n"
            "active.prod: " +
                root +
                "\n"
                "kavo.updates: " +
                home +
                "\n"
                "uuid: " +
                uuid +
                "\n"
                "repositories:\n"
                "  kavo:\n"
                "    enabled: true\n"
                "    name: KAVO Update Repository\n"
                "    url: https://api.example.test\n"
                "    tokenurl: https://api.example.test/token\n"
                "    appkey: k3y/with+signs==\n"
                "    refreshtoken: \"\"\n"
                "    accesstoken: \"\"\n"
                "product:\n"
                "  pattern: \"\"\n"
                "  name: \"\"\n"
                "  version: \"\"\n"
                "  kernel-version: \"\"\n"
                "  last.backup: \"\"\n"
                "  last.backup.size: 0\n"
                "  default.md5: \"\"\n");
  EXPECT_EQ(support::ModeOf(path), 0600u);
  // The returned record must carry the UUID that was stored, not a second random one; the load
  // below then compares every field.
  EXPECT_EQ(created.UUID, uuid);
  EXPECT_EQ(config::LoadInPlaceConfig(updates), created);
}

// ---- the enabled repository ----

TEST(ConfigEnabledRepoTest, ReturnsTheOnlyEnabledRepository) {
  config::InPlaceConfig c;
  // Disabled repositories stand on both sides of the enabled one in key order, so taking the first
  // or the last entry would fail.
  c.Repositories["a"] = validRepo(false);
  c.Repositories["b"] = validRepo(true);
  c.Repositories["b"].Name = "chosen";
  c.Repositories["c"] = validRepo(false);
  const auto [key, repo] = c.GetEnabledRepo();
  EXPECT_EQ(key, "b");
  EXPECT_EQ(repo.Name, "chosen");
  EXPECT_TRUE(repo.Enabled);
}

// Here the lack of an enabled repository is an ordinary result, shown by the empty key. Loading a
// file in that state ends the process instead.
TEST(ConfigEnabledRepoTest, NoneEnabledGivesEmptyKeyAndRecord) {
  config::InPlaceConfig c;
  c.Repositories["a"] = validRepo(false);
  const auto [key, repo] = c.GetEnabledRepo();
  EXPECT_EQ(key, "");
  EXPECT_FALSE(repo.Enabled);
  EXPECT_EQ(repo.Name, "");
  EXPECT_EQ(repo.URL, "");
  EXPECT_EQ(repo.AppKey, "");
}

TEST(ConfigEnabledRepoTest, TwoEnabledEnds) {
  config::InPlaceConfig c;
  c.Repositories["a"] = validRepo(true);
  c.Repositories["b"] = validRepo(true);
  // Ends the process as the loader does for two enabled repositories, but with a different wording
  // and without a path, so the two messages are tested apart.
  EXPECT_EQ(RunInChild([&] { c.GetEnabledRepo(); }),
            (Result{"",
                    "kavo-update: more than one enabled repositories in zu-rerev configuration file. "
                    "Only one can be enabled at a given time. \n",
                    1}));
}

// ---- the product record ----

TEST(ConfigProductTest, EmptyOnlyWithEveryFieldUnset) {
  EXPECT_TRUE(config::Product{}.IsEmpty());
  using P = config::Product;
  // One setter for each field of the product record. A field added to the record needs a setter
  // here, or IsEmpty could overlook it unnoticed.
  const std::function<void(P&)> setters[] = {
      [](P& p) { p.Pattern = "x"; },          [](P& p) { p.Name = "x"; },
      [](P& p) { p.Version = "x"; },          [](P& p) { p.KernelVersion = "x"; },
      [](P& p) { p.LastBackUpFolder = "x"; }, [](P& p) { p.LastBackUpSize = 1; },
      [](P& p) { p.DefaultMd5 = "x"; },
  };
  for (size_t i = 0; i < std::size(setters); ++i) {
    // A failure shows the index of the setter; 3, for example, is the kernel version.
    SCOPED_TRACE(i);
    // A new record each round, so exactly one field is set when IsEmpty is asked.
    P p;
    setters[i](p);
    EXPECT_FALSE(p.IsEmpty());
  }
}

}  // namespace
