// Textual path handling: "." and ".." are resolved and repeated separators
// removed without asking the file system, so symbolic links are never
// resolved. StaysInside alone looks at the file system, for the links along
// a name that comes from outside.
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

// Whether a relative name from outside the tool (an update's file list, an
// archive) names something below the folder: it is not empty, not absolute,
// holds no NUL and no ".." element, is not the folder itself, and no
// symbolic link along the part of folder/name that exists leads out of the
// folder (a link that cannot be resolved counts as leading out). What does
// not exist yet is created by the tool as plain folders and files.
bool StaysInside(const std::string& folder, std::string_view name);

}  // namespace fs
