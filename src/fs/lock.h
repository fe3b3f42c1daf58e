// An exclusive lock on a file that lasts as long as the process: the kernel
// lets go of it however the process ends, a kill included, so no stale lock
// is ever left behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "console/error.h"

namespace fs {

struct [[nodiscard]] LockResult {
  bool Taken = false;
  // When another process holds the lock: the process number it wrote into
  // the file, 0 when it could not be read.
  pid_t Holder = 0;
  console::MaybeError Error;  // the file could not be opened or locked
};

// Takes the lock on the file (created 0600 when missing) without waiting,
// and writes this process's number into it. The descriptor stays open, and
// the lock held, until the process ends.
LockResult LockForProcess(const std::string& path);

// Whether a process holds an exclusive lock on the file, found without
// taking it (from the kernel's table of locks): the number the holder wrote
// into the file, or the kernel's, 0 when neither is known; nothing when no
// process holds it or the file is missing.
std::optional<pid_t> LockHolder(const std::string& path);

// Joins the processes that share what the lock file (created 0600 when
// missing) guards, holding it shared until the process ends. When no other
// process holds it, `ifAlone` runs first, under the lock held exclusively:
// whatever the sharers make that it finds then is what a process left that
// ended without clearing up, a kill say. A process that joins before it
// makes anything there can never lose a thing to another's `ifAlone`.
console::MaybeError ShareForProcess(const std::string& path, const std::function<void()>& ifAlone);

}  // namespace fs
