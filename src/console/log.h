// The verbose log: silent until start-up switches it on with --verbose, and
// always written to standard error.
#pragma once

#include <fmt/format.h>

#include <string>

namespace console {

// Both receive the finished text of one log call. They ignore it until
// EnableVerboseMode binds the writers to standard error.
using LogFunc = void (*)(const std::string& text);

extern LogFunc loglnFunc;
extern LogFunc logfFunc;

void EnableVerboseMode();

// The values separated by single blanks, then a line break.
template <class... Values>
void Logln(const Values&... values) {
  std::string text;
  bool first = true;
  auto append = [&](const auto& value) {
    if (!first) text += ' ';
    first = false;
    text += fmt::format("{}", value);
  };
  (append(values), ...);
  loglnFunc(text);
}

// The values formatted with the format; the formats carry their own breaks.
template <class... Values>
void Logf(fmt::format_string<Values...> format, Values&&... values) {
  logfFunc(fmt::format(format, std::forward<Values>(values)...));
}

}  // namespace console
