#include "config/yaml_text.h"

#include <fmt/format.h>

#include <string_view>

namespace config {

namespace {

[[noreturn]] void wrongType(const YAML::Node& node, const char* expected) {
  throw YAML::RepresentationException(node.Mark(), fmt::format("bad conversion: expected {}", expected));
}

bool absent(const YAML::Node& node) { return !node || node.IsNull(); }

}  // namespace

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Each matcher decides one form of plain scalar in a single pass: every part
// of these forms is a run of one character class followed by a character
// outside it, so the longest run is the only one that can lead to a match
// and nothing needs trying twice. (A backtracking regular-expression engine
// recurses once per character and overflows the stack on long text.)
struct Scan {
  std::string_view t;
  size_t i = 0;

  bool done() const { return i == t.size(); }
  bool at(char c) const { return i < t.size() && t[i] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i;
    return true;
  }
  template <class Class>
  size_t run(Class inClass) {
    const size_t from = i;
    while (i < t.size() && inClass(t[i])) ++i;
    return i - from;
  }
  void sign() {
    if (!eat('-')) eat('+');
  }
};

bool digitOrUnderscore(char c) { return isDigit(c) || c == '_'; }

// [-+]?(0|[1-9][0-9_]*)
bool decimalInteger(std::string_view t) {
  Scan s{t};
  s.sign();
  if (s.eat('0')) return s.done();
  if (s.done() || s.t[s.i] < '1' || s.t[s.i] > '9') return false;
  s.run(digitOrUnderscore);
  return s.done();
}

// [-+]?0[0-7_]+, 0o[0-7]+, [-+]?0x[0-9a-fA-F_]+ and [-+]?0b[01_]+
bool radixInteger(std::string_view t) {
  auto octal = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
  auto hex = [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_'; };
  auto binary = [](char c) { return c == '0' || c == '1' || c == '_'; };
  if (t.size() > 2 && t.starts_with("0o")) {
    Scan s{t, 2};
    return s.run([](char c) { return c >= '0' && c <= '7'; }) > 0 && s.done();
  }
  Scan s{t};
  s.sign();
  if (!s.eat('0')) return false;
  const size_t afterZero = s.i;
  if (s.run(octal) > 0 && s.done()) return true;
  s.i = afterZero;
  if (s.eat('x')) return s.run(hex) > 0 && s.done();
  if (s.eat('b')) return s.run(binary) > 0 && s.done();
  return false;
}

// [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool sexagesimal(std::string_view t) {
  Scan s{t};
  s.sign();
  if (s.done() || s.t[s.i] < '1' || s.t[s.i] > '9') return false;
  s.run(digitOrUnderscore);
  int groups = 0;
  while (s.eat(':')) {
    if (s.i + 1 < t.size() && t[s.i] >= '0' && t[s.i] <= '5' && isDigit(t[s.i + 1])) {
      s.i += 2;
    } else if (s.i < t.size() && isDigit(t[s.i])) {
      s.i += 1;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (s.eat('.')) s.run(digitOrUnderscore);
  return s.done();
}

// [-+]?(\.[0-9_]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?
bool decimalFloat(std::string_view t) {
  Scan s{t};
  s.sign();
  if (s.eat('.')) {
    if (s.run(digitOrUnderscore) == 0) return false;
  } else {
    if (s.done() || !isDigit(s.t[s.i])) return false;
    s.run(digitOrUnderscore);
    if (s.eat('.')) s.run(digitOrUnderscore);
  }
  if (s.eat('e') || s.eat('E')) {
    s.sign();
    if (s.run(isDigit) == 0) return false;
  }
  return s.done();
}

// [-+]?\.(inf|Inf|INF) and \.(nan|NaN|NAN)
bool special(std::string_view t) {
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  if (t.starts_with('-') || t.starts_with('+')) t.remove_prefix(1);
  return t == ".inf" || t == ".Inf" || t == ".INF";
}

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?
bool date(std::string_view t) {
  Scan s{t};
  if (s.run(isDigit) != 4 || !s.eat('-')) return false;
  const size_t month = s.run(isDigit);
  if (month < 1 || month > 2 || !s.eat('-')) return false;
  const size_t day = s.run(isDigit);
  if (day < 1 || day > 2) return false;
  return s.done() || s.at('T') || s.at('t') || s.at(' ');
}

bool word(std::string_view t) {
  static constexpr std::string_view words[] = {"~",     "null",  "Null", "NULL", "y",  "Y",    "yes",  "Yes",  "YES",
                                               "n",     "N",     "no",   "No",   "NO", "true", "True", "TRUE", "false",
                                               "False", "FALSE", "on",   "On",   "ON", "off",  "Off",  "OFF"};
  for (std::string_view w : words) {
    if (t == w) return true;
  }
  return false;
}

// Characters that some YAML readers refuse to find raw in a file (DEL, and
// the line breaks U+0085, U+2028 and U+2029): such a text is written with
// every character beyond ASCII escaped.
bool needsEscapes(std::string_view t) {
  return t.find('\x7f') != std::string_view::npos || t.find("\xc2\x85") != std::string_view::npos ||
         t.find("\xe2\x80\xa8") != std::string_view::npos || t.find("\xe2\x80\xa9") != std::string_view::npos;
}

}  // namespace

bool ReadsAsNonText(const std::string& text) {
  // The plain scalars that YAML 1.1 or 1.2 readers resolve to something
  // other than a string.
  return word(text) || decimalInteger(text) || radixInteger(text) || sexagesimal(text) || decimalFloat(text) ||
         special(text) || date(text);
}

void EmitText(YAML::Emitter& out, const std::string& text) {
  // yaml-cpp leaves a carriage return raw in a plain scalar, where readers
  // take it for a line break (yaml-cpp itself drops a trailing one); quoted,
  // it is written as an escape.
  if (needsEscapes(text)) {
    out << YAML::EscapeNonAscii << YAML::DoubleQuoted << text << YAML::EmitNonAscii;
  } else if (text.empty() || ReadsAsNonText(text) || text.find('\r') != std::string::npos) {
    out << YAML::DoubleQuoted << text;
  } else {
    // The emitter quotes by itself whatever a plain scalar cannot hold.
    out << text;
  }
}

void EmitTextField(YAML::Emitter& out, const char* key, const std::string& value) {
  out << YAML::Key << key << YAML::Value;
  EmitText(out, value);
}

std::string ReadText(const YAML::Node& node) {
  if (absent(node)) return "";
  if (!node.IsScalar()) wrongType(node, "a text");
  return node.Scalar();
}

bool ReadSwitch(const YAML::Node& node) {
  if (absent(node)) return false;
  if (!node.IsScalar()) wrongType(node, "true or false");
  return node.as<bool>();
}

int64_t ReadInteger(const YAML::Node& node) {
  if (absent(node)) return 0;
  if (!node.IsScalar()) wrongType(node, "an integer");
  return node.as<int64_t>();
}

std::vector<std::string> ReadTextList(const YAML::Node& node) {
  std::vector<std::string> texts;
  if (absent(node)) return texts;
  if (!node.IsSequence()) wrongType(node, "a list of texts");
  for (const auto& item : node) texts.push_back(ReadText(item));
  return texts;
}

void RequireMapping(const YAML::Node& node) {
  if (!absent(node) && !node.IsMap()) wrongType(node, "a mapping");
}

}  // namespace config
