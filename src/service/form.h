// The application/x-www-form-urlencoded body of token requests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace service {

using FormFields = std::map<std::string, std::vector<std::string>>;

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte a
// percent escape with upper-case hexadecimal digits.
std::string FormEscape(std::string_view text);

// One segment of a URL path: the characters a segment may hold as they are
// (letters, digits, "-._~", "!$&'()*+,;=", ":" and "@"), every other byte a
// percent escape, so that a "/", "?", "#", "%" or blank in a name cannot
// change what the address means.
std::string PathSegmentEscape(std::string_view text);

// "key=value" pairs joined with "&", keys in ascending byte order, the
// values of one key in the order given.
std::string EncodeForm(const FormFields& fields);

}  // namespace service
