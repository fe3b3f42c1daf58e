/*
 * Sets up an update service with one account in a temporary folder, and produces the configuration
 * that makes the tool use it. The constructor writes the service's data first and then starts the
 * service on the same folder. The record for a product is built from the running service's URL and
 * client key, and can be stored as its config.yaml. Two free functions get tokens from the
 * service's state directly and fetch a path over HTTP.
 */
#include "support/service.h"

#include <stdexcept>

#include "auth.h"
#include "config/config.h"
#include "data.h"

namespace support {

namespace {
// Low on purpose: hashing cost is not what these tests are about.
constexpr int testIterations = 1000;
}  // namespace

LocalService::LocalService(const Options& options) {
  // What the tool sends after "Basic ": a client id and secret in Base64.
  clientKey = "dXBkYXRlLXRvb2w6" + updatesvc::RandomToken();
  updatesvc::ServiceData data;
  data.Folder = dir.Path();
  // The data holds a hash of the key; the plain key stays in this object for ClientKey and Record.
  data.ClientKeyHash = updatesvc::HashSecret(clientKey, testIterations);
  data.RefreshTokenLifetime = options.RefreshTokenLifetime;
  data.Users.push_back({Email, updatesvc::HashSecret(Password, testIterations)});
  data.Channels = {DefaultChannel, "beta"};
  data.DefaultChannel = DefaultChannel;
  data.CompatibleToolVersions = {"1.0.0"};
  data.Products = options.Products;
  // The service is given the folder and not this struct, so the data must be on disk before Start.
  if (auto err = updatesvc::WriteData(data)) throw std::runtime_error(*err);

  updatesvc::Options serviceOptions;
  serviceOptions.DataFolder = dir.Path();
  serviceOptions.CertFile = options.CertFile;
  serviceOptions.KeyFile = options.KeyFile;
  serviceOptions.RecordRequests = options.RecordRequests;
  serviceOptions.KeepAliveSeconds = options.KeepAliveSeconds;
  // The callback uses this object's mutex and string, so both must outlive the running service.
  // Lines are appended as they come, with no separator added.
  serviceOptions.Log = [this](const std::string& line) {
    std::lock_guard lock(logMutex);
    log += line;
  };
  service = std::make_unique<updatesvc::UpdateService>(serviceOptions);
  if (auto err = service->Start()) throw std::runtime_error(*err);
}

// Members are destroyed in reverse order of declaration, so the log and its mutex go before the
// service. Stopping here ends the service while its log callback still has both.
LocalService::~LocalService() { service->Stop(); }

std::string LocalService::Log() const {
  // The copy is made under the lock, so the caller's text does not change while the service logs
  // on.
  std::lock_guard lock(logMutex);
  return log;
}

void LocalService::PointAt(const TestProduct& product, const std::string& username, const std::string& refreshToken,
                           const std::string& accessToken, const std::string& url) const {
  WriteFile(product.ConfigPath(), config::ToYaml(Record(product, username, refreshToken, accessToken, url)), 0600);
}

config::InPlaceConfig LocalService::Record(const TestProduct& product, const std::string& username,
                                           const std::string& refreshToken, const std::string& accessToken,
                                           const std::string& url) const {
  config::InPlaceConfig record;
  record.Username = username;
  record.ActiveProdFolder = product.Root();
  record.InPlaceHome = product.InPlaceHome();
  // Any well-formed UUID will do, but one must be there: loading refuses a record without it.
  record.UUID = "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
  config::UpdateRepository repo;
  repo.Enabled = true;
  repo.Name = config::DefaultRepositoryName;
  repo.URL = url.empty() ? URL() : url;
  // Derived from whichever URL was chosen, so a test that passes its own `url` redirects the token
  // requests too.
  repo.TokenURL = repo.URL + "/token";
  repo.AppKey = clientKey;
  repo.RefreshToken = refreshToken;
  repo.AccessToken = accessToken;
  record.Repositories[config::DefaultRepositoryKey] = repo;
  return record;
}

Tokens IssueTokens(LocalService& service, const std::string& email) {
  // Goes straight to the service's state, so no password or login request is involved.
  auto grant = service.service->State().Tokens.Issue(email);
  return Tokens{grant.AccessToken, grant.RefreshToken};
}

httplib::Result GetWithBearer(const LocalService& service, const std::string& path, const std::string& bearer) {
  // A plain HTTP client, so this suits a service started without a certificate.
  httplib::Client client("127.0.0.1", service.service->Port());
  httplib::Headers headers;
  // An empty bearer sends no Authorization header at all, which differs from sending one with an
  // empty value.
  if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
  return client.Get(path.c_str(), headers);
}

}  // namespace support
