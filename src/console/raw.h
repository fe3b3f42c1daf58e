// Standard error as bytes: the one write below both the safe writers of
// console/output and the progress line's own terminal sequences.
#pragma once

#include <string_view>

namespace console {

// The bytes as they are, in one piece; a failed write is ignored.
void WriteErrRaw(std::string_view text);

}  // namespace console
