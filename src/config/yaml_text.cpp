#include "config/yaml_text.h"

#include <fmt/format.h>

#include <regex>

namespace config {

namespace {

[[noreturn]] void wrongType(const YAML::Node& node, const char* expected) {
  throw YAML::RepresentationException(node.Mark(), fmt::format("bad conversion: expected {}", expected));
}

bool absent(const YAML::Node& node) { return !node || node.IsNull(); }

}  // namespace

bool ReadsAsNonText(const std::string& text) {
  // The plain scalars that YAML 1.1 or 1.2 readers resolve to something
  // other than a string.
  static const std::regex nonText(
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?(0|[1-9][0-9_]*)"
      "|[-+]?0[0-7_]+|0o[0-7]+|[-+]?0x[0-9a-fA-F_]+|[-+]?0b[01_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      "|[-+]?(\\.[0-9_]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?");
  return std::regex_match(text, nonText);
}

void EmitText(YAML::Emitter& out, const std::string& text) {
  // yaml-cpp leaves a carriage return raw in a plain scalar, where readers
  // take it for a line break (yaml-cpp itself drops a trailing one); quoted,
  // it is written as an escape.
  if (text.empty() || ReadsAsNonText(text) || text.find('\r') != std::string::npos) {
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
