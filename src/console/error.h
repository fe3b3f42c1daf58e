// The error value that returning operations hand to their caller; it prints
// as its text when it becomes the reason of a keyword line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace console {

struct Error {
  std::string Text;
};

// No error, or the one an operation met. The compiler warns where a caller
// drops it, so that no failure goes unseen.
struct [[nodiscard]] MaybeError : std::optional<Error> {
  using std::optional<Error>::optional;
  using std::optional<Error>::operator=;
};

// "<operation> <path>: <system's description of errnum>", the form every
// failed system call is reported in.
Error SystemError(std::string_view operation, std::string_view path, int errnum);

}  // namespace console
