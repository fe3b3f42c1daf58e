/*
 * Computes MD5 digests through OpenSSL's EVP interface and compares them as hexadecimal text. A
 * digest is set up by its constructor, fed through Update and ended by a single Hex call, after
 * which it takes no more data. The file functions build on this by reading a file piece by piece
 * into such a digest.
 */
#include "fs/md5.h"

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

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct MD5Digest::Context {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx{EVP_MD_CTX_new()};
};

MD5Digest::MD5Digest() : context_(std::make_unique<Context>()) {
  // MD5 is part of every OpenSSL build the tool links; without it nothing
  // could be checked at all.
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_md5(), nullptr) != 1) std::abort();
}

// Defined here because the unique_ptr needs the complete Context to delete it, and the header only
// declares that type.
MD5Digest::~MD5Digest() = default;

void MD5Digest::Update(std::string_view data) { EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()); }

std::string MD5Digest::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx.get(), digest, &length);
  std::string hex;
  hex.reserve(length * 2);
  // Two digits for each byte, with a leading zero where needed: 10 becomes "0a", so 16 bytes give
  // 32 digits.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool SameDigest(std::string_view actual, std::string_view expected) {
  // The lengths must be compared first, as std::equal would read past the end of a shorter
  // expected text.
  return actual.size() == expected.size() &&
         std::equal(actual.begin(), actual.end(), expected.begin(), [](char a, char b) {
           // tolower is undefined for negative values other than EOF, which a plain char may hold,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

void DigestFailed(const std::string& path, const console::Error& err) {
  console::HandleErrorAndExit(fmt::format("unable to calculate the MD5 of the specified file '{}'", path), err);
}

console::MaybeError TryCalculateMD5(const std::string& path, std::string& hex) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return console::SystemError("open", path, errno);

  MD5Digest digest;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return console::SystemError("read", path, errno);
    }
    if (n == 0) break;
    digest.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  // Set only once the whole file is read; on a failure the caller's string keeps its old value.
  hex = digest.Hex();
  return std::nullopt;
}

std::string CalculateMD5(const std::string& path) {
  std::string hex;
  if (const console::MaybeError err = TryCalculateMD5(path, hex)) DigestFailed(path, *err);
  return hex;
}

bool IsMD5Equal(const std::string& path, const std::string& expected) {
  return SameDigest(CalculateMD5(path), expected);
}

}  // namespace fs
