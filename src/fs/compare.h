// Whether two files hold the same bytes. Only equality matters to the
// callers, so sizes are compared first and the bytes of both files are then
// read side by side in one pass, stopping at the first difference.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fs {

// Follows symbolic links. A file that cannot be opened or read fails with
// the digest failure message, since this comparison stands in for comparing
// the two files' digests.
bool IsSameContentOrExit(const std::string& first, const std::string& second);

// The two read buffers of a comparison; one per thread that compares.
struct ContentBuffers {
  static constexpr size_t Size = size_t{1} << 20;
  ContentBuffers();
  std::vector<char> First;
  std::vector<char> Second;
};

enum class Sameness { Same, Different, Unsure };

// Compares two regular files named relative to open folders, for callers
// that compare on several threads: it never ends the process. Anything
// other than two regular files that open and read (a link, a FIFO, a
// missing file, a read error) gives Unsure, for the caller to look at again
// by path on its own thread.
Sameness CompareRegularFilesAt(int firstFolder, const std::string& first, int secondFolder, const std::string& second,
                               ContentBuffers& buffers);

}  // namespace fs
