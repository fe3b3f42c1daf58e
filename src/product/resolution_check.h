// The checks a resolved file passes before `update --continue` puts it in
// place: no conflict marker left, well-formed for the kind its name gives
// it, and not empty where both versions it was made from held text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/error.h"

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

// "line L, column C: ", "line L: " or nothing, as the fault names a place.
std::string FaultPlace(const ResolutionFault& fault);

// The first conflict-marker line of the text: one that begins with
// "<<<<<<<", "|||||||" or ">>>>>>>", alone or before a blank.
std::optional<ResolutionFault> FindConflictMarker(std::string_view content);

// The same, for a text handed over in pieces: it keeps only the start of
// the line it is in.
class MarkerScan {
 public:
  void Add(std::string_view piece);
  // The first marker line, the last line counted too.
  std::optional<ResolutionFault> Finish();

 private:
  void endLine();
  std::string head_;
  size_t line_ = 0;
  std::optional<ResolutionFault> fault_;
};

// FindConflictMarker on the file at `path`, read in pieces; the reason when
// it cannot be read.
console::MaybeError FindConflictMarkerInFile(const std::string& path, std::optional<ResolutionFault>& marker);

// The syntax of the file by the extension of `name` (.yaml, .yml, .json,
// .xml, .toml, in any case); files of other names are not parsed. Nothing
// but the content is read: an XML file's external entities and DTD are
// neither fetched nor opened. YAML nested deeper than the parser follows
// is refused as such, for --accept to take.
std::optional<ResolutionFault> CheckSyntax(const std::string& name, std::string_view content);
// Whether CheckSyntax parses a file of that name.
bool HasSyntaxCheck(const std::string& name);

// Nothing but blanks, tabs and line breaks.
bool IsBlank(std::string_view content);

// All three checks in that order; the emptiness check only when
// `mustHoldText`, and no syntax check for a blank file that may be blank.
std::optional<ResolutionFault> CheckResolution(const std::string& name, std::string_view content, bool mustHoldText);

// The most of a file the syntax check reads. Configuration files are
// kilobytes, the largest of a server product (a deployment descriptor, a
// catalogue in JSON) a few MiB: this holds any of them, at twice the bound
// of the tool's own YAML files, and keeps a check within about a second and
// 130 MB (TOML, whose parser builds the whole table; the others drop what
// they read).
inline constexpr uint64_t MaxSyntaxCheckBytes = uint64_t{8} << 20;

struct ResolvedFileCheck {
  std::optional<ResolutionFault> Fault;
  // The size of a file of a checked kind too large for its syntax check:
  // only its markers and its emptiness were checked.
  std::optional<uint64_t> UncheckedSize;
};

// CheckResolution on the file at `path`, named `name`: the marker and
// emptiness checks read it in pieces, so that a file of any size takes
// little memory, and the syntax check reads it only up to
// MaxSyntaxCheckBytes. The reason when it cannot be read.
console::MaybeError CheckResolvedFile(const std::string& name, const std::string& path, bool mustHoldText,
                                      ResolvedFileCheck& check);

}  // namespace product
