// The service's data folder: its users, the client key it accepts, the
// lifetimes of the tokens it issues and the catalog of products it serves,
// read from <folder>/service.yaml. Secrets are stored only as salted hashes,
// never as such.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updatesvc {

struct User {
  std::string Email;
  std::string PasswordHash;
};

// An update published for a product: its level, its four-character number,
// the channel it is published on, the platform it is built for, its archive
// and the files it changes, as paths relative to the product.
struct CatalogUpdate {
  int64_t Level = 0;
  std::string Number{};
  std::string Channel{};
  std::string PlatformName{};
  std::string PlatformVersion{};
  // The update archive zip, relative to the data folder unless absolute.
  std::string Archive{};
  std::vector<std::string> ModifiedFiles = {};
  std::vector<std::string> AddedFiles = {};
  std::vector<std::string> RemovedFiles = {};

  bool operator==(const CatalogUpdate&) const = default;
};

// "KAVO-BASALT-UPDATE-<platform version>-<number>.zip": the name an update's
// archive is served and stored under.
std::string UpdateArchiveName(const CatalogUpdate& update);

// A product of the catalog, as the product details request finds it by its
// name and version.
struct CatalogProduct {
  std::string Name{};
  std::string Version{};  // empty: a product known by its name alone
  std::string KernelVersion{};
  bool Supported = true;
  // The pristine distribution zip, relative to the data folder unless
  // absolute.
  std::string Distribution{};
  std::vector<CatalogUpdate> Updates = {};
  // The update check's texts: the message in place of "<n> update(s)
  // available." when not empty, and the security message sent along
  // whenever updates apply.
  std::string CheckMessage{};
  std::string SecurityMessage{};
};

struct ServiceData {
  std::string Folder;
  std::string ClientKeyHash;  // of the text the tool sends after "Basic "
  std::vector<User> Users;
  int64_t AccessTokenLifetime = 3600;                      // seconds
  int64_t RefreshTokenLifetime = int64_t{30} * 24 * 3600;  // seconds
  // The channels updates are published on, and the one proposed to a
  // product that has none yet (empty: none proposed).
  std::vector<std::string> Channels;
  std::string DefaultChannel;
  // Versions of the tool that may go on being used; any other is offered
  // the archive below.
  std::vector<std::string> CompatibleToolVersions;
  // The newer tool's zip archive, relative to the folder unless absolute;
  // empty: no newer tool to offer.
  std::string ToolArchive;
  // Where the tool is told to fetch it; empty: this service's own
  // download path.
  std::string ToolDownloadLink;
  std::vector<CatalogProduct> Products;
};

inline constexpr const char* DataFileName = "service.yaml";

// Reads <folder>/service.yaml; the error text on failure.
std::optional<std::string> LoadData(const std::string& folder, ServiceData& out);

// Writes a data file; used by tests and the demo to lay out a folder.
std::optional<std::string> WriteData(const ServiceData& data);

// A file named in the data file: relative names are below the data folder.
std::string DataPath(const ServiceData& data, const std::string& name);

// Where group or others may read or write <folder>/service.yaml, its
// permission bits; nothing otherwise, or when the file cannot be examined.
std::optional<unsigned> ExposedDataFileMode(const std::string& folder);

inline constexpr int DefaultHashIterations = 100000;

// "pbkdf2-sha256$<iterations>$<salt>$<digest>", salt and digest in base64url.
std::string HashSecret(std::string_view secret, int iterations = DefaultHashIterations);
// Constant time in the secret's content.
bool VerifySecret(std::string_view secret, std::string_view hash);
// The PBKDF2 iterations of a hash of that form; 0 for anything else.
int HashIterations(std::string_view hash);
// A hash of a random secret nobody knows, as costly to check as the dearest
// of the users' password hashes (the default cost when there is none).
std::string DecoyHash(const std::vector<User>& users);

}  // namespace updatesvc
