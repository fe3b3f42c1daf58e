// The local update service running inside the test process on a free port,
// with one user and a client key of its own, and a product that points at it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "server.h"
#include "support/product.h"
#include "support/temp_dir.h"

namespace support {

class LocalService {
 public:
  struct Options {
    // Initialised, so that designated initialisers may leave them out.
    std::string CertFile = "";  // with KeyFile: HTTPS
    std::string KeyFile = "";
    int64_t RefreshTokenLifetime = 3600;
    // Keep the requests, secrets masked, for service->Requests().
    bool RecordRequests = false;
    // A test that makes requests through the tool's own code in this
    // process keeps its connections open: stopping waits this long for
    // them (0: the library's 5 seconds).
    int KeepAliveSeconds = 0;
    // The catalog; distributions are relative to dir unless absolute.
    std::vector<updatesvc::CatalogProduct> Products = {};
  };
  LocalService() : LocalService(Options{}) {}
  explicit LocalService(const Options& options);
  ~LocalService();

  // The one account and the client key the tool must send.
  inline static const std::string Email = "admin@example.com";
  inline static const std::string Password = "correct horse&battery";
  // Proposed to new products; the tool's own version "1.0.0" is current.
  inline static const std::string DefaultChannel = "stable";

  std::string URL() const { return service->BaseURL(); }
  const std::string& ClientKey() const { return clientKey; }
  // Everything the service logged so far.
  std::string Log() const;

  // The record PointAt writes, for tests that add to it.
  config::InPlaceConfig Record(const TestProduct& product, const std::string& username = "",
                               const std::string& refreshToken = "", const std::string& accessToken = "",
                               const std::string& url = "") const;

  // Writes the product's config.yaml with the repository at this service
  // (or at `url` when given), and the stored login given.
  void PointAt(const TestProduct& product, const std::string& username = "", const std::string& refreshToken = "",
               const std::string& accessToken = "", const std::string& url = "") const;

  TempDir dir;
  std::unique_ptr<updatesvc::UpdateService> service;

 private:
  std::string clientKey;
  mutable std::mutex logMutex;
  std::string log;
};

// A grant straight from the service, for a stored login.
struct Tokens {
  std::string Access;
  std::string Refresh;
};
Tokens IssueTokens(LocalService& service, const std::string& email);

// A GET of the service's path, with the bearer value when it is not empty.
httplib::Result GetWithBearer(const LocalService& service, const std::string& path, const std::string& bearer);

}  // namespace support
