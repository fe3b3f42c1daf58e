/*
 * Reads a header value in one pass from left to right and gives its parameters as a map, or an
 * empty map as soon as the grammar is broken. ParseContentDisposition drives a Parser, whose
 * position only moves forward, and hands the raw text of extended values to decodeExtValue. Plain
 * and extended values are gathered apart and merged at the end, so their order in the header does
 * not matter. The character tests compare ASCII ranges and do not depend on the locale.
 */
#include "service/content_disposition.h"

#include <cstdint>
#include <optional>
#include <set>

namespace service {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isAttrChar(unsigned char c) {
  // RFC 8187 attr-char: a token character but "*", "'" and "%".
  return isTokenChar(c) && c != '*' && c != '\'' && c != '%';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool validUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    uint32_t code = 0;
    // The lead byte tells how many bytes follow and holds the top bits of the code. C0 and C1
    // could only start overlong forms, and F5 and above lie past U+10FFFF, so they fall to the
    // last branch.
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + more, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Example: E2 82 AC starts with 2, then gives 130 and 8364, which is U+20AC.
      code = (code << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

// A cursor over text it does not own: the characters must outlive the parser and the views it
// returns. Peek and Skip check nothing, so callers test AtEnd first.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return text_[pos_]; }
  void Skip() { ++pos_; }

  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t')) ++pos_;
  }

  std::string_view Token() {
    const size_t start = pos_;
    while (!AtEnd() && isTokenChar(static_cast<unsigned char>(Peek()))) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // After the opening quote; the text without its quoting.
  std::optional<std::string> QuotedRest() {
    std::string out;
    while (!AtEnd()) {
      const auto c = static_cast<unsigned char>(Peek());
      ++pos_;
      if (c == '"') return out;
      if (c == '\\') {
        if (AtEnd()) return std::nullopt;
        const auto escaped = static_cast<unsigned char>(Peek());
        if ((escaped < 0x20 && escaped != '\t') || escaped == 0x7F) return std::nullopt;
        out += static_cast<char>(escaped);
        ++pos_;
        continue;
      }
      if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
      out += static_cast<char>(c);
    }
    return std::nullopt;
  }

  // charset "'" [ language ] "'" value-chars; the raw text, decoded later.
  std::string_view ExtValue() {
    const size_t start = pos_;
    while (!AtEnd() && Peek() != ';' && Peek() != ' ' && Peek() != '\t') ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The value of an extended parameter in UTF-8; none when its character set
// is not one a recipient must know or its bytes do not decode. A malformed
// value (no two quotes, a bad escape) is a grammar error, reported in
// `malformed`.
std::optional<std::string> decodeExtValue(std::string_view raw, bool& malformed) {
  const size_t q1 = raw.find('\'');
  const size_t q2 = q1 == std::string_view::npos ? q1 : raw.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) {
    malformed = true;
    return std::nullopt;
  }
  const std::string charset = lower(raw.substr(0, q1));
  std::string bytes;
  // Escapes are checked before the character set is looked at, so a malformed value is reported
  // even when its set is unknown.
  for (size_t i = q2 + 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%') {
      // Both digits must exist: with "%e" at the end, i + 2 is past the last index, so hi becomes
      // -1 and lo follows.
      const int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
      const int lo = hi >= 0 ? hexValue(raw[i + 2]) : -1;
      if (lo < 0) {
        malformed = true;
        return std::nullopt;
      }
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (isAttrChar(static_cast<unsigned char>(c))) {
      bytes += c;
    } else {
      malformed = true;
      return std::nullopt;
    }
  }
  if (charset == "utf-8") return validUTF8(bytes) ? std::optional(bytes) : std::nullopt;
  if (charset == "iso-8859-1") {
    std::string out;
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
      } else {
        // Byte E9 becomes C3 A9: its top two bits go into the first byte, the low six into the
        // second.
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> ParseContentDisposition(std::string_view value) {
  Parser p(value);
  p.SkipBlanks();
  if (p.Token().empty()) return {};
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> extended;
  std::set<std::string> seen;
  for (;;) {
    p.SkipBlanks();
    if (p.AtEnd()) break;
    // After a value only blanks, ";" or the end may follow, so "attachment; filename=a b" gives
    // nothing.
    if (p.Peek() != ';') return {};
    p.Skip();
    p.SkipBlanks();
    if (p.AtEnd()) break;  // a trailing ";" is common and harmless
    const std::string name = lower(p.Token());
    if (name.empty()) return {};
    // Names are compared with their "*", so "filename" and "filename*" may stand side by side, but
    // neither may come twice.
    if (!seen.insert(name).second) return {};
    p.SkipBlanks();
    if (p.AtEnd() || p.Peek() != '=') return {};
    p.Skip();
    p.SkipBlanks();
    if (name.size() > 1 && name.back() == '*') {
      bool malformed = false;
      const std::optional<std::string> decoded = decodeExtValue(p.ExtValue(), malformed);
      if (malformed) return {};
      // Nothing is stored for an extended value that did not decode, so a plain one of the same
      // name remains as the fallback.
      if (decoded) extended[name.substr(0, name.size() - 1)] = *decoded;
      continue;
    }
    if (p.AtEnd()) return {};
    if (p.Peek() == '"') {
      p.Skip();
      std::optional<std::string> text = p.QuotedRest();
      if (!text) return {};
      plain[name] = std::move(*text);
    } else {
      const std::string_view token = p.Token();
      if (token.empty()) return {};
      plain[name] = std::string(token);
    }
  }
  for (auto& [name, text] : extended) plain[name] = std::move(text);
  return plain;
}

}  // namespace service
