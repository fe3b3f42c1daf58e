// SHA-256 digests (OpenSSL EVP), for the manifests that let a backup be
// checked before it is put back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace fs {

// A digest taken piece by piece, as the bytes of a copy go by.
class SHA256Digest {
 public:
  SHA256Digest();
  ~SHA256Digest();
  SHA256Digest(const SHA256Digest&) = delete;
  SHA256Digest& operator=(const SHA256Digest&) = delete;
  void Update(std::string_view data);
  // 64 lower-case hexadecimal digits; ends the digest.
  std::string Hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace fs
