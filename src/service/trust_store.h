// Where the host keeps the certificate authorities that HTTPS answers are
// verified against. The tool runs on whatever distribution the product was
// installed on, and each keeps its store in a place of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service {

// A PEM file of authorities, a folder of them named by their hashes, or both.
struct TrustStore {
  std::string File;
  std::string Folder;
};

// The OpenSSL variables that name the store in place of the host's: an
// administrator behind a TLS-inspecting proxy sets them beside the proxy's.
inline constexpr const char* TrustFileVariable = "SSL_CERT_FILE";
inline constexpr const char* TrustFolderVariable = "SSL_CERT_DIR";

// The line that ends a run on a host without one.
inline constexpr std::string_view NoTrustStoreMsg =
    "found no store of trusted certificate authorities on this host, so no HTTPS answer can be verified. Set "
    "SSL_CERT_FILE to a PEM file of the authorities to trust (or SSL_CERT_DIR to a folder of them named by their "
    "hashes).";

// The store named by the variables' values (null when not set), taken as
// they stand; without them, the first of the distributions' places that holds
// one, below root (empty for the host's own root). Nothing when none does.
std::optional<TrustStore> FindTrustStore(const char* file, const char* folder, const std::string& root);

// FindTrustStore for this process's environment and host, looked up once.
const std::optional<TrustStore>& HostTrustStore();

}  // namespace service
