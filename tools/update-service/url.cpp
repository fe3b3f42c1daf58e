/*
 * Cuts a request path at its literal slashes before decoding each piece in a single pass, so
 * decoded characters never act as separators or start another escape.
 */
#include "url.h"

namespace updatesvc {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (plusIsBlank && text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> PathSegments(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::vector<std::string> segments;
  // An empty list means no leading slash; "/" gives one empty segment, and "/a/" gives "a" and an
  // empty one.
  if (target.empty() || target.front() != '/') return segments;
  target.remove_prefix(1);
  for (;;) {
    const size_t slash = target.find('/');
    segments.push_back(Unescape(target.substr(0, slash)));
    if (slash == std::string_view::npos) return segments;
    target.remove_prefix(slash + 1);
  }
}

}  // namespace updatesvc
