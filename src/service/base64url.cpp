/*
 * Turns bytes into unpadded base64url text and back, both ways shifting bits through acc while
 * bits counts how many of its low bits are still to be used.
 */
#include "service/base64url.h"

#include <fmt/format.h>

namespace service {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

console::MaybeError DecodeBase64URL(std::string_view text, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = valueOf(text[i]);
    if (v < 0) {
      out.clear();
      return console::Error{fmt::format("illegal base64url data at input byte {}", i)};
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Example: "QQ" gives 16 and 16, so acc is 1040 with 12 bits; 1040 >> 4 is 65, "A", and the 4
    // left-over bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // One character alone cannot carry a byte.
  if (text.size() % 4 == 1) {
    out.clear();
    return console::Error{fmt::format("illegal base64url data at input byte {}", text.size() - 1)};
  }
  return std::nullopt;
}

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3f];
    }
  }
  // The 2 or 4 bits left over are filled up with zeros on the right: for "A" (65) the low bits 01
  // become 010000, which is 16, "Q".
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

}  // namespace service
