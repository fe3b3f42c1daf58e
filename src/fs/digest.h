// Digests through OpenSSL's EVP interface: MD5, which the update service
// names for every download, and SHA-256, for the manifests that let a
// backup be checked before it is put back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"

namespace fs {

enum class DigestAlgorithm { MD5, SHA256 };

// A digest taken piece by piece, as the bytes of a download or a copy go by.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(std::string_view data);
  // Lower-case hexadecimal digits (32 for MD5, 64 for SHA-256); ends the
  // digest.
  std::string Hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Whether two digests name the same bytes: hexadecimal in any letter case.
bool SameDigest(std::string_view actual, std::string_view expected);

// The MD5 digest of the file as 32 lower-case hexadecimal digits into
// `hex`, or why it cannot be taken.
[[nodiscard]] console::MaybeError CalculateMD5(const std::string& path, std::string& hex);
// The file's digest by the given algorithm, as CalculateMD5 takes it.
[[nodiscard]] console::MaybeError CalculateDigest(const std::string& path, DigestAlgorithm algorithm, std::string& hex);
// The same reading through the caller's buffer (not empty), for a thread
// that takes the digests of many files.
[[nodiscard]] console::MaybeError CalculateDigest(const std::string& path, DigestAlgorithm algorithm,
                                                  std::vector<char>& buffer, std::string& hex);
// The same digest as the result; a file that cannot be read ends the
// process.
std::string CalculateMD5OrExit(const std::string& path);

// Compares the file's digest with an expected one, in any letter case.
bool IsMD5EqualOrExit(const std::string& path, const std::string& expected);

// Ends the process with the message of a file whose digest cannot be taken.
[[noreturn]] void DigestFailedAndExit(const std::string& path, const console::Error& err);

}  // namespace fs
