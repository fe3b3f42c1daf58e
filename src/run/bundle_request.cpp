/*
 * Records what a host's stores hold as a JSON request, and reads such a request back.
 * WriteBundleRequest fills a BundleRequest from the installation and a walk of its store,
 * RequestText turns it into JSON, and the text is written atomically. In the other direction,
 * ReadBundleRequestOrExit reads a file of bounded size and hands it to ParseRequest, after which
 * Holds answers for single archives. RequestText and ParseRequest have to agree on member names
 * and types, because the parser refuses a request that lacks one it reads.
 */
#include "run/bundle_request.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/paths.h"
#include "console/exits.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/digest.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/path.h"
#include "product/pattern.h"
#include "run/json_member.h"
#include "settings/settings.h"
#include "updates/store.h"
#include "updates/update_log.h"

namespace run {

namespace {

using Json = OrderedJson;

constexpr const char* cannotWriteMsg = "unable to write the bundle request '{}'";
constexpr const char* unreadableMsg = "unable to read the bundle request '{}'";
constexpr const char* writtenMsg =
    "Bundle request written to '{}': {} at level {} on channel '{}', with {} stored update archive(s).\n";

// The archives of every platform folder of the store, by name, with their
// MD5s; what is not an archive of its folder's platform is left out.
std::vector<StoredArchive> storedArchives(const std::string& store) {
  std::vector<StoredArchive> archives;
  // A store that does not exist yet gives an empty list, while one that exists but cannot be
  // listed ends the process.
  if (!fs::IsFileExistOrExit(store)) return archives;
  const fs::Listing platforms = fs::ListDir(store);
  if (platforms.Error) console::HandleErrorAndExit(fmt::format("unable to read file '{}'", store), platforms.Error);
  for (const std::string& platform : platforms.Names) {
    const std::string platformFolder = fs::Join(store, platform);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is skipped like a plain file.
    if (::lstat(platformFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::Listing versions = fs::ListDir(platformFolder);
    // From here down a failure only skips the entry: an archive missing from the list is one that
    // Holds answers false for, so it is not taken as held.
    if (versions.Error) continue;
    for (const std::string& version : versions.Names) {
      const std::string folder = fs::Join(platformFolder, version);
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const fs::Listing files = fs::ListDir(folder);
      if (files.Error) continue;
      for (const std::string& name : files.Names) {
        std::string number;
        // The name is rebuilt from the folder's version and the parsed number and must match
        // exactly, so a file that merely yields a number is not listed.
        if (updates::GetUpdateNoFromFile(name, version, number) || name != updates::UpdateFileName(version, number)) {
          continue;
        }
        std::string md5;
        if (fs::CalculateMD5(fs::Join(folder, name), md5)) continue;
        archives.push_back({.PlatformName = platform, .PlatformVersion = version, .Name = name, .MD5 = md5});
      }
    }
  }
  return archives;
}

}  // namespace

bool BundleRequest::Holds(const std::string& platformName, const std::string& platformVersion, const std::string& name,
                          const std::string& md5) const {
  for (const StoredArchive& archive : Archives) {
    // The same platform, version and name with another MD5 does not count as held.
    if (archive.PlatformName == platformName && archive.PlatformVersion == platformVersion && archive.Name == name &&
        fs::SameDigest(archive.MD5, md5)) {
      return true;
    }
  }
  return false;
}

std::string RequestText(const BundleRequest& request) {
  Json archives = Json::array();
  for (const StoredArchive& a : request.Archives) {
    // A braced list of pairs that each start with a string becomes a JSON object, so each archive
    // is one object, the shape ParseRequest checks for.
    archives.push_back(
        {{"platform-name", a.PlatformName}, {"platform-version", a.PlatformVersion}, {"name", a.Name}, {"md5", a.MD5}});
  }
  // Every member is written even when its value is empty, such as the channel of a product that
  // has none, because ParseRequest refuses a request with a member left out.
  const Json j{
      {"format", request.Format},   {"kind", "bundle-request"},   {"tool-version", request.ToolVersion},
      {"pattern", request.Pattern}, {"product", request.Product}, {"version", request.Version},
      {"channel", request.Channel}, {"level", request.Level},     {"distribution-md5", request.DistributionMD5},
      {"archives", archives}};
  // Bytes that are not valid UTF-8 are written as the replacement character; with the default
  // handler, dump would throw on them.
  return j.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Parses into a local request and moves it out only at the end, so on an error the caller's
// `request` is unchanged.
console::MaybeError ParseRequest(std::string_view text, BundleRequest& request) {
  Json j;
  if (auto err = ParseJsonObject(text, "it", j)) return err;
  BundleRequest r;
  std::string kind;
  Json archives;
  if (!TakeMember(j, "format", r.Format) || !TakeMember(j, "kind", kind) || kind != "bundle-request") {
    return console::Error{"it is no bundle request"};
  }
  // Checked before the remaining fields, so a request of format 2 is reported as an unknown format
  // even if its other members differ.
  if (r.Format != bundleRequestFormat) return console::Error{fmt::format("its format {} is unknown", r.Format)};
  if (!TakeMember(j, "tool-version", r.ToolVersion) || !TakeMember(j, "pattern", r.Pattern) ||
      !TakeMember(j, "product", r.Product) || !TakeMember(j, "version", r.Version) ||
      !TakeMember(j, "channel", r.Channel) || !TakeMember(j, "level", r.Level) ||
      !TakeMember(j, "distribution-md5", r.DistributionMD5) || !TakeMember(j, "archives", archives) ||
      !archives.is_array()) {
    return console::Error{"it lacks a field or has one of the wrong type"};
  }
  // One malformed entry refuses the whole request instead of being dropped.
  for (const Json& entry : archives) {
    StoredArchive a;
    if (!entry.is_object() || !TakeMember(entry, "platform-name", a.PlatformName) ||
        !TakeMember(entry, "platform-version", a.PlatformVersion) || !TakeMember(entry, "name", a.Name) ||
        !TakeMember(entry, "md5", a.MD5)) {
      return console::Error{"it lists an archive without its platform, name or MD5"};
    }
    r.Archives.push_back(std::move(a));
  }
  request = std::move(r);
  return std::nullopt;
}

void WriteBundleRequest(const config::Installation& installation, const RunFlags& flags, const std::string& target) {
  BundleRequest request;
  request.ToolVersion = settings::InPlaceUpdatesVersion;
  // Without a recorded product, the pattern is read from product.txt, and the name and version are
  // split out of it.
  if (installation.Product.IsEmpty()) {
    request.Pattern = fs::ReadFileOrExit(config::ProductTxtPath(installation.ProductRoot));
    const product::ProductPatternInfo split = product::ExtractProductInfo(request.Pattern);
    request.Product = split.Name;
    request.Version = split.Version;
  } else {
    request.Pattern = installation.Product.Pattern;
    request.Product = installation.Product.Name;
    request.Version = installation.Product.Version;
  }
  // The installation's own channel wins over the flag's; the result is empty when neither is set.
  request.Channel = installation.Channel.empty() ? flags.Channel : installation.Channel;
  // Read without making the update-log folder: the request changes nothing.
  const bool logged = fs::IsFileExistOrExit(config::UpdateLogFolder(installation.ProductRoot));
  // Without an update-log folder the level is -1, the same value a new BundleRequest starts with.
  request.Level = logged ? updates::ExtractProductInfo(installation.ProductRoot) : -1;
  // The MD5 stays empty when the pattern is not a product pattern or its zip is not stored; a zip
  // that is there but cannot be hashed ends the process.
  if (config::IsProductPattern(request.Pattern)) {
    const std::string zip = config::DistributionZip(installation, request.Pattern);
    if (fs::IsFileExistOrExit(zip)) request.DistributionMD5 = fs::CalculateMD5OrExit(zip);
  }
  request.Archives = storedArchives(installation.Paths.Store);
  if (auto err = fs::WriteFileAtomically(target, RequestText(request), 0644)) {
    console::HandleErrorAndExit(fmt::format(cannotWriteMsg, target), err);
  }
  console::WriteErr(
      console::Shown(writtenMsg, target, request.Pattern, request.Level, request.Channel, request.Archives.size()));
}

BundleRequest ReadBundleRequestOrExit(const std::string& path) {
  const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid())
    console::HandleErrorAndExit(fmt::format(unreadableMsg, path), console::SystemError("open", path, errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    // A read interrupted by a signal has taken no data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) console::HandleErrorAndExit(fmt::format(unreadableMsg, path), console::SystemError("read", path, errno));
    if (n == 0) break;
    // Tested before appending, so `text` never grows past the limit. A file of exactly 4 MiB, 64
    // full buffers of 65536 bytes, still passes; one byte more is refused.
    if (static_cast<int64_t>(text.size()) + n > maxBundleRequestSize) {
      console::HandleErrorAndExit(fmt::format(unreadableMsg, path), console::Error{"it is larger than 4 MiB"});
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  BundleRequest request;
  if (auto err = ParseRequest(text, request)) console::HandleErrorAndExit(fmt::format(unreadableMsg, path), err);
  return request;
}

}  // namespace run
