// Writing texts into the tool's YAML files so that every reader takes them
// back as texts: plain where that is unambiguous, double-quoted where a
// plain scalar would read as a number, a switch, a null or a date.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace config {

bool ReadsAsNonText(const std::string& text);

void EmitText(YAML::Emitter& out, const std::string& text);

}  // namespace config
