// Product patterns ("store-server-5.1.0") and the version strings in them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/error.h"

namespace product {

// The version pattern, written with named groups: major, minor and release
// numbers, then an optional user tag after a point, an optional build number
// (a time stamp) after a plus sign and an optional channel after a point.
// It is not anchored: the leftmost match counts. GetProductVersionParts
// matches it by hand in one pass rather than with a regular-expression
// engine, whose backtracking recurses once per character of the text.
inline constexpr std::string_view ProductVersionRegex =
    R"((?P<major>[0-9]+)\.(?P<minor>[0-9]+)\.(?P<release>[0-9]+)(?:\.(?P<user>[a-zA-Z0-9]+))?)"
    R"((?:\+(?P<build>[0-9]+))?(?:\.(?P<channel>[a-zA-Z0-9]+))?)";

struct VersionParts {
  int64_t Major = -1;
  int64_t Minor = -1;
  int64_t Patch = -1;
  int64_t Timestamp = -1;
  std::string User;
  std::string Channel;
  console::MaybeError Error;  // set when nothing in the text matches
};

// The leftmost match of ProductVersionRegex in the text, each number -1
// when its group is absent.
VersionParts GetProductVersionParts(std::string_view version);

// The decimal value of one matched group; -1 for an empty group and for a
// value that does not fit, which no version has.
int64_t ConvertVersionPartToInt(std::string_view group);

struct ProductPatternInfo {
  std::string Name;
  std::string Version;
  std::string Channel;
  int64_t Timestamp = -1;
};

// Splits a pattern at its last "-" into the product's name and version
// ("major.minor.release" reprinted, with ".user" when there is a user tag);
// a ".zip" at the end is dropped first. A pattern whose last part holds no
// version is all name.
ProductPatternInfo ExtractProductInfo(std::string_view productStr);

}  // namespace product
