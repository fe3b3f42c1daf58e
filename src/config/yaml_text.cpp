#include "config/yaml_text.h"

#include <regex>

namespace config {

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

}  // namespace config
