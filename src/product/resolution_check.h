// The checks a resolved file passes before `update --continue` puts it in
// place: no conflict marker left, well-formed for the kind its name gives
// it, and not empty where both versions it was made from held text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace product {

// Why a resolved file may not go live. Line and column count from 1; 0
// where the check names none.
struct ResolutionFault {
  enum class Kind { Marker, Syntax, Empty };
  Kind What = Kind::Syntax;
  size_t Line = 0;
  size_t Column = 0;
  std::string Reason;
  bool operator==(const ResolutionFault&) const = default;
};

// The first conflict-marker line of the text: one that begins with
// "<<<<<<<", "|||||||" or ">>>>>>>", alone or before a blank.
std::optional<ResolutionFault> FindConflictMarker(std::string_view content);

// The syntax of the file by the extension of `name` (.yaml, .yml, .json,
// .xml, .toml, in any case); files of other names are not parsed.
std::optional<ResolutionFault> CheckSyntax(const std::string& name, std::string_view content);

// Nothing but blanks, tabs and line breaks.
bool IsBlank(std::string_view content);

// All three checks in that order; the emptiness check only when
// `mustHoldText`, and no syntax check for a blank file that may be blank.
std::optional<ResolutionFault> CheckResolution(const std::string& name, std::string_view content, bool mustHoldText);

}  // namespace product
