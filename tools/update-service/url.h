// Percent escapes in the paths and forms the service receives; the links it
// hands out are escaped with service::PathSegmentEscape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace updatesvc {

// Percent escapes decoded, and "+" taken for a blank when asked (form
// bodies). A "%" not followed by two hexadecimal digits stays as it is.
std::string Unescape(std::string_view text, bool plusIsBlank = false);

// The segments of a request target's path, each decoded on its own, so that
// an escaped "/" stays inside its segment; the query is left out.
std::vector<std::string> PathSegments(std::string_view target);

}  // namespace updatesvc
