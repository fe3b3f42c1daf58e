#include "product/resolution_check.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace product {

namespace {

// A parser's reason quotes the file: enough of it to find the spot.
constexpr size_t maxReason = 200;

std::string bounded(std::string text) {
  if (text.size() <= maxReason) return text;
  size_t cut = maxReason;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// Line and column, from 1, of a byte offset.
ResolutionFault at(std::string_view content, size_t offset, std::string reason) {
  offset = std::min(offset, content.size());
  const std::string_view before = content.substr(0, offset);
  const size_t lastBreak = before.rfind('\n');
  return ResolutionFault{.Line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1,
                         .Column = offset - (lastBreak == std::string_view::npos ? 0 : lastBreak + 1) + 1,
                         .Reason = bounded(std::move(reason))};
}

// "<<<<<<<" and its kin: the seven characters alone or before a blank.
bool isMarker(std::string_view line, char mark) {
  if (line.size() < 7 || line.substr(0, 7).find_first_not_of(mark) != std::string_view::npos) return false;
  return line.size() == 7 || line[7] == ' ' || line[7] == '\t';
}

std::string lowerExtension(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::optional<ResolutionFault> checkYaml(std::string_view content) {
  try {
    YAML::LoadAll(std::string(content));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return ResolutionFault{.Reason = bounded("not well-formed YAML: " + e.msg)};
    return ResolutionFault{.Line = static_cast<size_t>(e.mark.line) + 1,
                           .Column = static_cast<size_t>(e.mark.column) + 1,
                           .Reason = bounded("not well-formed YAML: " + e.msg)};
  }
  return std::nullopt;
}

std::optional<ResolutionFault> checkJson(std::string_view content) {
  try {
    const nlohmann::json parsed = nlohmann::json::parse(content);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's text repeats the place after its own prefix.
    std::string reason = e.what();
    const size_t bracket = reason.find("] ");
    const size_t colon = reason.find(": ", bracket == std::string::npos ? 0 : bracket);
    if (colon != std::string::npos) reason = reason.substr(colon + 2);
    return at(content, e.byte == 0 ? 0 : e.byte - 1, "not well-formed JSON: " + reason);
  } catch (const nlohmann::json::exception& e) {
    return ResolutionFault{.Reason = bounded(std::string("not well-formed JSON: ") + e.what())};
  }
  return std::nullopt;
}

std::optional<ResolutionFault> checkXml(std::string_view content) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer(content.data(), content.size());
  if (result) return std::nullopt;
  return at(content, static_cast<size_t>(std::max<ptrdiff_t>(result.offset, 0)),
            std::string("not well-formed XML: ") + result.description());
}

std::optional<ResolutionFault> checkToml(std::string_view content) {
  try {
    const toml::table parsed = toml::parse(content);
  } catch (const toml::parse_error& e) {
    const toml::source_position& begin = e.source().begin;
    return ResolutionFault{.Line = static_cast<size_t>(begin.line),
                           .Column = static_cast<size_t>(begin.column),
                           .Reason = bounded("not well-formed TOML: " + std::string(e.description()))};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ResolutionFault> FindConflictMarker(std::string_view content) {
  size_t number = 0;
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    begin = end + 1;
    // A region's "=======" comes after its "<<<<<<<", which is found first;
    // alone it is no marker, as in a heading underlined with it.
    for (const char mark : {'<', '|', '>'}) {
      if (isMarker(line, mark)) {
        return ResolutionFault{.What = ResolutionFault::Kind::Marker,
                               .Line = number,
                               .Reason = "a conflict marker is left (" + std::string(7, mark) + ")"};
      }
    }
  }
  return std::nullopt;
}

std::optional<ResolutionFault> CheckSyntax(const std::string& name, std::string_view content) {
  const std::string extension = lowerExtension(name);
  if (extension == "yaml" || extension == "yml") return checkYaml(content);
  if (extension == "json") return checkJson(content);
  if (extension == "xml") return checkXml(content);
  if (extension == "toml") return checkToml(content);
  return std::nullopt;
}

bool IsBlank(std::string_view content) { return content.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::optional<ResolutionFault> CheckResolution(const std::string& name, std::string_view content, bool mustHoldText) {
  if (auto fault = FindConflictMarker(content)) return fault;
  if (IsBlank(content)) {
    if (mustHoldText) return ResolutionFault{.What = ResolutionFault::Kind::Empty, .Reason = "it is empty"};
    return std::nullopt;
  }
  return CheckSyntax(name, content);
}

}  // namespace product
