/*
 * Turns the text of config.yaml into an InPlaceConfig record and back, and decides whether a
 * record may be used. A load checks that the file exists, bounds its size, reads it, parses it and
 * validates the result, so what LoadInPlaceConfig returns has passed the checks in Problem. A save
 * builds the whole text first and then replaces the file. The key names in the read functions and
 * in ToYaml have to agree, since each save is the input of a later load. Parsing and checking hand
 * their message back; the functions around them end the process with it.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>

#include "config/uuid.h"
#include "config/yaml_text.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/path.h"
#include "settings/settings.h"

namespace config {

using console::HandleErrorAndExit;
using console::Logf;
using console::Logln;

namespace {

constexpr const char* cannotCreateMsg = "unable to create zu-rerev configuration.";

// An absent or null node gives a default repository, which is switched off, so it cannot become
// the enabled one by accident.
UpdateRepository readRepository(const YAML::Node& node) {
  RequireMapping(node);
  UpdateRepository repo;
  // The test for presence has to come first: yaml-cpp throws when IsNull is asked of the node that
  // a lookup of a missing key returns.
  if (!node || node.IsNull()) return repo;
  repo.Enabled = ReadSwitch(node["enabled"]);
  repo.Name = ReadText(node["name"]);
  repo.URL = ReadText(node["url"]);
  repo.TokenURL = ReadText(node["tokenurl"]);
  repo.AppKey = ReadText(node["appkey"]);
  repo.RefreshToken = ReadText(node["refreshtoken"]);
  repo.AccessToken = ReadText(node["accesstoken"]);
  return repo;
}

// The dots in keys such as last.backup.size belong to the key itself; they do not lead into nested
// mappings. An absent product section gives an empty Product, as on a record that CreateConfigFile
// has just written.
Product readProduct(const YAML::Node& node) {
  RequireMapping(node);
  Product product;
  if (!node || node.IsNull()) return product;
  product.Pattern = ReadText(node["pattern"]);
  product.Name = ReadText(node["name"]);
  product.Version = ReadText(node["version"]);
  product.KernelVersion = ReadText(node["kernel-version"]);
  product.LastBackUpFolder = ReadText(node["last.backup"]);
  product.LastBackUpSize = ReadInteger(node["last.backup.size"]);
  product.LastBackUpManifest = ReadSwitch(node["last.backup.manifest"]);
  product.DefaultMd5 = ReadText(node["default.md5"]);
  return product;
}

// No section means no hold, which differs from a hold with level 0: the first passes Problem, the
// second is refused there.
std::optional<Hold> readHold(const YAML::Node& node) {
  RequireMapping(node);
  if (!node || node.IsNull()) return std::nullopt;
  Hold hold;
  hold.Level = ReadInteger(node["level"]);
  hold.Since = ReadInteger(node["since"]);
  // An absent or null end stays unset and is not read as the time 0, because an unset end means
  // the hold lasts until it is lifted.
  if (const YAML::Node until = node["until"]; until && !until.IsNull()) hold.Until = ReadInteger(until);
  hold.Reason = ReadText(node["reason"]);
  if (const YAML::Node newer = node["newer-available"]; newer && !newer.IsNull()) {
    hold.NewerAvailable = ReadInteger(newer);
  }
  return hold;
}

// Throws YAML::Exception on text that is not YAML or has the wrong shape.
InPlaceConfig parse(const std::string& content) {
  // The root is const, so looking up a key that is not there only returns a node that tests false.
  const YAML::Node root = YAML::Load(content);
  InPlaceConfig record;
  RequireMapping(root);
  // An empty record is no parse error. Problem refuses it later, for want of an enabled
  // repository.
  if (!root || root.IsNull()) return record;
  record.Username = ReadText(root["username"]);
  record.Channel = ReadText(root["channel"]);
  record.ActiveProdFolder = ReadText(root["active.prod"]);
  record.InPlaceHome = ReadText(root["kavo.updates"]);
  record.UUID = ReadText(root["uuid"]);
  const YAML::Node repos = root["repositories"];
  RequireMapping(repos);
  if (repos && repos.IsMap()) {
    for (const auto& item : repos) {
      // If two entries read as the same key, the later one replaces the earlier. The map sorts by
      // key, so a save writes the repositories in key order, whatever their order in the file was.
      record.Repositories[ReadText(item.first)] = readRepository(item.second);
    }
  }
  record.Product = readProduct(root["product"]);
  // The optional settings stay unset when the file does not name them, so that ToYaml does not
  // write a default the administrator never chose.
  if (const YAML::Node keep = root["backups.keep"]; keep && !keep.IsNull()) record.BackupsKept = ReadInteger(keep);
  record.Hold = readHold(root["hold"]);
  if (const YAML::Node finish = root["resolutions.finish"]; finish && !finish.IsNull()) {
    record.FinishReplays = ReadSwitch(finish);
  }
  if (const YAML::Node only = root["bundles.signed-only"]; only && !only.IsNull()) {
    record.SignedBundlesOnly = ReadSwitch(only);
  }
  return record;
}

}  // namespace

// Compares with a default-made Product, so the manifest flag counts as well, and a field added
// later is covered without a change here.
bool Product::IsEmpty() const { return *this == Product{}; }

// Settings held as optionals appear only when set: BackupsKept of 5 gives a backups.keep entry, an
// unset one gives none. A new field needs its line both here and in the matching read function, or
// the next save drops it from the file.
std::string ToYaml(const InPlaceConfig& record) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  EmitTextField(out, "username", record.Username);
  EmitTextField(out, "channel", record.Channel);
  EmitTextField(out, "active.prod", record.ActiveProdFolder);
  EmitTextField(out, "kavo.updates", record.InPlaceHome);
  EmitTextField(out, "uuid", record.UUID);
  out << YAML::Key << "repositories" << YAML::Value << YAML::BeginMap;
  for (const auto& [key, repo] : record.Repositories) {
    out << YAML::Key;
    EmitText(out, key);
    out << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << repo.Enabled;
    EmitTextField(out, "name", repo.Name);
    EmitTextField(out, "url", repo.URL);
    EmitTextField(out, "tokenurl", repo.TokenURL);
    EmitTextField(out, "appkey", repo.AppKey);
    EmitTextField(out, "refreshtoken", repo.RefreshToken);
    EmitTextField(out, "accesstoken", repo.AccessToken);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  const Product& p = record.Product;
  out << YAML::Key << "product" << YAML::Value << YAML::BeginMap;
  EmitTextField(out, "pattern", p.Pattern);
  EmitTextField(out, "name", p.Name);
  EmitTextField(out, "version", p.Version);
  EmitTextField(out, "kernel-version", p.KernelVersion);
  EmitTextField(out, "last.backup", p.LastBackUpFolder);
  out << YAML::Key << "last.backup.size" << YAML::Value << p.LastBackUpSize;
  if (p.LastBackUpManifest) out << YAML::Key << "last.backup.manifest" << YAML::Value << true;
  EmitTextField(out, "default.md5", p.DefaultMd5);
  out << YAML::EndMap;
  if (record.BackupsKept) out << YAML::Key << "backups.keep" << YAML::Value << *record.BackupsKept;
  if (record.FinishReplays) out << YAML::Key << "resolutions.finish" << YAML::Value << *record.FinishReplays;
  if (const auto& hold = record.Hold) {
    out << YAML::Key << "hold" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "level" << YAML::Value << hold->Level;
    out << YAML::Key << "since" << YAML::Value << hold->Since;
    if (hold->Until) out << YAML::Key << "until" << YAML::Value << *hold->Until;
    EmitTextField(out, "reason", hold->Reason);
    if (hold->NewerAvailable) out << YAML::Key << "newer-available" << YAML::Value << *hold->NewerAvailable;
    out << YAML::EndMap;
  }
  if (record.SignedBundlesOnly) out << YAML::Key << "bundles.signed-only" << YAML::Value << *record.SignedBundlesOnly;
  out << YAML::EndMap;
  // The emitter does not throw on misuse; it notes the error and ignores what follows. Without
  // this test a cut-off text could replace a good config.yaml.
  if (!out.good()) throw YAML::EmitterException(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

// The text is complete before the file is touched, so a record that cannot be turned into YAML
// leaves the old file as it was. Mode 0600 matters because the record holds the repositories' app
// keys and tokens.
void WriteConfigFile(const InPlaceConfig& record, const std::string& path) {
  Logf("Writing the zu-rerev config file to : {}.\n", path);
  std::string text;
  try {
    text = ToYaml(record);
  } catch (const YAML::Exception& e) {
    HandleErrorAndExit(cannotCreateMsg, console::Error{e.what()});
  }
  if (auto err = fs::WriteFileAtomically(path, text, 0600)) HandleErrorAndExit(cannotCreateMsg, err);
  Logf("Writing the zu-rerev config file to : {} completed successfully.\n", path);
}

// The home has to come first, as the three stores lie inside it. Because existing folders are
// accepted, a run that ended halfway through can be repeated.
void CreateInPlaceHomeAndFolders(const std::string& inPlaceHome) {
  fs::CreateDirIfNotExistsOrExit(inPlaceHome);
  fs::CreateDirIfNotExistsOrExit(ProductStore(inPlaceHome));
  fs::CreateDirIfNotExistsOrExit(BackupStore(inPlaceHome));
  fs::CreateDirIfNotExistsOrExit(UpdateStore(inPlaceHome));
}

console::MaybeError ParseInPlaceConfig(const std::string& content, InPlaceConfig& out) {
  try {
    // The assignment happens only after parse has returned, so on failure the caller's record
    // keeps its old content.
    out = parse(content);
  } catch (const YAML::Exception& e) {
    return console::Error{e.what()};
  }
  return std::nullopt;
}

InPlaceConfig LoadInPlaceConfig(const std::string& updatesFolder) {
  InPlaceConfig record;
  const std::string path = fs::Join(updatesFolder, configFileName);
  if (!fs::IsFileExistOrExit(path)) HandleErrorAndExit("config.yaml not found");

  Logln("Loading zu-rerev config file...");
  // The size is bounded before the read, because ReadContent takes the whole file into memory.
  fs::RequireConfigFileSizeOrExit(path);
  // A file that cannot be read (a folder, a FIFO) is no empty configuration:
  // going on would only report the repository it seems to lack.
  std::string content;
  if (auto err = fs::ReadContent(path, content)) {
    HandleErrorAndExit(fmt::format("unable to load zu-rerev configuration from '{}'.", path), err);
  }
  Logln("Loading zu-rerev config file completed successfully");
  if (auto err = ParseInPlaceConfig(content, record)) {
    HandleErrorAndExit(fmt::format("unable to load zu-rerev configuration from '{}'.", path), err);
  }
  Logln("Validating zu-rerev config file...");
  // Does not return for a record that fails a check, so callers need not check the loaded record
  // again.
  record.Validate();
  Logln("Validating zu-rerev config file completed successfully.");
  return record;
}

// Reports only the first failure: the number of enabled repositories, then the enabled one's
// fields, then uuid, product pattern, backups.keep and hold. Disabled repositories may be
// incomplete, as their fields are not looked at.
std::optional<std::string> InPlaceConfig::Problem() const {
  const std::string path = ConfigFilePath(ActiveProdFolder);
  const UpdateRepository* enabled = nullptr;
  for (const auto& [key, repo] : Repositories) {
    if (!repo.Enabled) continue;
    if (enabled != nullptr) {
      return fmt::format("found multiple enabled repositories in '{}'. Only one can be enabled at a given time. ",
                         path);
    }
    // Pointing into the map is fine here, since nothing changes Repositories while the method
    // runs.
    enabled = &repo;
  }
  if (enabled == nullptr) {
    return fmt::format("no enabled repository found in '{}'. At leaset one repository should be enabled.", path);
  }
  Logln("Validating enabled repository in zu-rerev config file.");
  if (auto problem = EnabledRepoProblem(*enabled)) return problem;
  Logln("Validating enabled repository in zu-rerev config file completed successfully.");
  // Both name folders below the tool's home that a revert replaces or
  // removes: they must not lead anywhere else.
  if (!IsUUID(UUID)) return fmt::format("invalid 'uuid' found in '{}'. It must be a UUID.", path);
  // An empty pattern passes, because a first record has no product registered yet.
  if (!Product.Pattern.empty() && !IsProductPattern(Product.Pattern)) {
    return fmt::format("invalid product 'pattern' found in '{}'. It must be a single file name.", path);
  }
  // An unset value passes; 1 is the lowest accepted number, so a setting of 0 cannot ask for no
  // backup to be kept.
  if (BackupsKept && *BackupsKept < 1) {
    return fmt::format("invalid 'backups.keep' found in '{}'. It must be 1 or more.", path);
  }
  // The reason is shown on every held run: it stays one short line.
  if (Hold && (Hold->Level < 1 || Hold->Reason.size() > MaxHoldReasonBytes)) {
    return fmt::format("invalid 'hold' found in '{}'. Its level must be 1 or more, its reason at most {} bytes.", path,
                       MaxHoldReasonBytes);
  }
  return std::nullopt;
}

void InPlaceConfig::Validate() const {
  if (auto problem = Problem()) HandleErrorAndExit(*problem);
}

// Only the two addresses and the app key are required. The name and both tokens may be empty, as
// the tokens are in a record from CreateConfigFile.
std::optional<std::string> EnabledRepoProblem(const UpdateRepository& repo) {
  if (repo.URL.empty()) return "invalid repository found. Missing value for 'url' element.";
  if (repo.TokenURL.empty()) return "invalid repository found. Missing value for 'tokenurl' element.";
  if (repo.AppKey.empty()) return "invalid repository found. Missing value for 'appkey' element.";
  return std::nullopt;
}

void ValidateEnabledRepo(const UpdateRepository& repo) {
  if (auto problem = EnabledRepoProblem(repo)) HandleErrorAndExit(*problem);
}

// Counts the enabled repositories itself and so does not depend on Validate having run. With none
// enabled both halves of the pair are default values, so a caller can tell by the empty key.
std::pair<std::string, UpdateRepository> InPlaceConfig::GetEnabledRepo() const {
  std::pair<std::string, UpdateRepository> found;
  bool seen = false;
  for (const auto& [key, repo] : Repositories) {
    if (!repo.Enabled) continue;
    if (seen) {
      HandleErrorAndExit(
          "more than one enabled repositories in zu-rerev configuration file. Only one can be enabled at a "
          "given time. ");
    }
    // The pair holds copies: changing it leaves the record's own repository as it was.
    found = {key, repo};
    seen = true;
  }
  return found;
}

// InitConfig loads the written file back at once, so this record has to pass Problem: one enabled
// repository with its addresses and app key, and a UUID. Each call makes a new UUID, which is why
// it is called only when there is no config.yaml; a second call would give the product another
// identity.
InPlaceConfig CreateConfigFile(const std::string& productRoot, const std::string& inPlaceHome) {
  InPlaceConfig record;
  const std::string path = ConfigFilePath(productRoot);
  Logln("Zu-rerev config file does not exists, populating config.yaml");
  record.ActiveProdFolder = productRoot;
  record.InPlaceHome = inPlaceHome;
  record.UUID = NewUUID();
  UpdateRepository repo;
  repo.Enabled = true;
  repo.Name = DefaultRepositoryName;
  repo.URL = settings::RepoAPIUrl;
  repo.TokenURL = settings::DefaultTokenURL;
  repo.AppKey = settings::DefaultAppKey;
  record.Repositories[DefaultRepositoryKey] = repo;
  WriteConfigFile(record, path);
  return record;
}

}  // namespace config
