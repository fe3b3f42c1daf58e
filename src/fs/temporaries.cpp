#include "fs/temporaries.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "console/exits.h"

namespace fs {

namespace {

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
