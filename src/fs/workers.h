// The number of threads of an operation that spreads its work over the
// processors: one per processor, at most four, since the work is mostly
// reading and writing files and more threads only wait on the disk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace fs {

inline unsigned WorkerCount() { return std::clamp(std::thread::hardware_concurrency(), 1U, 4U); }

// Starts up to `wanted` threads that run `work`. Where the system refuses a
// new thread (a low process or memory limit), the operation goes on with
// the threads it has, down to none: the caller must then do the work on its
// own thread.
template <typename Work>
std::vector<std::thread> StartWorkers(size_t wanted, const Work& work) {
  std::vector<std::thread> threads;
  threads.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  return threads;
}

}  // namespace fs
