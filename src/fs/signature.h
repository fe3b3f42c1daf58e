// Ed25519 signatures through OpenSSL: made with a private key in a PEM
// file, checked with a public key in one. A key is named by its id: the
// SHA-256 of its 32 raw public bytes, in hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "console/error.h"

namespace fs {

// The message's signature (128 hexadecimal digits) by the private key in
// the PEM file, and the id of its public key.
[[nodiscard]] console::MaybeError SignEd25519(const std::string& privateKeyPem, std::string_view message,
                                              std::string& signatureHex, std::string& keyId);

// The id of the public key in the PEM file.
[[nodiscard]] console::MaybeError PublicKeyId(const std::string& publicKeyPem, std::string& keyId);

// Whether the signature is the public key's over the message; a key that
// cannot be read is a failure, a signature that does not match is not.
[[nodiscard]] console::MaybeError VerifyEd25519(const std::string& publicKeyPem, std::string_view message,
                                                const std::string& signatureHex, bool& valid);

}  // namespace fs
