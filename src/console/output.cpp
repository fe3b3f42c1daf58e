#include "console/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/progress.h"
#include "console/raw.h"
#include "settings/settings.h"

namespace console {

namespace {

size_t controlAt(std::string_view text, size_t i);

// The text with every control character but the line break shown as "?".
std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = text[i] == '\n' ? 0 : controlAt(text, i);
    if (n > 0) {
      out += '?';
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

constexpr std::string_view closedStreamMsg = "a standard stream is closed, and nothing can be opened in its place.";

}  // namespace

void OccupyClosedStandardStreams() {
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened the other way round from the stream's use, so that using it
    // fails as on a closed descriptor. The lower streams are open by now,
    // so the placeholder takes exactly this descriptor.
    const int flags = stream == STDIN_FILENO ? O_WRONLY : O_RDONLY;
    int fd = ::open("/dev/null", flags);
    if (fd < 0) fd = ::open("/", O_RDONLY | O_DIRECTORY);
    if (fd != stream) {
      WriteErrRaw(std::string(settings::KeywordInMsg) + ": " + std::string(closedStreamMsg) + "\n");
      ::_exit(1);
    }
  }
}

void WriteErr(std::string_view text) {
  MakeRoomForText();
  WriteErrRaw(terminalSafe(text));
}

namespace {

// Set once, before the mode runs, and only read afterwards.
bool outputKeptForDocument = false;

MaybeError writeStandardOutput(std::string_view text) {
  errno = 0;
  const bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && whole) return std::nullopt;
  const int error = errno != 0 ? errno : EIO;
  std::clearerr(stdout);
  return Error{std::strerror(error)};
}

}  // namespace

void KeepStandardOutputForDocument() { outputKeptForDocument = true; }

MaybeError WriteOut(std::string_view raw) {
  if (outputKeptForDocument) {
    WriteErr(raw);
    return std::nullopt;
  }
  return writeStandardOutput(terminalSafe(raw));
}

MaybeError WriteDocument(std::string_view document) { return writeStandardOutput(terminalSafe(document)); }

namespace {

// The length of the control character at the start of the text, 0 when
// there is none there.
size_t controlAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if ((c < 0x20 && c != '\t') || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

}  // namespace

std::string SafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = controlAt(text, i)) {
      out += '?';
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool HasControlCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (controlAt(text, i) != 0) return true;
  }
  return false;
}

}  // namespace console
