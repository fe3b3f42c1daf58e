#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "console/error.h"

namespace fs {

// A digest taken piece by piece, as the bytes of a download go by.
class MD5Digest {
 public:
  MD5Digest();
  ~MD5Digest();
  MD5Digest(const MD5Digest&) = delete;
  MD5Digest& operator=(const MD5Digest&) = delete;
  void Update(std::string_view data);
  // 32 lower-case hexadecimal digits; ends the digest.
  std::string Hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Whether two digests name the same bytes: hexadecimal in any letter case.
bool SameDigest(std::string_view actual, std::string_view expected);

// The MD5 digest of the file as 32 lower-case hexadecimal digits. A file
// that cannot be opened or read ends the process.
std::string CalculateMD5(const std::string& path);

// The same digest into `hex`, or why it cannot be taken, for callers that
// must go on (the local update service).
console::MaybeError TryCalculateMD5(const std::string& path, std::string& hex);

// Compares the file's digest with an expected one, in any letter case.
bool IsMD5Equal(const std::string& path, const std::string& expected);

// Ends the process with the message of a file whose digest cannot be taken.
[[noreturn]] void DigestFailed(const std::string& path, const console::Error& err);

}  // namespace fs
