// Raw writes to the two standard streams. Each call writes its text in one
// piece, so lines of the interrupt watcher and the main thread never tear.
#pragma once

#include <string>
#include <string_view>

#include "console/error.h"

namespace console {

void WriteErr(std::string_view text);
// Standard output is flushed at once so that it keeps its order with
// standard error on a shared terminal. A failed or short write gives the
// system's reason: where the output is what the user asked for (the help,
// --version), the caller ends with unableToWriteOutputMsg.
MaybeError WriteOut(std::string_view text);
inline constexpr std::string_view unableToWriteOutputMsg = "unable to write to standard output.";

// Text from outside the tool (the update service, a file) made safe for a
// terminal or a log: every control character (C0 but tab, DEL, and C1
// written in UTF-8) becomes "?", so it can neither move the cursor nor start
// a line that looks like the tool's own.
std::string SafeText(std::string_view text);
bool HasControlCharacters(std::string_view text);

}  // namespace console
