// Writing texts into the tool's YAML files so that every reader takes them
// back as texts: plain where that is unambiguous, double-quoted where a
// plain scalar would read as a number, a switch, a null or a date. Reading
// values back the way all those files are read: a missing or null value is
// empty, a value of the wrong shape is an error.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace config {

bool ReadsAsNonText(const std::string& text);

void EmitText(YAML::Emitter& out, const std::string& text);

// A key of a block mapping and its text value.
void EmitTextField(YAML::Emitter& out, const char* key, const std::string& value);

// The readers throw a YAML::Exception that names the value's place, worded
// like the reader's own conversion errors.
std::string ReadText(const YAML::Node& node);
bool ReadSwitch(const YAML::Node& node);
int64_t ReadInteger(const YAML::Node& node);
std::vector<std::string> ReadTextList(const YAML::Node& node);
// Accepts a mapping, a null or a missing value.
void RequireMapping(const YAML::Node& node);

}  // namespace config
