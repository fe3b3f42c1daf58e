// The number of threads of an operation that spreads its work over the
// processors: one per processor, at most four, since the work is mostly
// reading and writing files and more threads only wait on the disk.
#pragma once

#include <algorithm>
#include <thread>

namespace fs {

inline unsigned WorkerCount() { return std::clamp(std::thread::hardware_concurrency(), 1U, 4U); }

}  // namespace fs
