// Raw writes to the two standard streams. Each call writes its text in one
// piece, so lines of the interrupt watcher and the main thread never tear.
#pragma once

#include <string_view>

namespace console {

void WriteErr(std::string_view text);
// Standard output is flushed at once so that it keeps its order with
// standard error on a shared terminal.
void WriteOut(std::string_view text);

}  // namespace console
