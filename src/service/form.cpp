/*
 * Escapes text byte by byte for form bodies and URL path segments, with one shared set of
 * characters that stay as they are and one way of writing the escapes.
 */
#include "service/form.h"

namespace service {

namespace {

void percentEscape(unsigned char b, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[b >> 4];
  out += hex[b & 0x0f];
}

bool unreserved(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
         b == '.' || b == '~';
}

}  // namespace

std::string FormEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (unreserved(b)) {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      percentEscape(b, out);
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view text) {
  // "+" may stay here since a blank becomes "%20"; in FormEscape "+" means a blank, so a real one
  // becomes "%2B".
  static constexpr std::string_view allowed = "!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (unreserved(b) || allowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      percentEscape(b, out);
    }
  }
  return out;
}

std::string EncodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [key, values] : fields) {  // std::map keeps the keys sorted
    for (const auto& value : values) {
      // Each pair holds at least "=", so out is empty only before the first one. Key "a" with
      // values "1" and "x y" and key "b" with "2" give a=1&a=x+y&b=2; a key without values writes
      // nothing.
      if (!out.empty()) out += '&';
      out += FormEscape(key);
      out += '=';
      out += FormEscape(value);
    }
  }
  return out;
}

}  // namespace service
