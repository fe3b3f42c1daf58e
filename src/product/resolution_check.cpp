#include "product/resolution_check.h"

#include <expat.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "fs/files.h"

namespace product {

namespace {

// A parser's reason quotes the file: enough of it to find the spot.
constexpr size_t maxReason = 200;

// How much of a line the marker check looks at: the seven characters of a
// marker, what follows them, and a carriage return before the line break.
constexpr size_t markerHead = 9;

constexpr const char* deepYamlMsg = "it is nested too deeply for its YAML syntax to be checked";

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

// The events of the parse are dropped as they come: well-formedness needs
// no tree, and a tree of a large file takes many times its size.
class DroppedEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

std::optional<ResolutionFault> checkYaml(std::string_view content) {
  try {
    std::istringstream in{std::string(content)};
    YAML::Parser parser(in);
    DroppedEvents events;
    while (parser.HandleNextDocument(events)) {
    }
  } catch (const YAML::DeepRecursion&) {
    // The parser's own limit, not a fault of the file; where the parser
    // stopped says nothing about it.
    return ResolutionFault{.Reason = deepYamlMsg};
  } catch (const YAML::Exception& e) {
    const std::string reason = bounded("not well-formed YAML: " + e.msg);
    if (e.mark.is_null()) return ResolutionFault{.Reason = reason};
    return ResolutionFault{.Line = static_cast<size_t>(e.mark.line) + 1,
                           .Column = static_cast<size_t>(e.mark.column) + 1,
                           .Reason = reason};
  }
  return std::nullopt;
}

// Where a JSON number starts at `i`, its length by the grammar
// (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?); 0 where none does.
size_t jsonNumberAt(std::string_view text, size_t i) {
  const auto digits = [&](size_t from) {
    size_t to = from;
    while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
    return to - from;
  };
  size_t at = i;
  if (at < text.size() && text[at] == '-') ++at;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return 0;
  at += text[at] == '0' ? 1 : digits(at);
  if (at + 1 < text.size() && text[at] == '.' && digits(at + 1) > 0) at += 1 + digits(at + 1);
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (const size_t n = digits(exponent); n > 0) at = exponent + n;
  }
  return at - i;
}

// Whether a number of the grammar lies beyond a double's range.
bool beyondDouble(std::string_view number) {
  double value = 0;
  return std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc::result_out_of_range;
}

// The text with every number outside the strings that lies beyond a
// double's range written as 0 and blanks: the parser converts each number
// it reads and refuses those, which are well-formed all the same. Lines and
// columns stay where they were, and anything else is left as it is, for
// the parser to judge and to quote.
std::string withPlainNumbers(std::string_view content) {
  std::string text(content);
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (const size_t n = jsonNumberAt(text, i); n > 0) {
      if (beyondDouble(std::string_view(text).substr(i, n))) text.replace(i, n, "0" + std::string(n - 1, ' '));
      i += n - 1;
    }
  }
  return text;
}

// Drops every value as it comes, as DroppedEvents does, and throws the
// parser's error with its place.
struct DroppedValues {
  using Json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }
};

std::optional<ResolutionFault> checkJson(std::string_view content) {
  DroppedValues values;
  try {
    (void)nlohmann::json::sax_parse(withPlainNumbers(content), &values);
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

// A conforming parser that has no input of its own: it reads only the
// bytes handed to it, never another file or a URL (no handler for external
// entities is set, and parameter entities are not parsed), and it refuses
// what expands beyond its amplification limit.
std::optional<ResolutionFault> checkXml(std::string_view content) {
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) return ResolutionFault{.Reason = "the XML checker cannot start"};
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  size_t done = 0;
  XML_Status status = XML_STATUS_OK;
  // Expat takes at most an int's worth of bytes at a time.
  do {
    const size_t piece = std::min<size_t>(content.size() - done, 1 << 20);
    status = XML_Parse(parser.get(), content.data() + done, static_cast<int>(piece), done + piece == content.size());
    done += piece;
  } while (status == XML_STATUS_OK && done < content.size());
  if (status == XML_STATUS_OK) return std::nullopt;
  return ResolutionFault{
      .Line = static_cast<size_t>(XML_GetCurrentLineNumber(parser.get())),
      .Column = static_cast<size_t>(XML_GetCurrentColumnNumber(parser.get())) + 1,
      .Reason = bounded(std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())))};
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

void MarkerScan::Add(std::string_view piece) {
  if (fault_) return;
  for (const char c : piece) {
    if (c != '\n') {
      if (head_.size() < markerHead) head_.push_back(c);
      continue;
    }
    endLine();
    if (fault_) return;
  }
}

std::optional<ResolutionFault> MarkerScan::Finish() {
  if (!fault_ && !head_.empty()) endLine();
  return fault_;
}

void MarkerScan::endLine() {
  ++line_;
  std::string_view line(head_.data(), head_.size());
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A region's "=======" comes after its "<<<<<<<", which is found first;
  // alone it is no marker, as in a heading underlined with it.
  for (const char mark : {'<', '|', '>'}) {
    if (isMarker(line, mark)) {
      fault_ = ResolutionFault{.What = ResolutionFault::Kind::Marker,
                               .Line = line_,
                               .Reason = "a conflict marker is left (" + std::string(7, mark) + ")"};
      return;
    }
  }
  head_.clear();
}

std::string FaultPlace(const ResolutionFault& fault) {
  if (fault.Line == 0) return "";
  if (fault.Column == 0) return "line " + std::to_string(fault.Line) + ": ";
  return "line " + std::to_string(fault.Line) + ", column " + std::to_string(fault.Column) + ": ";
}

std::optional<ResolutionFault> FindConflictMarker(std::string_view content) {
  MarkerScan scan;
  scan.Add(content);
  return scan.Finish();
}

console::MaybeError FindConflictMarkerInFile(const std::string& path, std::optional<ResolutionFault>& marker) {
  MarkerScan scan;
  auto err = fs::ReadInPieces(path, [&scan](std::string_view piece) {
    scan.Add(piece);
    return true;
  });
  marker = err ? std::nullopt : scan.Finish();
  return err;
}

bool HasSyntaxCheck(const std::string& name) {
  const std::string extension = lowerExtension(name);
  return extension == "yaml" || extension == "yml" || extension == "json" || extension == "xml" || extension == "toml";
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

console::MaybeError CheckResolvedFile(const std::string& name, const std::string& path, bool mustHoldText,
                                      ResolvedFileCheck& check) {
  check = ResolvedFileCheck{};
  MarkerScan markers;
  bool blank = true;
  uint64_t size = 0;
  std::string kept;  // what the syntax check reads, while the file fits
  auto err = fs::ReadInPieces(path, [&](std::string_view piece) {
    markers.Add(piece);
    blank = blank && IsBlank(piece);
    size += piece.size();
    if (size <= MaxSyntaxCheckBytes) {
      kept.append(piece);
    } else if (!kept.empty()) {
      std::string().swap(kept);
    }
    return true;
  });
  if (err) return err;
  check.Fault = markers.Finish();
  if (check.Fault) return std::nullopt;
  if (blank) {
    if (mustHoldText) check.Fault = ResolutionFault{.What = ResolutionFault::Kind::Empty, .Reason = "it is empty"};
    return std::nullopt;
  }
  if (size > MaxSyntaxCheckBytes) {
    if (HasSyntaxCheck(name)) check.UncheckedSize = size;
    return std::nullopt;
  }
  check.Fault = CheckSyntax(name, kept);
  return std::nullopt;
}

}  // namespace product
