/*
 * Prints the tool's version, release date, platform and compiler, then ends the process with
 * status 0. The platform and compiler texts are fixed at compile time by predefined macros, so
 * they describe the build and not the machine it runs on.
 */
#include "cli/version.h"

#include <fmt/format.h>

#include "console/exits.h"
#include "console/output.h"
#include "settings/settings.h"

namespace cli {

namespace {

#if defined(__linux__)
constexpr const char* targetOS = "linux";
#elif defined(__APPLE__)
constexpr const char* targetOS = "darwin";
#else
constexpr const char* targetOS = "unix";
#endif

#if defined(__x86_64__)
constexpr const char* targetArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* targetArch = "arm64";
#elif defined(__i386__)
constexpr const char* targetArch = "386";
#else
constexpr const char* targetArch = "unknown";
#endif

#if defined(__clang__)
// Clang defines __GNUC__ as well, so it has to be tested first. The version macro is a string
// literal and joins the text before it.
constexpr const char* toolchain = "clang++ " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* toolchain = "g++ " __VERSION__;
#else
constexpr const char* toolchain = "unknown";
#endif

}  // namespace

// The doubled backslash prints as one: a 64-bit x86 Linux build shows "OS\Arch: linux\amd64".
std::string VersionText() {
  return fmt::format("{} version: {}\n", settings::KeywordInMsg, settings::InPlaceUpdatesVersion) +
         fmt::format("Release date: {}\n", settings::BuildDate) +
         fmt::format("OS\\Arch: {}\\{}\n", targetOS, targetArch) + fmt::format("Compiler: {}\n", toolchain);
}

void ShowVersion() {
  if (auto err = console::WriteOut(VersionText())) console::HandleErrorAndExit(console::unableToWriteOutputMsg, err);
  console::ExitProcess(0);
}

}  // namespace cli
