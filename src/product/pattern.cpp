#include "product/pattern.h"

#include <fmt/format.h>

#include <charconv>

namespace product {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the longest run of characters of the class from `from`.
template <class Class>
size_t runEnd(std::string_view text, size_t from, Class inClass) {
  while (from < text.size() && inClass(text[from])) ++from;
  return from;
}

struct Match {
  std::string_view Major, Minor, Release, User, Build, Channel;
};

// The match starting exactly at `start`, or the position where the next
// try may begin. Every group is a greedy run of one character class and
// everything after the release number is optional, so the greedy choice
// always leads to a match: no backtracking is needed. A start inside the
// major number's run would meet the same text after the run and fail the
// same way, so the next try begins after that run.
bool matchAt(std::string_view text, size_t start, Match& m, size_t& nextStart) {
  nextStart = start + 1;
  const size_t majorEnd = runEnd(text, start, isDigit);
  if (majorEnd == start) return false;
  nextStart = majorEnd;
  size_t pos = start;
  std::string_view numbers[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t from = pos;
    pos = runEnd(text, pos, isDigit);
    if (pos == from) return false;
    numbers[i] = text.substr(from, pos - from);
  }
  m = Match{numbers[0], numbers[1], numbers[2], {}, {}, {}};
  auto optionalGroup = [&](char lead, auto inClass, std::string_view& group) {
    if (pos + 1 < text.size() && text[pos] == lead && inClass(text[pos + 1])) {
      const size_t end = runEnd(text, pos + 1, inClass);
      group = text.substr(pos + 1, end - pos - 1);
      pos = end;
    }
  };
  optionalGroup('.', isAlnum, m.User);
  optionalGroup('+', isDigit, m.Build);
  optionalGroup('.', isAlnum, m.Channel);
  return true;
}

}  // namespace

int64_t ConvertVersionPartToInt(std::string_view group) {
  if (group.empty()) return -1;
  int64_t value = -1;
  auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), value);
  if (ec != std::errc() || end != group.data() + group.size()) return -1;
  return value;
}

VersionParts GetProductVersionParts(std::string_view version) {
  VersionParts parts;
  Match m;
  for (size_t start = 0; start < version.size();) {
    size_t next = start + 1;
    if (matchAt(version, start, m, next)) {
      parts.Major = ConvertVersionPartToInt(m.Major);
      parts.Minor = ConvertVersionPartToInt(m.Minor);
      parts.Patch = ConvertVersionPartToInt(m.Release);
      parts.Timestamp = ConvertVersionPartToInt(m.Build);
      parts.User = std::string(m.User);
      parts.Channel = std::string(m.Channel);
      return parts;
    }
    start = next;
  }
  parts.Error = console::Error{fmt::format("'{}' holds no product version", version)};
  return parts;
}

ProductPatternInfo ExtractProductInfo(std::string_view productStr) {
  if (productStr.ends_with(".zip")) productStr.remove_suffix(4);
  const size_t dash = productStr.rfind('-');
  if (dash == std::string_view::npos) return ProductPatternInfo{std::string(productStr), "", "", -1};

  const VersionParts parts = GetProductVersionParts(productStr.substr(dash + 1));
  if (!parts.Error && parts.Major != -1 && parts.Minor != -1 && parts.Patch != -1) {
    std::string version = fmt::format("{}.{}.{}", parts.Major, parts.Minor, parts.Patch);
    if (!parts.User.empty()) version += "." + parts.User;
    return ProductPatternInfo{std::string(productStr.substr(0, dash)), version, parts.Channel, parts.Timestamp};
  }
  return ProductPatternInfo{std::string(productStr), "", parts.Channel, parts.Timestamp};
}

}  // namespace product
