/*
 * Makes a signed or unsigned tar of the service's answers, the distribution and the update
 * archives on a host that can reach the service, and feeds a later update from that tar without a
 * connection. CreateBundle runs the requests through a recording exchange, gathers the files, and
 * hands both to WriteBundle, which puts the manifest first and its signature second.
 * OpenBundleOrExit checks a bundle in that same order and returns it with its file still open.
 * PrepareBundleRun then compares it with the installation, fills the stores and returns the run's
 * flags, after which BundleExchange answers requests from the recorded bodies. The manifest ties
 * the two halves together, so ManifestText and ParseManifest have to change together.
 */
#include "run/bundle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "config/home_runs.h"
#include "config/paths.h"
#include "console/bytes.h"
#include "console/exits.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/digest.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/signature.h"
#include "product/details.h"
#include "product/pattern.h"
#include "product/pristine.h"
#include "run/hold.h"
#include "run/json_member.h"
#include "service/jwt.h"
#include "settings/settings.h"
#include "updates/listing.h"
#include "updates/mime_sniff.h"
#include "updates/reports.h"
#include "updates/store.h"
#include "updates/update_log.h"

namespace run {

namespace {

using Json = OrderedJson;

// These prefixes are part of the bundle's format: CreateBundle builds member names with them and
// ParseManifest refuses an answer, a distribution or an archive outside its own folder.
// PrepareBundleRun also tells an archive in the manifest's base from the distribution by the
// prefix alone.
constexpr const char* answersFolder = "answers/";
constexpr const char* distributionFolder = "distribution/";
constexpr const char* archivesFolder = "updates/";

// The placeholders are filled by position, so a reworded message has to keep their order:
// wrongLevelMsg, for one, takes the bundle's name, then the bundle's starting level, then the
// product's level.
constexpr const char* unreadableMsg = "unable to read the bundle '{}'";
constexpr const char* noManifestMsg = "the bundle '{}' has no manifest this tool can read";
constexpr const char* membersDifferMsg = "the bundle '{}' is damaged: its members are not the ones its manifest lists";
constexpr const char* damagedMemberMsg = "the bundle '{}' is damaged: its member '{}' does not match its manifest";
constexpr const char* wrongProductMsg = "the bundle '{}' is for the product {}, not for this product, {}.";
constexpr const char* wrongPlatformMsg =
    "the bundle '{}' is for the platform version {}, not for this product's platform version, {}.";
constexpr const char* wrongChannelMsg = "the bundle '{}' is for the channel '{}', not for the product's channel '{}'.";
constexpr const char* wrongLevelMsg = "the bundle '{}' starts from level {}, but the product stands at level {}.";
constexpr const char* noAnswerMsg =
    "the bundle holds no answer to '{}': it was made for another run. A run from a bundle makes no connection.";
constexpr const char* heldMsg =
    "the product is held at level {}, and the bundle '{}' was made without that cap, so a run from it cannot honour "
    "the hold: make the bundle with '--to-level {}', or apply it whole with '--ignore-hold'.";
constexpr const char* noDownloadMsg = "the bundle holds no {}, and a run from a bundle makes no connection.";
constexpr const char* nothingToBundleMsg =
    "there are no updates after level {} on the channel '{}': no bundle was made.";
constexpr const char* foreignDistributionMsg =
    "the distribution '{}' is not the one KAVO Update describes (its MD5 differs): no bundle was made.";
constexpr const char* noFolderMsg = "the folder '{}' of the bundle does not exist: no bundle was made.";
constexpr const char* unwritableFolderMsg = "the folder '{}' of the bundle is not writable: no bundle was made.";
constexpr const char* notReplaceableMsg = "'{}' is a folder, which a bundle cannot replace: no bundle was made.";
constexpr const char* cannotWriteMsg = "unable to write the bundle '{}'";
constexpr const char* stagingMsg = "unable to store '{}' from the bundle";
constexpr const char* unsignedMsg =
    "the bundle '{}' is not signed, and this installation takes only signed bundles ('bundles.signed-only' in '{}').";
constexpr const char* untrustedKeyMsg =
    "the bundle '{}' is signed by the key {}, which is not among the keys trusted in '{}'.";
constexpr const char* badSignatureMsg =
    "the bundle '{}' has a signature of the key {} that does not match its manifest: the manifest was changed after "
    "it was signed.";
constexpr const char* unreadableSignatureMsg = "the bundle '{}' has a signature this tool cannot read";
constexpr const char* uncheckedSignatureMsg =
    "the bundle '{}' is signed by the key {}, but no key is trusted in '{}': the signature was not checked.";
constexpr const char* unreadableSignKeyMsg = "unable to sign with the key '{}'";
constexpr const char* requestForOtherMsg = "the request is for the product {}, not for this product, {}.";
constexpr const char* requestLevelMsg = "the request names the level {}; '--from-level' cannot name another.";
constexpr const char* requestChannelMsg = "the request names the channel '{}'; '--channel' cannot name another.";
constexpr const char* partialMsg =
    "It leaves out {} file(s) the store of the host that asked holds: a partial bundle.\n";
constexpr const char* baseMissingMsg =
    "the bundle '{}' is partial, and the tool's store lacks what it leaves out, or holds it changed: {}.";
constexpr const char* summaryCarriedMsg =
    "The update summary was requested now: KAVO Update e-mails it to [{}] now, and the bundle carries the PDF.\n";
constexpr const char* summaryNotCarriedMsg =
    "the update service gave no PDF summary for the request; the host that applies the bundle keeps the summary "
    "request pending.";
constexpr const char* unreadableKeyMsg = "unable to read the trusted key '{}'";

std::string shown(std::string_view text) { return console::SafeText(std::string(text)); }

// "answers/" and the first 16 hexadecimal digits of the request's SHA-256:
// short, plain, and the same for the same request.
std::string answerMember(const std::string& path) {
  // The name cannot be turned back into the request, so the manifest's answers map keeps the whole
  // request beside the member's name, and readers look the body up through that map.
  fs::Digest digest(fs::DigestAlgorithm::SHA256);
  digest.Update(path);
  return answersFolder + digest.Hex().substr(0, 16) + ".json";
}

// Changes ASCII letters only. Digests from the service or a request go through here before they
// enter a manifest, since isHexDigest refuses capitals: "AB12..." is written as "ab12...", and
// without that ParseManifest would turn the finished bundle away.
std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The length chooses the kind: 64 digits for a SHA-256 or a key's id, 32 for an MD5. As only lower
// case passes, OpenBundleOrExit can compare the manifest's digests with computed ones by plain
// string equality.
bool isHexDigest(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Reads a small member whole, its SHA-256 checked on the way.
console::MaybeError readMember(int fd, const fs::TarMember& member, std::string& content) {
  // Memory for the whole member is set aside from the size the tar states, so a caller has to hold
  // that size against a limit first. OpenBundleOrExit does so for the manifest, the signature and
  // each answer.
  content.clear();
  content.reserve(static_cast<size_t>(member.Size));
  return fs::StreamTarMember(fd, member, [&content](std::string_view piece) -> console::MaybeError {
    content.append(piece);
    return std::nullopt;
  });
}

// The SHA-256 and MD5 of a member, read through.
console::MaybeError digestsOf(int fd, const fs::TarMember& member, std::string& sha256, std::string& md5) {
  // Both digests come from a single pass, piece by piece, so a large archive is never held in
  // memory. The two results are set only once the whole member has been read; after an error they
  // are as the caller left them.
  fs::Digest sha(fs::DigestAlgorithm::SHA256);
  fs::Digest md(fs::DigestAlgorithm::MD5);
  if (auto err = fs::StreamTarMember(fd, member, [&](std::string_view piece) -> console::MaybeError {
        sha.Update(piece);
        md.Update(piece);
        return std::nullopt;
      })) {
    return err;
  }
  sha256 = sha.Hex();
  md5 = md.Hex();
  return std::nullopt;
}

// The counterpart of the parsing in checkSignature: the three names and the algorithm's spelling
// have to stay the same in both places.
std::string signatureText(const std::string& keyId, const std::string& signature) {
  const Json j{{"algorithm", "ed25519"}, {"key", keyId}, {"signature", signature}};
  return j.dump() + "\n";
}

// The trusted keys' files, by name; none when the folder is missing.
std::vector<std::string> trustedKeys(const std::string& folder) {
  // Only names ending in ".pem" count, so other files may lie in the folder. A folder that is
  // there but cannot be listed ends the process instead of giving an empty list, because
  // checkSignature may take an empty list as leave to go on with a mere notice.
  std::vector<std::string> keys;
  if (!fs::IsFileExistOrExit(folder)) return keys;
  const fs::Listing listing = fs::ListDir(folder);
  if (listing.Error) console::HandleErrorAndExit(fmt::format(unreadableKeyMsg, folder), listing.Error);
  for (const std::string& name : listing.Names) {
    if (name.ends_with(".pem")) keys.push_back(fs::Join(folder, name));
  }
  return keys;
}

// The signature's checks, before anything of the manifest is believed.
void checkSignature(const std::string& name, const std::string& manifest, const std::optional<std::string>& signature,
                    const BundleTrust& trust) {
  // Returning means the bundle may be used; a refusal ends the process. An unsigned bundle passes
  // unless signatures are required. A signed one passes with a notice when no key is trusted and
  // none is required; otherwise a trusted key has to match its id and verify it. So once one key
  // is trusted, a bundle signed by an unknown key is refused even where unsigned bundles are
  // accepted.
  if (!signature) {
    if (trust.Required) console::PrintErrorMessageAndExit(fmt::format(unsignedMsg, name, trust.Setting));
    return;
  }
  std::string keyId;
  std::string hex;
  // Broken JSON, a missing field, a field of the wrong type and another algorithm all end up in
  // the one handler below and give the same message.
  try {
    const Json j = Json::parse(*signature);
    if (j.at("algorithm").get<std::string>() != "ed25519") throw std::invalid_argument("algorithm");
    keyId = j.at("key").get<std::string>();
    hex = j.at("signature").get<std::string>();
  } catch (const std::exception&) {
    console::PrintErrorMessageAndExit(fmt::format(unreadableSignatureMsg, name));
  }
  // The id is proved to be 64 hexadecimal digits before it goes into a message, which is why the
  // messages below print it without passing it through shown().
  if (!isHexDigest(keyId, 64)) console::PrintErrorMessageAndExit(fmt::format(unreadableSignatureMsg, name));
  const std::vector<std::string> keys = trustedKeys(trust.KeysFolder);
  if (keys.empty() && !trust.Required) {
    console::WriteErr(console::KeywordLine(fmt::format(uncheckedSignatureMsg, name, keyId, trust.KeysFolder)));
    return;
  }
  // The key's id, not its file name, decides which key is tried. The first file with the matching
  // id settles the matter: a signature that does not verify ends the process there, and no further
  // key is tried.
  for (const std::string& key : keys) {
    std::string id;
    if (auto err = fs::PublicKeyId(key, id)) console::HandleErrorAndExit(fmt::format(unreadableKeyMsg, key), err);
    if (id != keyId) continue;
    bool valid = false;
    if (auto err = fs::VerifyEd25519(key, manifest, hex, valid)) {
      console::HandleErrorAndExit(fmt::format(unreadableKeyMsg, key), err);
    }
    if (!valid) console::PrintErrorMessageAndExit(fmt::format(badSignatureMsg, name, keyId));
    return;
  }
  // Reached when no trusted key has the id, which includes an empty or missing key folder while
  // signatures are required, as the loop then has nothing to go through.
  console::PrintErrorMessageAndExit(fmt::format(untrustedKeyMsg, name, keyId, trust.KeysFolder));
}

// The pointer leads into manifest.Members and holds only while that vector is unchanged. A name
// that is not listed gives null, so code that dereferences the result at once relies on
// ParseManifest having found the name among the members.
const BundleMember* listed(const BundleManifest& manifest, const std::string& name) {
  for (const BundleMember& member : manifest.Members) {
    if (member.Name == name) return &member;
  }
  return nullptr;
}

// Copies a verified member into the store under `target`, checking both
// digests again as it goes: the file may have changed since it was read.
void stageMember(const OpenedBundle& bundle, const std::string& name, const std::string& target) {
  // The name has to be the manifest's distribution or one of its archives: ParseManifest has made
  // sure that those are listed and carry an MD5, so the lookup cannot give null here.
  const BundleMember& expected = *listed(bundle.Manifest, name);
  const fs::TarMember& member = bundle.Members.at(name);
  fs::AtomicFile file;
  if (auto err = fs::AtomicFile::Create(target, 0644, file)) {
    console::HandleErrorAndExit(fmt::format(stagingMsg, shown(name)), err);
  }
  fs::Digest sha(fs::DigestAlgorithm::SHA256);
  fs::Digest md(fs::DigestAlgorithm::MD5);
  // The bytes are read through the descriptor opened by OpenBundleOrExit, so a bundle since
  // replaced under the same path does not change which file is read. Each piece is digested and
  // written in the same pass.
  if (auto err = fs::StreamTarMember(bundle.Fd.Get(), member, [&](std::string_view piece) {
        sha.Update(piece);
        md.Update(piece);
        return file.Write(piece);
      })) {
    console::HandleErrorAndExit(fmt::format(stagingMsg, shown(name)), err);
  }
  // This has to stand before the commit: on a mismatch the process ends while the new file has not
  // yet taken the target's name, so the store does not gain a damaged archive.
  if (sha.Hex() != expected.SHA256 || !fs::SameDigest(md.Hex(), expected.MD5)) {
    console::PrintErrorMessageAndExit(fmt::format(damagedMemberMsg, shown(bundle.Path), shown(name)));
  }
  if (auto err = file.Commit()) console::HandleErrorAndExit(fmt::format(stagingMsg, shown(name)), err);
}

// The bundle is written beside its target and renamed over it: the folder
// must be there and writable, and no folder may stand in the file's place
// (a rename replaces a file, not a folder). Checked before the login, so
// that a bundle that cannot be written asks nothing of the service.
void requireWritableTarget(const std::string& target) {
  const std::string folder = fs::DirName(target);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    console::PrintErrorMessageAndExit(fmt::format(noFolderMsg, shown(folder)));
  }
  // AT_EACCESS asks with the effective user and group, which are the ones that count when the file
  // is created. Creating and renaming an entry needs both write and search permission on the
  // folder, hence the two bits.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    console::PrintErrorMessageAndExit(fmt::format(unwritableFolderMsg, shown(folder)));
  }
  // lstat does not follow a link: a symbolic link to a folder passes, because the rename replaces
  // the link itself. A target that does not exist yet passes too.
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    console::PrintErrorMessageAndExit(fmt::format(notReplaceableMsg, shown(target)));
  }
}

}  // namespace

// WriteBundle signs this text and stores the same bytes, and checkSignature verifies the stored
// bytes without building the text again. A change in the layout therefore does not invalidate the
// signatures of bundles already made, whereas a changed field name makes ParseManifest refuse
// them.
std::string ManifestText(const BundleManifest& manifest) {
  Json members = Json::array();
  for (const BundleMember& member : manifest.Members) {
    Json entry{{"name", member.Name}, {"size", member.Size}, {"sha256", member.SHA256}};
    // An absent "md5" is how a member without one is written, such as a recorded answer; an empty
    // string in its place would be less clear to a reader of the manifest, and ParseManifest
    // leaves the field empty when it is absent.
    if (!member.MD5.empty()) entry["md5"] = member.MD5;
    members.push_back(std::move(entry));
  }
  Json answers = Json::object();
  for (const auto& [path, member] : manifest.Answers) answers[path] = member;
  Json dispositions = Json::object();
  for (const auto& [key, value] : manifest.Dispositions) dispositions[key] = value;
  Json base = Json::array();
  // Entries of the base are files the bundle does not carry, so they have neither size nor
  // SHA-256, only the MD5 by which PrepareBundleRun finds them in the store.
  for (const BundleMember& member : manifest.Base) base.push_back({{"name", member.Name}, {"md5", member.MD5}});
  const Json j{{"format", manifest.Format},
               {"tool-version", manifest.ToolVersion},
               {"pattern", manifest.Pattern},
               {"product", manifest.Product},
               {"version", manifest.Version},
               {"kernel-version", manifest.KernelVersion},
               {"platform-name", manifest.PlatformName},
               {"platform-version", manifest.PlatformVersion},
               {"channel", manifest.Channel},
               {"from-level", manifest.FromLevel},
               {"to-level", manifest.ToLevel},
               {"level-cap", manifest.LevelCap},
               {"distribution", manifest.Distribution},
               {"archives", manifest.Archives},
               {"base", base},
               {"answers", answers},
               {"dispositions", dispositions},
               {"members", members}};
  // The replace handler puts a replacement character where a string is not valid UTF-8; the
  // default handler would throw from dump() instead.
  return j.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Everything is read into a local manifest that is moved out on the last step, so after an error
// the caller's manifest is unchanged. Later code leans on what is proved here: it looks members up
// and dereferences the results without checking again.
console::MaybeError ParseManifest(std::string_view text, BundleManifest& manifest) {
  Json j;
  if (auto err = ParseJsonObject(text, "the manifest", j)) return err;
  BundleManifest m;
  // The format is looked at before the other fields, so that a bundle of another format is
  // reported as such and not as one that lacks a field.
  if (!TakeMember(j, "format", m.Format)) return console::Error{"the manifest names no format"};
  if (m.Format != bundleFormat) return console::Error{fmt::format("the bundle's format {} is unknown", m.Format)};
  std::map<std::string, std::string> answers;
  std::map<std::string, std::string> dispositions;
  Json members;
  Json base;
  if (!TakeMember(j, "tool-version", m.ToolVersion) || !TakeMember(j, "pattern", m.Pattern) ||
      !TakeMember(j, "product", m.Product) || !TakeMember(j, "version", m.Version) ||
      !TakeMember(j, "kernel-version", m.KernelVersion) || !TakeMember(j, "platform-name", m.PlatformName) ||
      !TakeMember(j, "platform-version", m.PlatformVersion) || !TakeMember(j, "channel", m.Channel) ||
      !TakeMember(j, "from-level", m.FromLevel) || !TakeMember(j, "to-level", m.ToLevel) ||
      !TakeMember(j, "level-cap", m.LevelCap) || !TakeMember(j, "distribution", m.Distribution) ||
      !TakeMember(j, "archives", m.Archives) || !TakeMember(j, "answers", answers) ||
      !TakeMember(j, "dispositions", dispositions) || !TakeMember(j, "members", members) || !members.is_array() ||
      !TakeMember(j, "base", base) || !base.is_array()) {
    return console::Error{"the manifest lacks a field or has one of the wrong type"};
  }
  // Holds the names of all listed members: a failed insert below reveals a duplicate, and the
  // checks on answers, distribution and archives ask it whether a name is carried.
  std::set<std::string> names;
  for (const Json& entry : members) {
    BundleMember member;
    if (!entry.is_object() || !TakeMember(entry, "name", member.Name) || !TakeMember(entry, "size", member.Size) ||
        !TakeMember(entry, "sha256", member.SHA256)) {
      return console::Error{"the manifest lists a member without its name, size or SHA-256"};
    }
    if (entry.contains("md5") && !TakeMember(entry, "md5", member.MD5))
      return console::Error{"a member's MD5 is no text"};
    // The manifest cannot list itself, as it could not contain its own digest. Duplicates are
    // refused because members are looked up by name, and a second entry with another digest would
    // never be found by listed().
    if (!fs::IsSafeTarName(member.Name) || member.Name == bundleManifestName || member.Size < 0 ||
        !isHexDigest(member.SHA256, 64) || (!member.MD5.empty() && !isHexDigest(member.MD5, 32)) ||
        !names.insert(member.Name).second) {
      return console::Error{fmt::format("the manifest's member '{}' is not one a bundle holds", shown(member.Name))};
    }
    m.Members.push_back(std::move(member));
  }
  const auto holds = [&names](const std::string& name) { return names.contains(name); };
  bool baseDistribution = false;
  // A base entry says "not carried", so a name that is also a member is a contradiction and is
  // refused. Only the distribution and archives may be left out; an answer may not.
  for (const Json& entry : base) {
    BundleMember member;
    if (!entry.is_object() || !TakeMember(entry, "name", member.Name) || !TakeMember(entry, "md5", member.MD5) ||
        !fs::IsSafeTarName(member.Name) || holds(member.Name) || !isHexDigest(member.MD5, 32) ||
        !(member.Name.starts_with(distributionFolder) || member.Name.starts_with(archivesFolder))) {
      return console::Error{"the manifest's base lists what is not a distribution or an archive"};
    }
    baseDistribution = baseDistribution || member.Name.starts_with(distributionFolder);
    m.Base.push_back(std::move(member));
  }
  for (const auto& [path, member] : answers) {
    if (!member.starts_with(answersFolder) || !holds(member)) {
      return console::Error{fmt::format("the manifest's answer '{}' is not among its members", shown(member))};
    }
  }
  m.Answers = std::move(answers);
  // One way only: an answer may come without a disposition, but a disposition needs its answer.
  // CreateBundle therefore has to drop both when it drops a recorded answer.
  for (const auto& [key, value] : dispositions) {
    if (!m.Answers.contains(key)) return console::Error{"the manifest's dispositions name no answer"};
  }
  m.Dispositions = std::move(dispositions);
  // The distribution is either carried or left to the store, never both and never neither: with
  // one in the base the field has to be empty, otherwise it has to name a member with an MD5. The
  // order of the tests matters, as holds() has to succeed before the result of listed() is
  // dereferenced.
  if (baseDistribution ? !m.Distribution.empty()
                       : (!m.Distribution.starts_with(distributionFolder) || !holds(m.Distribution) ||
                          listed(m, m.Distribution)->MD5.empty())) {
    return console::Error{"the manifest's distribution is not among its members with an MD5"};
  }
  for (const std::string& archive : m.Archives) {
    if (!archive.starts_with(archivesFolder) || !holds(archive) || listed(m, archive)->MD5.empty()) {
      return console::Error{fmt::format("the manifest's archive '{}' is not among its members", shown(archive))};
    }
  }
  // A bundle has to raise the level, so one from 5 to 5 is refused as well as one from 5 to 4.
  if (m.FromLevel >= m.ToLevel) return console::Error{"the manifest's levels do not go up"};
  manifest = std::move(m);
  return std::nullopt;
}

// The work goes in a fixed order: digests of all members, the manifest's text, its signature, then
// the tar. OpenBundleOrExit expects the manifest as the first member and the signature, if there
// is one, as the second. On return an empty keyId means that the bundle was not signed.
console::MaybeError WriteBundle(const BundleContent& content, const std::string& target, std::string& sha256,
                                std::string& keyId) {
  // The member list is worked out from the content, so whatever the caller put into Members is
  // dropped; the other fields are taken over as given.
  BundleManifest manifest = content.Manifest;
  manifest.Members.clear();
  // Every member by name; a name given as bytes and as a file is one member.
  std::map<std::string, BundleMember> members;
  for (const auto& [name, bytes] : content.Bytes) {
    fs::Digest digest(fs::DigestAlgorithm::SHA256);
    digest.Update(bytes);
    members[name] = {.Name = name, .Size = static_cast<int64_t>(bytes.size()), .SHA256 = digest.Hex(), .MD5 = ""};
  }
  for (const auto& [name, path] : content.Files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return console::SystemError("stat", path, errno);
    std::string digest;
    if (auto err = fs::CalculateDigest(path, fs::DigestAlgorithm::SHA256, digest)) return err;
    members[name] = {.Name = name, .Size = st.st_size, .SHA256 = digest, .MD5 = ""};
  }
  // The MD5 is the one the caller supplies, not one computed here, and names without one keep it
  // empty. As the map is sorted, members stand in the manifest and in the tar in the order of
  // their names.
  for (auto& [name, member] : members) {
    if (const auto md5 = content.MD5s.find(name); md5 != content.MD5s.end()) member.MD5 = lowerCase(md5->second);
    manifest.Members.push_back(member);
  }

  const std::string text = ManifestText(manifest);
  std::string signature;
  keyId.clear();
  // Signing comes before the output file is created, so a key that fails here leaves the target as
  // it was.
  if (!content.SignKey.empty()) {
    if (auto err = fs::SignEd25519(content.SignKey, text, signature, keyId)) return err;
  }
  fs::AtomicFile file;
  if (auto err = fs::AtomicFile::Create(target, 0644, file)) return err;
  fs::TarWriter tar(file.Fd(), target);
  if (auto err = tar.AddBytes(bundleManifestName, text)) return err;
  if (!signature.empty()) {
    if (auto err = tar.AddBytes(bundleSignatureName, signatureText(keyId, signature))) return err;
  }
  for (const BundleMember& member : manifest.Members) {
    if (const auto bytes = content.Bytes.find(member.Name); bytes != content.Bytes.end()) {
      if (auto err = tar.AddBytes(member.Name, bytes->second)) return err;
    } else if (auto err = tar.AddFile(member.Name, content.Files.at(member.Name), member.Size)) {
      return err;
    }
  }
  // The tar has to be finished before the commit gives the file its name. Each error return above
  // leaves before the commit, so an older bundle at the target is not replaced by half of a new
  // one.
  if (auto err = tar.Finish()) return err;
  if (auto err = file.Commit()) return err;
  // The digest is taken from the file under its final name, so an error here is returned although
  // the bundle is already in place.
  return fs::CalculateDigest(target, fs::DigestAlgorithm::SHA256, sha256);
}

// Each step relies on the one before it: the tar's index, the manifest's bytes, the signature over
// them, their parsing, the member list, the digests, and last the answers. Nothing is written to
// disk. Fd stays open in the result because stageMember later copies members out of this same
// file.
OpenedBundle OpenBundleOrExit(const std::string& path, const BundleTrust& trust) {
  OpenedBundle bundle;
  bundle.Path = path;
  const std::string name = shown(path);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links among
  // the folders before it are still followed.
  bundle.Fd = fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!bundle.Fd.Valid())
    console::HandleErrorAndExit(fmt::format(unreadableMsg, name), console::SystemError("open", name, errno));
  struct stat st {};
  if (::fstat(bundle.Fd.Get(), &st) != 0) {
    console::HandleErrorAndExit(fmt::format(unreadableMsg, name), console::SystemError("stat", name, errno));
  }
  if (!S_ISREG(st.st_mode)) console::HandleErrorAndExit(fmt::format(unreadableMsg, name), console::Error{"not a file"});

  std::vector<fs::TarMember> index;
  if (auto err = fs::ReadTarIndex(bundle.Fd.Get(), st.st_size, maxBundleMembers, index)) {
    console::HandleErrorAndExit(fmt::format(unreadableMsg, name), console::Error{shown(err->Text)});
  }
  // The size is held against its limit here because readMember sets aside memory for all of it.
  if (index.empty() || index.front().Name != bundleManifestName || index.front().Size > maxManifestSize) {
    console::HandleErrorAndExit(fmt::format(noManifestMsg, name), console::Error{"its first member is no manifest"});
  }
  std::string text;
  if (auto err = readMember(bundle.Fd.Get(), index.front(), text)) {
    console::HandleErrorAndExit(fmt::format(unreadableMsg, name), err);
  }
  std::optional<std::string> signature;
  // The signature counts as such only in second place. Taking it out of the index leaves the
  // manifest at 0 and the listed members from 1 on, which the comparison below builds on; anywhere
  // else the name is treated as an ordinary member that the manifest has to list.
  if (index.size() > 1 && index[1].Name == bundleSignatureName) {
    if (index[1].Size > maxSignatureSize) console::PrintErrorMessageAndExit(fmt::format(unreadableSignatureMsg, name));
    signature.emplace();
    if (auto err = readMember(bundle.Fd.Get(), index[1], *signature)) {
      console::HandleErrorAndExit(fmt::format(unreadableMsg, name), err);
    }
    index.erase(index.begin() + 1);
  }
  checkSignature(name, text, signature, trust);
  if (auto err = ParseManifest(text, bundle.Manifest))
    console::HandleErrorAndExit(fmt::format(noManifestMsg, name), err);

  // The members are exactly those the manifest lists, with its sizes, before
  // any of them is read.
  const BundleManifest& manifest = bundle.Manifest;
  // The extra one is the manifest itself, which does not appear in its own list: three listed
  // members need an index of four entries.
  bool same = index.size() == manifest.Members.size() + 1;
  for (size_t i = 1; same && i < index.size(); ++i) {
    const BundleMember* expected = listed(manifest, index[i].Name);
    same = expected && expected->Size == index[i].Size;
  }
  if (!same) console::PrintErrorMessageAndExit(fmt::format(membersDifferMsg, name));
  for (size_t i = 1; i < index.size(); ++i) bundle.Members.emplace(index[i].Name, index[i]);

  // Every listed member is read to its end here, archives included, so damage is found before
  // PrepareBundleRun puts anything into a store. The MD5 is compared only where the manifest gives
  // one.
  for (const BundleMember& expected : manifest.Members) {
    std::string sha256;
    std::string md5;
    if (auto err = digestsOf(bundle.Fd.Get(), bundle.Members.at(expected.Name), sha256, md5)) {
      console::HandleErrorAndExit(fmt::format(unreadableMsg, name), err);
    }
    if (sha256 != expected.SHA256 || (!expected.MD5.empty() && md5 != expected.MD5)) {
      console::PrintErrorMessageAndExit(fmt::format(damagedMemberMsg, name, shown(expected.Name)));
    }
  }
  // The bodies are loaded into memory under the whole request, the key by which BundleExchange
  // looks them up. Two requests may name the same member; each then gets its own copy.
  for (const auto& [request, member] : manifest.Answers) {
    const fs::TarMember& at = bundle.Members.at(member);
    if (at.Size > static_cast<int64_t>(service::MaxAnswerSize)) {
      console::PrintErrorMessageAndExit(fmt::format(damagedMemberMsg, name, shown(member)));
    }
    std::string body;
    if (auto err = readMember(bundle.Fd.Get(), at, body))
      console::HandleErrorAndExit(fmt::format(unreadableMsg, name), err);
    bundle.Answers.emplace(request, std::move(body));
  }
  return bundle;
}

// A request without a recorded answer ends the process instead of returning an error, so callers
// get a response only when there is one. The status is set to 200 because a bundle records bodies
// and dispositions but no status.
service::Response BundleExchange::Get(const std::string& url, const config::UpdateRepository& repo) const {
  const std::string path = service::PathBelow(url, repo);
  const auto answer = bundle_.Answers.find(path);
  if (answer == bundle_.Answers.end()) console::PrintErrorMessageAndExit(fmt::format(noAnswerMsg, shown(path)));
  service::Response response;
  response.Status = 200;
  response.StatusText = "200 OK";
  response.Body = answer->second;
  return response;
}

// Unlike Get, a missing answer is returned as an empty optional and left to the caller, since
// CreateBundle may leave the summary out. The request's body is part of the key, so it has to be
// built just as it was when the bundle was made.
std::optional<service::Response> BundleExchange::Post(const std::string& url, const std::string& body,
                                                      const config::UpdateRepository& repo,
                                                      const std::function<bool(long, std::string_view)>& sink) const {
  const std::string key = service::PostKey(url, body, repo);
  const auto answer = bundle_.Answers.find(key);
  if (answer == bundle_.Answers.end()) return std::nullopt;
  service::Response response;
  response.Status = 200;
  response.StatusText = "200 OK";
  if (const auto disposition = bundle_.Manifest.Dispositions.find(key);
      disposition != bundle_.Manifest.Dispositions.end()) {
    response.ContentDisposition = disposition->second;
  }
  // The sink gets the whole body in one call, not in pieces. When it refuses, the response still
  // says 200 and the refusal shows only in BodyError.
  if (!sink(response.Status, answer->second)) response.BodyError = console::Error{"the summary was refused"};
  return response;
}

// Never returns: being asked for a download means the store lacks something the run needs, and a
// run from a bundle has nowhere to fetch it.
void BundleExchange::RequireDownload(std::string_view what) const {
  console::PrintErrorMessageAndExit(fmt::format(noDownloadMsg, what));
}

// Whatever can refuse the order cheaply comes first: the signing key, then the target, then login
// and the request's details. Next the service is asked through the recorder, then missing files
// are downloaded, and only at the end is the bundle written. The product's own level is not raised
// here.
void CreateBundle(config::Installation installation, config::ConfigWriter& writer, const RunFlags& flags,
                  const BundleOrder& order) {
  auto interrupts = HandleRunInterrupts();
  // A key that cannot sign is refused before any request.
  if (!order.SignKey.empty()) {
    // An empty text is signed just to try the key, and the result is thrown away; WriteBundle
    // signs the real manifest.
    std::string signature;
    std::string keyId;
    if (auto err = fs::SignEd25519(order.SignKey, "", signature, keyId)) {
      console::HandleErrorAndExit(fmt::format(unreadableSignKeyMsg, order.SignKey), err);
    }
  }
  requireWritableTarget(order.Target);
  config::JoinHomeRuns(installation.Home);
  installation = Authenticate(installation, writer, flags);
  installation = RegisterProductOnce(installation, writer);
  // A copy, so that the channel chosen for the bundle is set on it alone; the references to its
  // product and paths stay valid until the function ends.
  config::Installation at = installation;
  const config::Product& product = at.Product;
  const std::optional<BundleRequest>& request = order.Request;
  if (request) {
    if (request->Product != product.Name || request->Version != product.Version) {
      console::PrintErrorMessageAndExit(fmt::format(requestForOtherMsg,
                                                    shown(request->Product + "-" + request->Version),
                                                    shown(product.Name + "-" + product.Version)));
    }
    // A request fixes the starting level and, if it names one, the channel. Repeating the same
    // value as an option is accepted; only a different one is refused.
    if (order.FromLevel && *order.FromLevel != request->Level) {
      console::PrintErrorMessageAndExit(fmt::format(requestLevelMsg, request->Level));
    }
    if (!flags.Channel.empty() && !request->Channel.empty() && flags.Channel != request->Channel) {
      console::PrintErrorMessageAndExit(fmt::format(requestChannelMsg, shown(request->Channel)));
    }
  }
  // The request's channel comes first, then the option's, and only when both are empty is
  // ChooseRunChannel asked.
  const std::string& asked = request && !request->Channel.empty() ? request->Channel : flags.Channel;
  at.Channel = asked.empty() ? ChooseRunChannel(installation, writer, flags, false).Channel : asked;
  // The starting level is the request's, else the one given with the order, else the one the
  // product's update logs give.
  const int64_t from = request ? request->Level : order.FromLevel.value_or(updates::ExtractProductInfo(at.ProductRoot));

  // The recorder fills both maps by reference, so they have to outlive it. A request made twice
  // keeps its latest body. Only calls that are given the recorder end up in the bundle; a request
  // made without it would find no answer in a run from the bundle.
  std::map<std::string, std::string> answers;
  std::map<std::string, std::string> dispositions;
  const service::RecordingExchange recorder(
      [&answers, &dispositions](const std::string& key, const service::Response& answer) {
        answers[key] = answer.Body;
        if (answer.ContentDisposition) dispositions[key] = *answer.ContentDisposition;
      });
  console::WriteErrf("Making a bundle of the updates for {}-{} via {} channel from level {}...\n\n", product.Name,
                     product.Version, at.Channel, from);
  const updates::CheckUpdateResponse check = updates::GetRemoteCheckUpdates(
      at.Repository, product.Name, product.Version, at.Channel, from, order.LevelCap, recorder);
  console::WriteErrf("{}\n", check.CheckUpdateMessage);
  if (check.TotalUpdates <= 0) console::PrintErrorMessageAndExit(fmt::format(nothingToBundleMsg, from, at.Channel));
  const RunUpdates listed = ListRunUpdates(at, from, order.LevelCap, recorder);
  const updates::UpdateResponse& required = listed.New.Required;
  // The last listed update gives the level the bundle leads to. It goes into the manifest as
  // "to-level", which PrepareBundleRun accepts as a product's level beside the starting one.
  const int64_t to = required.UpdatesList.back().Timestamp;
  // A run stopped before its update log lists its updates again, up to the
  // level it merged to.
  if (order.LevelCap != to) {
    (void)updates::GetUpdatesInfo(at.Repository, product.Name, product.Version, at.Channel, from, to, recorder);
  }
  // A product the bundle has brought to its level (one whose run was
  // stopped after its update log, too) checks again and finds nothing, as
  // online.
  (void)updates::GetRemoteCheckUpdates(at.Repository, product.Name, product.Version, at.Channel, to, order.LevelCap,
                                       recorder);
  // For a known host the summary is asked for now, and carried.
  if (request) {
    const updates::UpdateSummary summary =
        updates::NewUpdateSummary(required, product.Name, product.Version, "", at.Channel);
    // The body becomes part of the key under which the answer is recorded, so the levels and the
    // channel in it have to be those the applying run will send.
    const std::string body = updates::EmailRequestBody(summary, required, at.Channel, false, from, to);
    std::string pdf;
    (void)recorder.Post(updates::SummaryRequestURL(at.Repository), body, at.Repository,
                        [&pdf](long, std::string_view data) {
                          // Compares with the room that is left, not with a sum, which could
                          // overflow. The subtraction cannot wrap, because pdf never grows past
                          // the limit: with 10 bytes of room a piece of 11 is refused and one of
                          // 10 still fits.
                          if (data.size() > updates::maxSummarySize - pdf.size()) return false;
                          pdf.append(data);
                          return true;
                        });
    const std::string key = service::PostKey(updates::SummaryRequestURL(at.Repository), body, at.Repository);
    // Two things are needed: that the recorder kept an answer, and that its bytes look like a PDF.
    // An error page sent in place of the summary is thus not carried.
    if (answers.contains(key) &&
        updates::SniffContentType(std::string_view(pdf).substr(0, updates::sniffLength)) == "application/pdf") {
      const service::JWTPayload payload = service::DeserializeJWT(required.JWT);
      console::WriteErr(console::Shown(summaryCarriedMsg, payload.Email));
    } else {
      // Both entries go together, since ParseManifest refuses a disposition without its answer.
      // With the answer gone, BundleExchange::Post returns an empty optional for this request.
      answers.erase(key);
      dispositions.erase(key);
      console::WriteErr(console::KeywordLine(summaryNotCarriedMsg));
    }
  }
  // Registration asks by the pattern's name and version; a later download
  // of the distribution by the registered ones.
  const product::ProductPatternInfo split = product::ExtractProductInfo(product.Pattern);
  // The MD5 in this answer is the measure for the distribution below, whether it is carried or
  // left to the asking host.
  const product::ProductInfo info = product::GetProductDetails(at.Repository, split.Name, split.Version, recorder);
  if (split.Name != product.Name || split.Version != product.Version) {
    (void)product::GetProductDetails(at.Repository, product.Name, product.Version, recorder);
  }

  const config::RunPaths& paths = at.Paths;
  BundleContent content;
  BundleManifest& manifest = content.Manifest;
  const std::string distribution = distributionFolder + product.Pattern + ".zip";
  // The asking host has the same distribution, so it is named in the base and the manifest's
  // Distribution stays empty, the pairing that ParseManifest insists on. Without a request the
  // distribution is always carried.
  if (request && fs::SameDigest(request->DistributionMD5, info.MD5)) {
    manifest.Base.push_back({.Name = distribution, .Size = 0, .SHA256 = "", .MD5 = lowerCase(info.MD5)});
  } else {
    if (!fs::IsFileExistOrExit(paths.SharedZip)) product::DownloadPristineForInstallation(at, product.Pattern);
    // A zip that was already there is checked just like one downloaded a moment ago, so an altered
    // file in the shared folder does not get into a bundle.
    if (!fs::IsMD5EqualOrExit(paths.SharedZip, info.MD5)) {
      console::PrintErrorMessageAndExit(fmt::format(foreignDistributionMsg, paths.SharedZip));
    }
    content.Files[distribution] = paths.SharedZip;
    content.MD5s[distribution] = info.MD5;
    manifest.Distribution = distribution;
  }
  // Sorted sets of names: an archive that both listings below contain becomes one member and one
  // entry in the manifest.
  std::set<std::string> archives;
  std::map<std::string, std::string> base;
  // Works on a copy of the listing, because `required` refers to the original: the closing message
  // counts all updates of the run, including those left out here.
  const auto add = [&](const ListedUpdates& updates, bool productStatus) {
    // What the asking store holds stays out, and is not fetched here.
    updates::UpdateResponse list = updates.Required;
    std::erase_if(list.UpdatesList, [&](const updates::UpdateInfo& update) {
      const std::string name = updates::UpdateFileName(list.PlatformVersion, update.UpdateNo);
      // Without a request nothing is left out. The match takes in the MD5 as well as the name, so
      // an archive the asking host holds in another state is carried after all.
      if (!request || !request->Holds(list.PlatformName, list.PlatformVersion, name, update.MD5)) return false;
      base[archivesFolder + name] = lowerCase(update.MD5);
      return true;
    });
    if (list.UpdatesList.empty()) return;
    updates::DownloadMissingUpdates(list, list.PlatformName, list.PlatformVersion, paths.Store, productStatus)
        .WaitOrExit();
    for (const updates::UpdateInfo& update : list.UpdatesList) {
      const std::string stored =
          updates::StoredUpdatePath(paths.Store, list.PlatformName, list.PlatformVersion, update);
      // The member keeps the archive's file name from the store, because PrepareBundleRun reads
      // the update's number back out of that name.
      const std::string member = archivesFolder + fs::BaseName(stored);
      content.Files[member] = stored;
      content.MD5s[member] = update.MD5;
      archives.insert(member);
    }
  };
  if (listed.UpToApplied) add(*listed.UpToApplied, false);
  add(listed.New, true);

  for (const auto& [name, md5] : base) manifest.Base.push_back({.Name = name, .Size = 0, .SHA256 = "", .MD5 = md5});
  manifest.ToolVersion = settings::InPlaceUpdatesVersion;
  manifest.Pattern = product.Pattern;
  manifest.Product = product.Name;
  manifest.Version = product.Version;
  manifest.KernelVersion = product.KernelVersion;
  manifest.PlatformName = required.PlatformName;
  manifest.PlatformVersion = required.PlatformVersion;
  manifest.Channel = at.Channel;
  manifest.FromLevel = from;
  manifest.ToLevel = to;
  manifest.LevelCap = order.LevelCap;
  manifest.Archives.assign(archives.begin(), archives.end());
  // The manifest keeps the whole request and the tar a short member name, so a long request does
  // not have to fit into a file name.
  for (const auto& [path, body] : answers) {
    const std::string member = answerMember(path);
    manifest.Answers[path] = member;
    content.Bytes[member] = body;
  }
  manifest.Dispositions = dispositions;
  content.SignKey = order.SignKey;
  std::string sha256;
  std::string keyId;
  if (auto err = WriteBundle(content, order.Target, sha256, keyId)) {
    console::HandleErrorAndExit(fmt::format(cannotWriteMsg, order.Target), err);
  }
  struct stat st {};
  // The size is for the message only; when it cannot be read, 0 is shown and the bundle counts as
  // written.
  const int64_t size = ::stat(order.Target.c_str(), &st) == 0 ? st.st_size : 0;
  console::WriteErrf("\nBundle written to '{}': level {} to level {} on channel {}, {} update(s), {}.\n", order.Target,
                     from, to, at.Channel, required.UpdatesList.size(), console::ConvertBytesToReadableFormat(size));
  if (!manifest.Base.empty()) console::WriteErrf(partialMsg, manifest.Base.size());
  if (!keyId.empty()) console::WriteErrf("Signed by the key {}.\n", keyId);
  console::WriteErrf("SHA-256: {}\n", sha256);
}

// All comparisons come first and nothing is stored until they have passed, so a refusal leaves the
// stores as they were. The flags are taken by value and returned with the bundle's channel and
// level cap, and the run has to use the returned ones.
RunFlags PrepareBundleRun(const config::Installation& installation, const OpenedBundle& bundle, RunFlags flags) {
  const BundleManifest& manifest = bundle.Manifest;
  const std::string name = shown(bundle.Path);
  const std::string bundled = shown(manifest.Product + "-" + manifest.Version);
  // The product as registered, or as product.txt names it before.
  std::string pattern = installation.Product.Pattern;
  // Before registration there is only the pattern, so name and version are compared after
  // splitting both patterns. The kernel version is not compared in this case, as the empty product
  // record has none.
  if (installation.Product.IsEmpty()) {
    pattern = fs::ReadFileOrExit(config::ProductTxtPath(installation.ProductRoot));
    const product::ProductPatternInfo here = product::ExtractProductInfo(pattern);
    const product::ProductPatternInfo there = product::ExtractProductInfo(manifest.Pattern);
    if (here.Name != there.Name || here.Version != there.Version) {
      console::PrintErrorMessageAndExit(fmt::format(wrongProductMsg, name, bundled, shown(pattern)));
    }
  } else {
    const config::Product& product = installation.Product;
    if (product.Name != manifest.Product || product.Version != manifest.Version) {
      console::PrintErrorMessageAndExit(
          fmt::format(wrongProductMsg, name, bundled, shown(product.Name + "-" + product.Version)));
    }
    if (product.KernelVersion != manifest.KernelVersion) {
      console::PrintErrorMessageAndExit(
          fmt::format(wrongPlatformMsg, name, shown(manifest.KernelVersion), shown(product.KernelVersion)));
    }
  }
  // The installation's channel goes before the option's. When neither is set there is nothing to
  // contradict, and the bundle's channel is taken over at the end.
  const std::string& channel = installation.Channel.empty() ? flags.Channel : installation.Channel;
  if (!channel.empty() && channel != manifest.Channel) {
    console::PrintErrorMessageAndExit(fmt::format(wrongChannelMsg, name, shown(manifest.Channel), shown(channel)));
  }
  // Read without making the update-log folder, as a refusal makes nothing.
  const bool logged = fs::IsFileExistOrExit(config::UpdateLogFolder(installation.ProductRoot));
  // Without an update-log folder the level is -1, so such a product fits only a bundle whose
  // manifest names that level.
  const int64_t level = logged ? updates::ExtractProductInfo(installation.ProductRoot) : -1;
  // Both ends are accepted, nothing between: for a bundle from level 10 to 14, a product at 10 or
  // 14 goes on and one at 12 is refused.
  if (level != manifest.FromLevel && level != manifest.ToLevel) {
    console::PrintErrorMessageAndExit(fmt::format(wrongLevelMsg, name, manifest.FromLevel, level));
  }
  // A held run lists with the hold's cap, a request the bundle answers only
  // when it was made with that cap. The recorded listing is not cut down to
  // fit: it is the service's own answer, token and summary with it, and a
  // cut copy would be one the service never gave. A product at the bundle's
  // level lists nothing, held or not.
  if (installation.Hold && level != manifest.ToLevel &&
      HoldCapsRun(*installation.Hold, flags.IgnoreHold, manifest.LevelCap)) {
    const int64_t held = installation.Hold->Level;
    console::PrintErrorMessageAndExit(fmt::format(heldMsg, held, name, HeldCap(*installation.Hold)));
  }

  const std::string shared = config::DistributionZip(installation, pattern);
  const std::string store = installation.Paths.Store;
  // What a partial bundle leaves out is in the stores, verified.
  std::vector<std::string> missing;
  // The distribution's path is the default, and an entry under the archives' folder replaces it
  // with the path built from the update number in its file name. A name that yields no number
  // counts as damage.
  for (const BundleMember& held : manifest.Base) {
    std::string path = shared;
    if (held.Name.starts_with(archivesFolder)) {
      updates::UpdateInfo update;
      if (updates::GetUpdateNoFromFile(fs::BaseName(held.Name), manifest.PlatformVersion, update.UpdateNo)) {
        console::PrintErrorMessageAndExit(fmt::format(damagedMemberMsg, name, shown(held.Name)));
      }
      path = updates::StoredUpdatePath(store, manifest.PlatformName, manifest.PlatformVersion, update);
    }
    std::string md5;
    // The order matters: the file has to exist before it is read, and an error from CalculateMD5
    // counts as missing just like another digest. The loop goes on, so that the message names all
    // such files at once.
    if (!fs::IsFileExistOrExit(path) || fs::CalculateMD5(path, md5) || !fs::SameDigest(md5, held.MD5)) {
      missing.push_back(shown(fs::BaseName(held.Name)));
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& one : missing) names += (names.empty() ? "" : ", ") + one;
    console::PrintErrorMessageAndExit(fmt::format(baseMissingMsg, name, names));
  }

  // Everything is checked: the stores take what they lack.
  auto interrupts = HandleRunInterrupts();
  // Stored only when no distribution is there yet; for a partial bundle that leaves it out, the
  // check above has already compared the one in place.
  if (!manifest.Distribution.empty() && !fs::IsFileExistOrExit(shared)) {
    fs::CreateDirIfNotExistsOrExit(config::PatternFolder(installation, pattern));
    stageMember(bundle, manifest.Distribution, shared);
  }
  const std::string folder =
      updates::StoreFolder(installation.Paths.Store, manifest.PlatformName, manifest.PlatformVersion);
  for (const std::string& archive : manifest.Archives) {
    const std::string file = fs::BaseName(archive);
    updates::UpdateInfo update;
    if (auto err = updates::GetUpdateNoFromFile(file, manifest.PlatformVersion, update.UpdateNo)) {
      console::PrintErrorMessageAndExit(fmt::format(damagedMemberMsg, name, shown(archive)));
    }
    const std::string target =
        updates::StoredUpdatePath(installation.Paths.Store, manifest.PlatformName, manifest.PlatformVersion, update);
    std::string md5;
    // An archive already stored with the right MD5 is skipped, so applying the same bundle again
    // copies nothing. One that is unreadable or differs falls through and is replaced by the
    // bundle's copy.
    if (fs::IsFileExistOrExit(target) && !fs::CalculateMD5(target, md5) &&
        fs::SameDigest(md5, listed(manifest, archive)->MD5)) {
      continue;
    }
    if (auto err = fs::MakeDirAll(folder, 0755)) console::HandleErrorAndExit(fmt::format(stagingMsg, archive), err);
    stageMember(bundle, archive, target);
  }
  // The run has to ask for just what was recorded: with another channel or cap its requests would
  // have other keys, and BundleExchange::Get would end the process for want of an answer.
  flags.Channel = manifest.Channel;
  flags.UserGivenTimestamp = manifest.LevelCap;
  return flags;
}

}  // namespace run
