// The scratch files and folders the process has created and not yet settled.
// Each is removed on every way out: by its owner on a normal return, and by
// the exit clean-up when a failure or an interrupt ends the process first,
// since ending with _exit runs no destructor.
#pragma once

#include <memory>
#include <string>

#include "console/error.h"

namespace fs {

// Records a path (a file, or a folder with everything below it) to remove
// when the process ends before ForgetTemporary. Registers the exit clean-up
// on first use.
void TrackTemporary(const std::string& path);

// The path was settled (renamed into place, or removed by its owner).
void ForgetTemporary(const std::string& path);

// Removes every tracked path, newest first, and forgets them. Safe to call
// from another thread while the main thread works; errors are ignored.
void RemoveTemporaries();

// Owns a scratch folder: tracked from construction, removed with its
// content by the destructor unless kept.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string path);
  // Makes a folder under a name no other process uses: the pattern with its
  // last six characters, "XXXXXX", filled in (mkdtemp; bits 0700). It is
  // tracked in the same step, so that no way out leaves it behind.
  static console::MaybeError MakeUnique(const std::string& pattern, std::unique_ptr<TemporaryFolder>& folder);
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder();

  // Leaves the folder where it is, on every way out.
  void Keep();

  const std::string& Path() const { return path_; }

 private:
  struct adopted {};
  TemporaryFolder(std::string path, adopted) : path_(std::move(path)) {}

  std::string path_;
  bool kept_ = false;
};

}  // namespace fs
