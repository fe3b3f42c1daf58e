#include "service/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace service {

namespace {

// The PEM bundles, in the order their distributions are most often met:
// Debian and Ubuntu; RHEL and its rebuilds (the old name, then the extracted
// one); SUSE; Alpine.
constexpr const char* bundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
// Folders of single certificates under their hash names: Debian's and SUSE's.
constexpr const char* hashedFolders[] = {
    "/etc/ssl/certs",
    "/var/lib/ca-certificates/openssl",
};

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// "5ad8a5d6.0": eight hexadecimal digits, a dot and a number, as OpenSSL
// looks certificates up in a folder.
bool hashName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != 8 || dot + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (i < dot ? std::isxdigit(c) == 0 : i > dot && std::isdigit(c) == 0) return false;
  }
  return true;
}

// A folder counts only with a certificate in it: a minimal host has an empty
// /etc/ssl/certs.
bool hashedFolder(const std::string& path) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (hashName(entry->d_name)) return true;
  }
  return false;
}

}  // namespace

std::optional<TrustStore> FindTrustStore(const char* file, const char* folder, const std::string& root) {
  const bool fileSet = file != nullptr && *file != '\0';
  const bool folderSet = folder != nullptr && *folder != '\0';
  if (fileSet || folderSet) return TrustStore{fileSet ? file : "", folderSet ? folder : ""};
  for (const char* candidate : bundleFiles) {
    if (nonEmptyFile(root + candidate)) return TrustStore{root + candidate, ""};
  }
  for (const char* candidate : hashedFolders) {
    if (hashedFolder(root + candidate)) return TrustStore{"", root + candidate};
  }
  return std::nullopt;
}

const std::optional<TrustStore>& HostTrustStore() {
  // Looked up once per process: the host's store does not move during a run.
  static const std::optional<TrustStore> store =
      FindTrustStore(std::getenv(TrustFileVariable), std::getenv(TrustFolderVariable), "");
  return store;
}

}  // namespace service
