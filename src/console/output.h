// Writes to the two standard streams. Each call writes its text in one
// piece, so lines of the interrupt watcher and the main thread never tear.
//
// Nothing written can move the cursor or clear the terminal: every control
// character but the line break and the tab is shown as "?". Text from
// outside the tool goes through the formatting writers (WriteErrf,
// WriteOutf), which show each text value with its line breaks as "?" too,
// so it cannot start a line that looks like the tool's own.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "console/error.h"

namespace console {

// Called first thing in main: a standard stream the tool was started
// without gets a placeholder, so that no file the tool opens can take its
// descriptor and receive what was meant for that stream. The placeholder
// refuses the stream's own direction (writes to standard output and error,
// reads from standard input) with "Bad file descriptor", as the closed
// stream did, so output asked for still fails. Ends the process with status
// 1 when no placeholder can be opened.
void OccupyClosedStandardStreams();

void WriteErr(std::string_view text);
// Standard output is flushed at once so that it keeps its order with
// standard error on a shared terminal. A failed or short write gives the
// system's reason: where the output is what the user asked for (the help,
// --version), the caller ends with unableToWriteOutputMsg.
MaybeError WriteOut(std::string_view text);
inline constexpr std::string_view unableToWriteOutputMsg = "unable to write to standard output.";

// A mode that owes its caller one document on standard output keeps that
// stream for it: from then on WriteOut writes to standard error, and only
// WriteDocument reaches standard output, made safe as WriteOut makes its
// text.
void KeepStandardOutputForDocument();
MaybeError WriteDocument(std::string_view document);

// Text from outside the tool (the update service, a file) made safe for a
// terminal or a log: every control character (C0 but tab, DEL, and C1
// written in UTF-8) becomes "?", so it can neither move the cursor nor start
// a line that looks like the tool's own.
std::string SafeText(std::string_view text);
bool HasControlCharacters(std::string_view text);

namespace detail {

// A text value as the output shows it; any other value as it is.
template <class Value>
auto shown(const Value& value) {
  if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
    return SafeText(std::string_view(value));
  } else {
    return value;
  }
}

}  // namespace detail

// The tool's own format filled with values that may come from outside:
// every text value is made safe, the format's breaks stay.
template <class... Values>
std::string Shown(fmt::format_string<Values...> format, Values&&... values) {
  auto safe = std::make_tuple(detail::shown(values)...);
  return std::apply(
      [&](auto&... args) {
        return fmt::vformat(static_cast<fmt::string_view>(format), fmt::make_format_args(args...));
      },
      safe);
}

template <class... Values>
void WriteErrf(fmt::format_string<Values...> format, Values&&... values) {
  WriteErr(Shown(format, std::forward<Values>(values)...));
}

template <class... Values>
MaybeError WriteOutf(fmt::format_string<Values...> format, Values&&... values) {
  return WriteOut(Shown(format, std::forward<Values>(values)...));
}

}  // namespace console
