// Reading the Content-Disposition header of an answer (RFC 6266): the
// disposition type and its parameters, with RFC 8187 extended values
// ("filename*=UTF-8''...") decoded.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace service {

// The parameters of a Content-Disposition value: names in lower case, values
// with their quoting undone. An extended parameter ("name*") whose character
// set is UTF-8 or ISO-8859-1 is decoded to UTF-8 and stored under the plain
// name, where it takes the place of a plain parameter of that name; one in
// another character set or with bytes that do not decode is left out. A
// value that does not follow the grammar (no type, a parameter without "=",
// an unclosed quote, a control character, a parameter given twice) gives no
// parameters at all.
std::map<std::string, std::string> ParseContentDisposition(std::string_view value);

}  // namespace service
