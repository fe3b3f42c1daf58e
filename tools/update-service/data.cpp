/*
 * Loads and saves the service's YAML data file and makes and checks the salted password hashes it
 * holds. LoadData fills a ServiceData from the file and WriteData puts one back under the same
 * keys, so a new field needs a line in both. HashSecret and VerifySecret share one derivation and
 * one text form, which parseHash takes apart again. Functions that return an optional string give
 * an error text, so an empty optional means success. Nothing is cached here: state lives in the
 * ServiceData the caller passes.
 */
#include "data.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "service/base64url.h"

namespace updatesvc {

namespace {

constexpr const char* hashScheme = "pbkdf2-sha256";
constexpr int digestSize = 32;
constexpr int saltSize = 16;

// Runs PBKDF2 with HMAC-SHA-256 over the secret. Hashing and verifying both come through here, so
// the same secret, salt and iterations give the same digest. A returned text means failure, which
// is why callers treat a true result as the bad case.
std::optional<std::string> derive(std::string_view secret, const std::string& salt, int iterations, std::string& out) {
  // PBKDF2 writes exactly digestSize bytes into the buffer, so it must have that length
  // beforehand.
  out.assign(digestSize, '\0');
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), digestSize, reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return "PBKDF2 failed";
  }
  return std::nullopt;
}

// The iterations, salt and digest of a hash of the scheme's form.
struct ParsedHash {
  int Iterations = 0;
  // Salt and digest are raw bytes here, already decoded from base64url.
  std::string Salt;
  std::string Digest;
};

// Splits the text at each "$" and accepts it only with the known scheme in front and four parts,
// e.g. "pbkdf2-sha256", "100000", salt and digest. The base64url alphabet has no "$", so the split
// can't cut into a salt or digest.
std::optional<ParsedHash> parseHash(std::string_view hash) {
  std::vector<std::string> parts;
  std::stringstream in{std::string(hash)};
  for (std::string part; std::getline(in, part, '$');) parts.push_back(part);
  if (parts.size() != 4 || parts[0] != hashScheme) return std::nullopt;
  ParsedHash parsed;
  // stoi throws both for text that is no number and for one too large for an int; either makes the
  // hash invalid instead of ending the request or the load.
  try {
    parsed.Iterations = std::stoi(parts[1]);
  } catch (...) {
    return std::nullopt;
  }
  // Decoding returns something only on failure. The digest must be exactly 32 bytes because
  // VerifySecret compares that many without looking at the length again.
  if (parsed.Iterations <= 0 || service::DecodeBase64URL(parts[2], parsed.Salt) ||
      service::DecodeBase64URL(parts[3], parsed.Digest) || parsed.Digest.size() != static_cast<size_t>(digestSize)) {
    return std::nullopt;
  }
  return parsed;
}

// Gives 32 random bytes, not printable text, or an empty string when the random generator fails.
std::string randomSecret() {
  std::string bytes(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) return "";
  return bytes;
}

// A missing key gives an empty list, while a value that isn't a list of texts throws a YAML
// exception.
std::vector<std::string> textList(const YAML::Node& node) {
  return node ? node.as<std::vector<std::string>>() : std::vector<std::string>{};
}

// Level and number are required: without them the conversion throws, and LoadData turns that into
// its error text. The other keys are optional and keep their defaults.
CatalogUpdate readUpdate(const YAML::Node& node) {
  CatalogUpdate update;
  update.Level = node["level"].as<int64_t>();
  update.Number = node["number"].as<std::string>();
  if (node["channel"]) update.Channel = node["channel"].as<std::string>();
  if (node["platform-name"]) update.PlatformName = node["platform-name"].as<std::string>();
  if (node["platform-version"]) update.PlatformVersion = node["platform-version"].as<std::string>();
  if (node["archive"]) update.Archive = node["archive"].as<std::string>();
  update.ModifiedFiles = textList(node["modified-files"]);
  update.AddedFiles = textList(node["added-files"]);
  update.RemovedFiles = textList(node["removed-files"]);
  return update;
}

}  // namespace

// Draws a new salt on each call, so hashing one secret twice gives two different texts that both
// verify. An empty result means the salt or the derivation failed; parseHash rejects it, so it
// matches no secret.
std::string HashSecret(std::string_view secret, int iterations) {
  std::string salt(saltSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), saltSize) != 1) return "";
  std::string digest;
  if (derive(secret, salt, iterations, digest)) return "";
  return std::string(hashScheme) + "$" + std::to_string(iterations) + "$" + service::EncodeBase64URL(salt) + "$" +
         service::EncodeBase64URL(digest);
}

// Derives again with the salt and iterations stored in the hash, so older hashes stay valid when
// the default cost changes. A malformed hash counts as a mismatch.
bool VerifySecret(std::string_view secret, std::string_view hash) {
  const std::optional<ParsedHash> parsed = parseHash(hash);
  std::string actual;
  if (!parsed || derive(secret, parsed->Salt, parsed->Iterations, actual)) return false;
  // Takes the same time wherever the first differing byte is, unlike memcmp.
  return CRYPTO_memcmp(actual.data(), parsed->Digest.data(), digestSize) == 0;
}

int HashIterations(std::string_view hash) {
  const std::optional<ParsedHash> parsed = parseHash(hash);
  return parsed ? parsed->Iterations : 0;
}

// Hashes that don't parse count as 0 iterations. With users at 100000 and 250000 the result uses
// 250000; with no usable hash it falls back to the default.
std::string DecoyHash(const std::vector<User>& users) {
  int iterations = 0;
  for (const auto& u : users) iterations = std::max(iterations, HashIterations(u.PasswordHash));
  return HashSecret(randomSecret(), iterations > 0 ? iterations : DefaultHashIterations);
}

// Platform version 4.9.0 and number 0012 give "KAVO-BASALT-UPDATE-4.9.0-0012.zip".
std::string UpdateArchiveName(const CatalogUpdate& update) {
  return "KAVO-BASALT-UPDATE-" + update.PlatformVersion + "-" + update.Number + ".zip";
}

// An empty name stays empty, so "no file set" doesn't turn into the path of the folder itself.
std::string DataPath(const ServiceData& data, const std::string& name) {
  if (name.empty() || name.front() == '/') return name;
  return data.Folder + "/" + name;
}

std::optional<unsigned> ExposedDataFileMode(const std::string& folder) {
  struct stat st {};
  if (::stat((folder + "/" + DataFileName).c_str(), &st) != 0) return std::nullopt;
  const unsigned mode = st.st_mode & 07777;
  // The mask 066 covers read and write for group and others: 0640 leaves 040 and is reported,
  // while 0600 and 0711 leave 0, since execute bits don't count.
  if ((mode & 066) == 0) return std::nullopt;
  return mode;
}

// Absent optional keys keep the defaults of ServiceData. After an error, out may hold the part
// read so far and shouldn't be used.
std::optional<std::string> LoadData(const std::string& folder, ServiceData& out) {
  const std::string path = folder + "/" + DataFileName;
  // Resetting first keeps users or products of an earlier load from mixing with the new ones.
  out = ServiceData{};
  out.Folder = folder;
  try {
    const YAML::Node root = YAML::LoadFile(path);
    if (!root.IsMap()) return path + ": not a mapping";
    if (root["client-key-hash"]) out.ClientKeyHash = root["client-key-hash"].as<std::string>();
    if (root["access-token-lifetime"]) out.AccessTokenLifetime = root["access-token-lifetime"].as<int64_t>();
    if (root["refresh-token-lifetime"]) out.RefreshTokenLifetime = root["refresh-token-lifetime"].as<int64_t>();
    if (root["channels"]) out.Channels = root["channels"].as<std::vector<std::string>>();
    if (root["default-channel"]) out.DefaultChannel = root["default-channel"].as<std::string>();
    if (root["tool-compatible-versions"]) {
      out.CompatibleToolVersions = root["tool-compatible-versions"].as<std::vector<std::string>>();
    }
    if (root["tool-archive"]) out.ToolArchive = root["tool-archive"].as<std::string>();
    if (root["tool-download-link"]) out.ToolDownloadLink = root["tool-download-link"].as<std::string>();
    if (const YAML::Node products = root["products"]) {
      for (const auto& node : products) {
        CatalogProduct product;
        product.Name = node["name"].as<std::string>();
        // A bare "version:" is null in YAML and is treated like a missing one, leaving the version
        // empty.
        if (node["version"] && !node["version"].IsNull()) product.Version = node["version"].as<std::string>();
        if (node["kernel-version"]) product.KernelVersion = node["kernel-version"].as<std::string>();
        if (node["supported"]) product.Supported = node["supported"].as<bool>();
        if (node["distribution"]) product.Distribution = node["distribution"].as<std::string>();
        if (node["check-message"]) product.CheckMessage = node["check-message"].as<std::string>();
        if (node["security-message"]) product.SecurityMessage = node["security-message"].as<std::string>();
        if (const YAML::Node updates = node["updates"]) {
          for (const auto& u : updates) product.Updates.push_back(readUpdate(u));
        }
        out.Products.push_back(std::move(product));
      }
    }
    if (const YAML::Node users = root["users"]) {
      for (const auto& node : users) {
        out.Users.push_back(User{node["email"].as<std::string>(), node["password-hash"].as<std::string>()});
      }
    }
  } catch (const YAML::Exception& e) {
    // One handler covers an unreadable file, bad syntax, missing required keys and values of the
    // wrong type.
    return path + ": " + e.what();
  }
  // The client key hash is the one top-level setting without a usable default.
  if (out.ClientKeyHash.empty()) return path + ": no client-key-hash";
  return std::nullopt;
}

// Rewrites the whole file from the structure, so comments and unknown keys of an existing file are
// lost. The folder decides the path and isn't written itself.
std::optional<std::string> WriteData(const ServiceData& data) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "client-key-hash" << YAML::Value << data.ClientKeyHash;
  e << YAML::Key << "access-token-lifetime" << YAML::Value << data.AccessTokenLifetime;
  e << YAML::Key << "refresh-token-lifetime" << YAML::Value << data.RefreshTokenLifetime;
  e << YAML::Key << "users" << YAML::Value << YAML::BeginSeq;
  for (const auto& u : data.Users) {
    e << YAML::BeginMap << YAML::Key << "email" << YAML::Value << u.Email << YAML::Key << "password-hash" << YAML::Value
      << u.PasswordHash << YAML::EndMap;
  }
  e << YAML::EndSeq;
  // Writes into whichever mapping is open at the time, which lets it serve both the top level and
  // each update.
  auto texts = [&](const char* key, const std::vector<std::string>& values) {
    e << YAML::Key << key << YAML::Value << YAML::BeginSeq;
    for (const auto& v : values) e << YAML::DoubleQuoted << v;
    e << YAML::EndSeq;
  };
  texts("channels", data.Channels);
  e << YAML::Key << "default-channel" << YAML::Value << YAML::DoubleQuoted << data.DefaultChannel;
  texts("tool-compatible-versions", data.CompatibleToolVersions);
  e << YAML::Key << "tool-archive" << YAML::Value << YAML::DoubleQuoted << data.ToolArchive;
  e << YAML::Key << "tool-download-link" << YAML::Value << YAML::DoubleQuoted << data.ToolDownloadLink;
  e << YAML::Key << "products" << YAML::Value << YAML::BeginSeq;
  for (const auto& p : data.Products) {
    e << YAML::BeginMap;
    e << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << p.Name;
    // Quoting keeps an empty or number-like text a string, so an empty version reads back as
    // empty, not as null.
    e << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << p.Version;
    e << YAML::Key << "kernel-version" << YAML::Value << YAML::DoubleQuoted << p.KernelVersion;
    e << YAML::Key << "supported" << YAML::Value << p.Supported;
    e << YAML::Key << "distribution" << YAML::Value << YAML::DoubleQuoted << p.Distribution;
    e << YAML::Key << "check-message" << YAML::Value << YAML::DoubleQuoted << p.CheckMessage;
    e << YAML::Key << "security-message" << YAML::Value << YAML::DoubleQuoted << p.SecurityMessage;
    e << YAML::Key << "updates" << YAML::Value << YAML::BeginSeq;
    for (const auto& u : p.Updates) {
      e << YAML::BeginMap;
      e << YAML::Key << "level" << YAML::Value << u.Level;
      e << YAML::Key << "number" << YAML::Value << YAML::DoubleQuoted << u.Number;
      e << YAML::Key << "channel" << YAML::Value << YAML::DoubleQuoted << u.Channel;
      e << YAML::Key << "platform-name" << YAML::Value << YAML::DoubleQuoted << u.PlatformName;
      e << YAML::Key << "platform-version" << YAML::Value << YAML::DoubleQuoted << u.PlatformVersion;
      e << YAML::Key << "archive" << YAML::Value << YAML::DoubleQuoted << u.Archive;
      texts("modified-files", u.ModifiedFiles);
      texts("added-files", u.AddedFiles);
      texts("removed-files", u.RemovedFiles);
      e << YAML::EndMap;
    }
    e << YAML::EndSeq;
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
  e << YAML::EndMap;
  const std::string path = data.Folder + "/" + DataFileName;
  std::ofstream out(path, std::ios::trunc);
  if (!out) return "cannot write " + path;
  out << e.c_str() << "\n";
  // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the stream
  // state tested below.
  out.close();
  ::chmod(path.c_str(), 0600);
  if (!out) return "cannot write " + path;
  return std::nullopt;
}

}  // namespace updatesvc
