// The verbose log: silent until start-up switches it on with --verbose, and
// always written to standard error. The log shows outside text (paths, the
// service's words, errors) with its control characters as "?": every text
// value given to a log call is made safe, only the breaks of a format stay.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "console/output.h"
#include "console/verbose.h"

namespace console {

namespace detail {

// Writes the finished text of one log call to standard error.
void writeLog(const std::string& text);

}  // namespace detail

// The values separated by single blanks, then a line break.
template <class... Values>
void Logln(const Values&... values) {
  if (!VerboseModeEnabled()) return;
  std::string text;
  bool first = true;
  [[maybe_unused]] auto append = [&](const auto& value) {
    if (!first) text += ' ';
    first = false;
    text += SafeText(fmt::format("{}", value));
  };
  (append(values), ...);
  detail::writeLog(text + "\n");
}

// The values formatted with the format; the formats carry their own breaks.
template <class... Values>
void Logf(fmt::format_string<Values...> format, Values&&... values) {
  if (!VerboseModeEnabled()) return;
  detail::writeLog(Shown(format, std::forward<Values>(values)...));
}

}  // namespace console
