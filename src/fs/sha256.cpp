/*
 * Wraps one OpenSSL hash context: the constructor starts it, Update feeds it pieces of any size,
 * and Hex finishes it, so no Update may follow Hex.
 */
#include "fs/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace fs {

namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

constexpr char hexDigits[] = "0123456789abcdef";

}  // namespace

struct SHA256Digest::Context {
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx{EVP_MD_CTX_new()};
};

SHA256Digest::SHA256Digest() : context_(std::make_unique<Context>()) {
  // Every OpenSSL build the tool links has SHA-256; without it no backup
  // could be checked at all.
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

// Defined here because unique_ptr can only delete Context where its definition is known.
SHA256Digest::~SHA256Digest() = default;

void SHA256Digest::Update(std::string_view data) { EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()); }

std::string SHA256Digest::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx.get(), digest, &length);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xa7 gives 10, so 'a', then 7, so "a7".
    hex += hexDigits[digest[i] >> 4];
    hex += hexDigits[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace fs
