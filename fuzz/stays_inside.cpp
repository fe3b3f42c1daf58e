// Names from the service's file lists, checked against a folder that holds
// symbolic links leading in and out: a name let through must resolve inside
// the folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/path.h"
#include "sandbox.h"

namespace {

namespace stdfs = std::filesystem;

// Each link's target is read from the folder holding the link: dir/up with "../.." climbs from
// root/dir to the folder above root, while dir/side with "../dir" comes back to root/dir.
std::string makeFolder() {
  const std::string root = fuzz::Sandbox() + "/root";
  stdfs::create_directories(root + "/dir/sub");
  const struct {
    const char* target;
    const char* link;
  } links[] = {
      {"dir", "inlink"},      {"..", "outlink"}, {"/", "abslink"},        {"../..", "dir/up"},
      {"../dir", "dir/side"}, {"loop", "loop"},  {"missing", "dangling"}, {root.c_str(), "selflink"},
  };
  for (const auto& l : links) {
    if (::symlink(l.target, (root + "/" + l.link).c_str()) != 0) std::abort();
  }
  return root;
}

// Compares whole path components, so /s/root2 is not within /s/root although its text starts the
// same; a path shorter than root fails as well.
bool within(const stdfs::path& path, const stdfs::path& root) {
  const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = makeFolder();
  // The resolved names have the links in the sandbox's own path followed too, so they can only be
  // compared with a canonical root.
  static const stdfs::path canonicalRoot = stdfs::canonical(root);
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!fs::StaysInside(root, name)) return 0;
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) std::abort();
  std::error_code error;
  // Follows links in the part that exists and normalizes the rest, so the name itself need not
  // exist.
  const stdfs::path resolved = stdfs::weakly_canonical(stdfs::path(root) / stdfs::path(name), error);
  if (!error && !within(resolved, canonicalRoot)) std::abort();
  return 0;
}
