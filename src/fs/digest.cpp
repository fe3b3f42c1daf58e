/*
 * Computes MD5 and SHA-256 digests as lower-case hexadecimal text, either piece by piece or over a
 * whole file. A Digest starts its OpenSSL context on construction, takes bytes through Update and
 * is finished once by Hex. CalculateDigest drives that sequence over a file read in blocks, and
 * the remaining functions pick MD5, turn a failure into an exit, or compare the result with an
 * expected text.
 */
#include "fs/digest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "console/exits.h"
#include "fs/fd.h"

namespace fs {

namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

constexpr char hexDigits[] = "0123456789abcdef";

const EVP_MD* evpOf(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5:
      return EVP_md5();
    case DigestAlgorithm::SHA256:
      return EVP_sha256();
  }
  return nullptr;
}

}  // namespace

struct Digest::Context {
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx{EVP_MD_CTX_new()};
};

Digest::Digest(DigestAlgorithm algorithm) : context_(std::make_unique<Context>()) {
  // Every OpenSSL build the tool links has both; without them nothing could
  // be checked at all.
  const EVP_MD* md = evpOf(algorithm);
  // The checks run left to right, so EVP_DigestInit_ex is reached only with a context and an
  // algorithm that are not null.
  if (!context_->ctx || md == nullptr || EVP_DigestInit_ex(context_->ctx.get(), md, nullptr) != 1) std::abort();
}

// Defaulted here because Context is complete only in this file; the unique_ptr in the header could
// not delete it there.
Digest::~Digest() = default;

void Digest::Update(std::string_view data) { EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()); }

std::string Digest::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx.get(), digest, &length);
  std::string hex;
  hex.reserve(size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3c gives 3 and then 12, so "3c".
    hex += hexDigits[digest[i] >> 4];
    hex += hexDigits[digest[i] & 0xf];
  }
  return hex;
}

bool SameDigest(std::string_view actual, std::string_view expected) {
  // Equal sizes must be established first, since std::equal reads as many characters of `expected`
  // as `actual` has.
  return actual.size() == expected.size() &&
         std::equal(actual.begin(), actual.end(), expected.begin(), [](char a, char b) {
           // The casts matter because std::tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

void DigestFailedAndExit(const std::string& path, const console::Error& err) {
  console::HandleErrorAndExit(fmt::format("unable to calculate the MD5 of the specified file '{}'", path), err);
}

console::MaybeError CalculateMD5(const std::string& path, std::string& hex) {
  return CalculateDigest(path, DigestAlgorithm::MD5, hex);
}

console::MaybeError CalculateDigest(const std::string& path, DigestAlgorithm algorithm, std::string& hex) {
  // Allocates 1 MiB for this one call; the overload below lets a caller keep one buffer across
  // files.
  std::vector<char> buffer(size_t{1} << 20);
  return CalculateDigest(path, algorithm, buffer, hex);
}

console::MaybeError CalculateDigest(const std::string& path, DigestAlgorithm algorithm, std::vector<char>& buffer,
                                    std::string& hex) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return console::SystemError("open", path, errno);

  Digest digest(algorithm);
  for (;;) {
    // An empty buffer would make read return 0, which the loop takes for the end of the file.
    ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return console::SystemError("read", path, errno);
    }
    if (n == 0) break;
    digest.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  // Assigned only after the whole file was read, so a failure leaves the caller's `hex` as it was.
  hex = digest.Hex();
  return std::nullopt;
}

std::string CalculateMD5OrExit(const std::string& path) {
  std::string hex;
  if (const console::MaybeError err = CalculateMD5(path, hex)) DigestFailedAndExit(path, *err);
  return hex;
}

bool IsMD5EqualOrExit(const std::string& path, const std::string& expected) {
  return SameDigest(CalculateMD5OrExit(path), expected);
}

}  // namespace fs
