/*
 * Cleans, joins and splits paths as text, and checks against the file system that a name stays
 * below a folder. CleanPath is the common base, whose results have no empty or "." elements unless
 * the path is just ".". StaysInside first judges the name as text, then walks down from the folder
 * one element at a time and resolves the links it meets.
 */
#include "fs/path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace fs {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it. With none left, a relative path keeps it and a
      // rooted one drops it: "a/../../b" becomes "../b", but "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept for CleanPath, so that "/a" gives "/" and not ".", while "a/b" still gives
  // "a".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

namespace {

// The textual half of StaysInside.
bool isRelativeBelow(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    // Refuses every ".." element, even in "a/../b", whose cleaned form would stay below.
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  // A name such as "./" means the folder itself, not something below it.
  return CleanPath(name) != ".";
}

// The path with every symbolic link resolved, or "" when that fails.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

bool isWithin(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  // The slash after the root matters: "/data/ab" starts with "/data/a" but does not lie within it.
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

bool StaysInside(const std::string& folder, std::string_view name) {
  if (!isRelativeBelow(name)) return false;
  const std::string root = resolved(folder);
  // Nothing lies below a folder that does not exist.
  if (root.empty()) return true;
  std::string prefix = folder;
  const std::string clean = CleanPath(name);
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    prefix += '/';
    prefix.append(clean, i, j - i);
    i = j + 1;
    struct stat st {};
    // Past the first element that is missing (or cannot be looked at),
    // nothing exists that could lead elsewhere.
    if (::lstat(prefix.c_str(), &st) != 0) return true;
    if (!S_ISLNK(st.st_mode)) continue;
    const std::string target = resolved(prefix);
    // A link whose target cannot be resolved is refused too, since nothing shows where it leads.
    if (target.empty() || !isWithin(target, root)) return false;
  }
  return true;
}

}  // namespace fs
