// A bundle: one file that carries to a host without a way to the update
// service everything an update run from one level to another needs. It is a
// tar of plain files (fs/tar) whose first member is its manifest: the
// product, the platform, the channel, the levels, and every other member
// with its size and SHA-256 (and, for the distribution and the update
// archives, the MD5 the service gives). The other members are the service's
// answers to the run's requests, exactly as it gave them, the distribution
// zip and the update archives. Applied, it is the run's exchange with the
// service: the same steps answer from it, and nothing connects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/installation.h"
#include "console/error.h"
#include "fs/fd.h"
#include "fs/tar.h"
#include "run/bundle_request.h"
#include "run/sequence.h"
#include "service/exchange.h"

namespace run {

inline constexpr int64_t bundleFormat = 1;
inline constexpr const char* bundleManifestName = "manifest.json";
// The signature of the manifest, when there is one: the second member.
inline constexpr const char* bundleSignatureName = "manifest.sig";
inline constexpr int64_t maxSignatureSize = 4096;
// What a bundle may hold, at most.
inline constexpr size_t maxBundleMembers = 100000;
inline constexpr int64_t maxManifestSize = int64_t{16} << 20;

struct BundleMember {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
  std::string MD5;  // the service's, for the distribution and the archives
};

struct BundleManifest {
  int64_t Format = bundleFormat;
  std::string ToolVersion;
  std::string Pattern;  // as product.txt names the product where it was made
  std::string Product;  // name and version as the service gives them
  std::string Version;
  std::string KernelVersion;
  std::string PlatformName;
  std::string PlatformVersion;
  std::string Channel;
  int64_t FromLevel = -1;
  int64_t ToLevel = -1;
  int64_t LevelCap = 0;                        // the listing's upper bound, 0 for none
  std::vector<BundleMember> Members;           // by name
  std::map<std::string, std::string> Answers;  // request path below the API URL -> member
  // The Content-Disposition of an answer that had one (the summary's PDF).
  std::map<std::string, std::string> Dispositions;
  std::string Distribution;           // member; empty when it is in Base
  std::vector<std::string> Archives;  // members, by name
  // A partial bundle: what it leaves out because the store of the host that
  // asked for it held it, by the member names it would have had, with the
  // service's MD5s.
  std::vector<BundleMember> Base;
};

// The manifest as its member holds it: one JSON object, keys in a fixed
// order, and a line break.
std::string ManifestText(const BundleManifest& manifest);
// The manifest a member holds, checked for what a bundle needs: known
// format, safe member names given once, answers, distribution and archives
// among the members.
[[nodiscard]] console::MaybeError ParseManifest(std::string_view text, BundleManifest& manifest);

// What a bundle is made of: the manifest without its member list, which
// WriteBundle fills in, answers and other small members by their bytes,
// and files by their paths.
struct BundleContent {
  BundleManifest Manifest;
  std::map<std::string, std::string> Bytes;  // member -> content
  std::map<std::string, std::string> Files;  // member -> path
  std::map<std::string, std::string> MD5s;   // member -> the service's MD5
  // An Ed25519 private key in PEM form: the manifest is signed with it.
  std::string SignKey;
};

// Writes the bundle to `target` atomically, the same bytes for the same
// content: the manifest first, its signature when signed, then every member
// by name, each 0644, owned by 0:0, of time 0. Returns the SHA-256 of the
// whole file in `sha256`, and the id of the signing key in `keyId`.
[[nodiscard]] console::MaybeError WriteBundle(const BundleContent& content, const std::string& target,
                                              std::string& sha256, std::string& keyId);

// Which signatures a host takes: those of the public keys in the folder;
// with `Required`, no bundle without one. `Setting` says where that is set.
struct BundleTrust {
  std::string KeysFolder;
  bool Required = false;
  std::string Setting;
};

// A bundle opened and verified: every member's SHA-256 (and MD5) as the
// manifest gives it, the answers read. Refusals end the process.
struct OpenedBundle {
  std::string Path;
  fs::UniqueFd Fd;
  BundleManifest Manifest;
  std::map<std::string, fs::TarMember> Members;
  std::map<std::string, std::string> Answers;  // request path -> body
};
// The signature, when the bundle has one, is checked first: a signed
// manifest is trusted only when the key is among the trusted ones and the
// signature is its own over the manifest's bytes.
OpenedBundle OpenBundleOrExit(const std::string& path, const BundleTrust& trust = {});

// The bundle as the run's exchange: each request is answered with the body
// recorded for it; a request it holds no answer for, and any download,
// ends the process without a connection.
class BundleExchange : public service::Exchange {
 public:
  explicit BundleExchange(const OpenedBundle& bundle) : bundle_(bundle) {}
  bool Connected() const override { return false; }
  service::Response Get(const std::string& url, const config::UpdateRepository& repo) const override;
  // The summary the bundle carries for exactly this request, if any.
  std::optional<service::Response> Post(const std::string& url, const std::string& body,
                                        const config::UpdateRepository& repo,
                                        const std::function<bool(long, std::string_view)>& sink) const override;
  void RequireDownload(std::string_view what) const override;

 private:
  const OpenedBundle& bundle_;
};

// The levels and channel of a bundle to make.
struct BundleOrder {
  std::string Target;
  std::optional<int64_t> FromLevel;
  int64_t LevelCap = 0;
  std::string SignKey;  // empty: unsigned
  // What the host that asked for the bundle holds (--request): left out.
  std::optional<BundleRequest> Request;
};

// --bundle-create: logs in, registers the product when it is not, and
// records what a run from the level (the product's own unless given) on
// the channel (the flags', else the product's) needs, downloading what the
// stores lack; then writes the bundle and prints its SHA-256.
void CreateBundle(config::Installation installation, config::ConfigWriter& writer, const RunFlags& flags,
                  const BundleOrder& order);

// The checks of a bundle against the installation, before anything is
// written: product, version and platform, channel, and the product's level
// as the one the bundle starts from. Then the bundle's distribution and
// archives go into the tool's stores where they are missing, and the flags
// of the run are returned: the bundle's channel and level cap.
RunFlags PrepareBundleRun(const config::Installation& installation, const OpenedBundle& bundle, RunFlags flags);

}  // namespace run
