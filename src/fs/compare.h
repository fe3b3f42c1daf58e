// Whether two files hold the same bytes. Only equality matters to the
// callers, so sizes are compared first and the bytes of both files are then
// read side by side in one pass, stopping at the first difference.
#pragma once

#include <string>

namespace fs {

// Follows symbolic links. A file that cannot be opened or read ends the
// process with the digest failure message, since this comparison stands in
// for comparing the two files' digests.
bool IsSameContent(const std::string& first, const std::string& second);

}  // namespace fs
