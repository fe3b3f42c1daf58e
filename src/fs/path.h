// Textual path handling: "." and ".." are resolved and repeated separators
// removed without asking the file system, so symbolic links are never
// resolved.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace fs {

std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

template <class... Parts>
std::string Join(const Parts&... parts) {
  return JoinPath({std::string_view(parts)...});
}

// Everything but the last element, cleaned ("." when there is no separator).
std::string DirName(std::string_view path);

// The last element ("." for an empty path, "/" for the root).
std::string BaseName(std::string_view path);

}  // namespace fs
