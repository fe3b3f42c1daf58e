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

namespace console {

// Both receive the finished text of one log call. They ignore it until
// EnableVerboseMode binds the writers to standard error.
using LogFunc = void (*)(const std::string& text);

extern LogFunc loglnFunc;
extern LogFunc logfFunc;

void EnableVerboseMode();
// Whether the log is written (a redrawn line would overwrite its lines).
bool VerboseModeEnabled();

// The values separated by single blanks, then a line break.
template <class... Values>
void Logln(const Values&... values) {
  std::string text;
  bool first = true;
  [[maybe_unused]] auto append = [&](const auto& value) {
    if (!first) text += ' ';
    first = false;
    text += SafeText(fmt::format("{}", value));
  };
  (append(values), ...);
  loglnFunc(text);
}

// The values formatted with the format; the formats carry their own breaks.
template <class... Values>
void Logf(fmt::format_string<Values...> format, Values&&... values) {
  logfFunc(Shown(format, std::forward<Values>(values)...));
}

}  // namespace console
