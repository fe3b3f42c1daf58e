#include "fs/temporaries.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "console/exits.h"

namespace fs {

namespace {

// Process-wide: the exit clean-ups remove what it holds, from whichever
// thread ends the process.
std::mutex trackedMutex;
std::vector<std::string>& tracked() {
  // Never destroyed: an exit on another thread may still read it.
  static auto* paths = new std::vector<std::string>();
  return *paths;
}

void removePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

void TrackTemporary(const std::string& path) {
  console::AddExitCleanup(RemoveTemporaries);
  std::lock_guard lock(trackedMutex);
  tracked().push_back(path);
}

void ForgetTemporary(const std::string& path) {
  std::lock_guard lock(trackedMutex);
  auto& paths = tracked();
  auto it = std::find(paths.rbegin(), paths.rend(), path);
  if (it != paths.rend()) paths.erase(std::next(it).base());
}

void RemoveTemporaries() {
  std::lock_guard lock(trackedMutex);
  auto& paths = tracked();
  // Newest first, so a file made inside a tracked folder goes before it.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) removePath(*it);
  paths.clear();
}

TemporaryFolder::TemporaryFolder(std::string path) : path_(std::move(path)) { TrackTemporary(path_); }

console::MaybeError TemporaryFolder::MakeUnique(const std::string& pattern, std::unique_ptr<TemporaryFolder>& folder) {
  console::AddExitCleanup(RemoveTemporaries);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // Under the registry's lock: an exit on another thread waits until the
  // new folder is on the list, and then removes it.
  std::lock_guard lock(trackedMutex);
  if (::mkdtemp(name.data()) == nullptr) return console::SystemError("mkdir", pattern, errno);
  tracked().push_back(name.data());
  folder.reset(new TemporaryFolder(name.data(), TemporaryFolder::adopted{}));
  return std::nullopt;
}

TemporaryFolder::~TemporaryFolder() {
  if (kept_) return;
  removePath(path_);
  ForgetTemporary(path_);
}

void TemporaryFolder::Keep() {
  if (kept_) return;
  kept_ = true;
  ForgetTemporary(path_);
}

}  // namespace fs
