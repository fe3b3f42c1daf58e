/*
 * Signs messages with an Ed25519 private key, checks signatures against a public key and derives
 * key ids. Each entry point loads its key through readKey, which refuses other key types, so the
 * later steps can count on Ed25519's sizes. Signing and PublicKeyId both take the id from idOf, so
 * the two halves of a pair give the same id. Signatures travel as hexadecimal text, written by
 * hexOf and read back by bytesOf.
 */
#include "fs/signature.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "fs/digest.h"

namespace fs {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

constexpr size_t signatureSize = 64;
constexpr char hexDigits[] = "0123456789abcdef";

// Takes the oldest entry off OpenSSL's error queue; an empty queue yields 0 and the fixed text.
std::string openSSLError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "not a key OpenSSL reads";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// The key of the PEM file, private or public, when it is an Ed25519 one.
console::MaybeError readKey(const std::string& path, bool privateKey, Key& key) {
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "re"));
  if (!file) return console::SystemError("open", path, errno);
  // Drops entries left by earlier calls, which openSSLError would otherwise report as the reason
  // for this failure.
  ERR_clear_error();
  key.reset(privateKey ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr)
                       : PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
  if (!key)
    return console::Error{
        fmt::format("'{}' holds no {} key: {}", path, privateKey ? "private" : "public", openSSLError())};
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return console::Error{fmt::format("'{}' holds no Ed25519 key", path)};
  return std::nullopt;
}

console::MaybeError idOf(EVP_PKEY* key, std::string& keyId) {
  std::array<unsigned char, 32> raw{};
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
    return console::Error{"the key's public half cannot be read"};
  }
  Digest digest(DigestAlgorithm::SHA256);
  digest.Update(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  keyId = digest.Hex();
  return std::nullopt;
}

std::string hexOf(const unsigned char* bytes, size_t size) {
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += hexDigits[bytes[i] >> 4];
    hex += hexDigits[bytes[i] & 0x0f];
  }
  return hex;
}

// Takes lower-case digits only, as hexOf writes them: "7f" becomes 7 * 16 + 15 = 127. Empty text
// succeeds with no bytes, so the caller must check the size; after a false return, `bytes` may
// hold the part already read.
bool bytesOf(const std::string& hex, std::vector<unsigned char>& bytes) {
  if (hex.size() % 2 != 0) return false;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]);
    const int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return true;
}

}  // namespace

// The id is set before the signing starts, so a failure there still leaves `keyId` changed, while
// `signatureHex` is written only on success.
console::MaybeError SignEd25519(const std::string& privateKeyPem, std::string_view message, std::string& signatureHex,
                                std::string& keyId) {
  Key key;
  if (auto err = readKey(privateKeyPem, true, key)) return err;
  if (auto err = idOf(key.get(), keyId)) return err;
  const std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, signatureSize> signature{};
  size_t length = signature.size();
  // No digest is named because Ed25519 does its own hashing; OpenSSL takes the message for it in a
  // single call, not in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != signature.size()) {
    return console::Error{"the manifest cannot be signed: " + openSSLError()};
  }
  signatureHex = hexOf(signature.data(), signature.size());
  return std::nullopt;
}

console::MaybeError PublicKeyId(const std::string& publicKeyPem, std::string& keyId) {
  Key key;
  if (auto err = readKey(publicKeyPem, false, key)) return err;
  return idOf(key.get(), keyId);
}

console::MaybeError VerifyEd25519(const std::string& publicKeyPem, std::string_view message,
                                  const std::string& signatureHex, bool& valid) {
  // Set first, so that every early return leaves the signature not valid.
  valid = false;
  Key key;
  if (auto err = readKey(publicKeyPem, false, key)) return err;
  std::vector<unsigned char> signature;
  // Text that is not 128 lower-case hexadecimal digits (64 bytes) is a signature that does not
  // match, not an error.
  if (!bytesOf(signatureHex, signature) || signature.size() != signatureSize) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return console::Error{"the signature cannot be checked: " + openSSLError()};
  }
  // Only 1 means a match; 0 and negative results both count as not valid.
  valid = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A mismatch may leave entries in the queue, which a later OpenSSL call in this thread could
  // take for its own.
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace fs
