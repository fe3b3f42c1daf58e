/*
 * Composes the tool's closing messages and ends the process. The exit operations record their
 * message for a possible report, write it to standard error and call ExitProcess, which takes the
 * pending note and report, writes them out, flushes, runs the registered clean-ups and calls
 * _exit. One mutex guards the clean-up table and another the note, the reports and the message,
 * because several threads may end the process at once.
 */
#include "console/exits.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "console/log.h"
#include "console/output.h"
#include "settings/settings.h"

namespace console {

namespace {

constexpr std::string_view unableToConnectMsg = "unable to connect to KAVO Update";
constexpr std::string_view problemConnectingMsg = "there is a problem connecting to KAVO Update, please try again";
// Ends in "at " because the contact page's URL is appended to it.
constexpr std::string_view reportToMakerMsg = "if you continue to have this problem, please report to KAVO at ";

// A fixed table: adding never allocates, and an exit on another thread reads
// it under the same lock.
std::mutex cleanupsMutex;
std::array<void (*)(), 8> cleanups{};
// Slots below this count are filled, and it never goes down.
size_t cleanupCount = 0;

std::mutex noteMutex;
std::string failureNote;
// The report of a failure and the message it is given, under noteMutex.
void (*failureReport)(std::string_view) = nullptr;
void (*gracefulReport)(std::string_view) = nullptr;
// Set by graceful ends too, despite its name.
std::string failureMessage;

// Remembers the message of the end for its report: the text written without
// the keyword and without the line breaks around it.
void recordMessage(std::string_view written) {
  const std::string keyword = std::string(settings::KeywordInMsg) + ": ";
  if (written.starts_with(keyword)) written.remove_prefix(keyword.size());
  while (!written.empty() && written.front() == '\n') written.remove_prefix(1);
  while (!written.empty() && written.back() == '\n') written.remove_suffix(1);
  std::lock_guard lock(noteMutex);
  // Copies the text, since the view may point into a string of the caller.
  failureMessage = written;
}

std::string joined(std::initializer_list<std::string_view> messages) {
  std::string text;
  for (auto m : messages) text += m;
  return text;
}

}  // namespace

// An empty path is left out together with its space: "fork" with no path gives "fork: " and the
// system's description.
Error SystemError(std::string_view operation, std::string_view path, int errnum) {
  std::string text(operation);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(errnum);
  return Error{text};
}

std::string KeywordLine(std::initializer_list<std::string_view> messageLines, const MaybeError& error) {
  std::string line = settings::KeywordInMsg;
  line += ": ";
  bool first = true;
  for (auto piece : messageLines) {
    if (!first) line += '\n';
    first = false;
    // Each piece is cleaned by itself, so the breaks added between pieces survive. Pieces "a" and
    // "b" with error "c" give "a", a break, then "b reason: c" after the keyword.
    line += SafeText(piece);
  }
  if (error) {
    line += " reason: ";
    line += SafeText(error->Text);
  }
  line += '\n';
  return line;
}

std::string KeywordLine(std::string_view message, const MaybeError& error) {
  return KeywordLine(std::initializer_list<std::string_view>{message}, error);
}

void AddExitCleanup(void (*cleanup)()) {
  std::lock_guard lock(cleanupsMutex);
  for (size_t i = 0; i < cleanupCount; ++i) {
    if (cleanups[i] == cleanup) return;
  }
  if (cleanupCount == cleanups.size()) {
    // Ends with _exit and not ExitProcess: this thread holds cleanupsMutex, which RunExitCleanups
    // would lock again and so hang.
    WriteErr(KeywordLine("too many exit clean-ups"));
    ::_exit(1);
  }
  cleanups[cleanupCount++] = cleanup;
}

void RunExitCleanups() {
  // Two threads ending the process at once clean up one after the other.
  static std::mutex running;
  std::lock_guard hold(running);
  std::array<void (*)(), 8> copy{};
  size_t count = 0;
  {
    // The table is copied and its lock released before the calls, so a clean-up may itself call
    // AddExitCleanup without a deadlock. What it adds then waits for the next run.
    std::lock_guard lock(cleanupsMutex);
    copy = cleanups;
    count = cleanupCount;
  }
  for (size_t i = 0; i < count; ++i) copy[i]();
}

void SetFailureNote(std::string_view note) {
  std::lock_guard lock(noteMutex);
  failureNote = note;
}

void SetFailureReport(void (*report)(std::string_view message)) {
  std::lock_guard lock(noteMutex);
  failureReport = report;
}

void SetGracefulEndReport(void (*report)(std::string_view message)) {
  std::lock_guard lock(noteMutex);
  gracefulReport = report;
}

void ExitProcess(int status) {
  std::string note;
  std::string message;
  void (*report)(std::string_view) = nullptr;
  {
    // Whichever end comes first takes both reports: only one is ever made.
    std::lock_guard lock(noteMutex);
    // Swapping empties the shared text, so a second thread ending the process does not print the
    // note again. An end with status 0 leaves the note where it is.
    if (status != 0) note.swap(failureNote);
    message.swap(failureMessage);
    report = status != 0 ? failureReport : gracefulReport;
    failureReport = nullptr;
    gracefulReport = nullptr;
  }
  // From here on noteMutex is free, so a report may call the setters. If it ends the process
  // itself, that inner call finds no report left and does not recurse.
  if (!note.empty()) WriteErr(note);
  if (report != nullptr) report(message);
  // _exit does not flush stdio buffers, so text still held there would be lost. This comes before
  // the clean-ups, so buffered output of a clean-up needs its own flush.
  std::fflush(stdout);
  std::fflush(stderr);
  RunExitCleanups();
  ::_exit(status);
}

void PrintErrorMessageAndExit(std::string_view message, std::initializer_list<std::string_view> lines) {
  std::string text = KeywordLine(message);
  // Recorded before the further lines are added, so the report gets the message alone.
  recordMessage(text);
  for (auto line : lines) {
    text += SafeText(line);
    text += '\n';
  }
  WriteErr(text);
  ExitProcess(1);
}

void PrintMessageAndExit(std::string_view message) {
  // Recorded before ExitProcess, which hands the text to the report. No line break is added, so
  // the caller includes its own.
  recordMessage(message);
  WriteErr(message);
  ExitProcess(1);
}

void PrintMessageAndExit(std::initializer_list<std::string_view> messages) { PrintMessageAndExit(joined(messages)); }

void PrintMessageAndGracefullyExit(std::string_view message) {
  recordMessage(message);
  WriteErr(message);
  ExitProcess(0);
}

void PrintMessageAndGracefullyExit(std::initializer_list<std::string_view> messages) {
  PrintMessageAndGracefullyExit(joined(messages));
}

void HandleErrorAndExit(std::string_view message, const MaybeError& error) {
  // The recorded line includes the reason, so a report receives the error's text too.
  const std::string line = KeywordLine(message, error);
  recordMessage(line);
  WriteErr(line);
  ExitProcess(1);
}

void HandleErrorAndExit(std::initializer_list<std::string_view> messageLines, const MaybeError& error) {
  const std::string line = KeywordLine(messageLines, error);
  recordMessage(line);
  WriteErr(line);
  ExitProcess(1);
}

// With an error, one more keyword line comes first and the error's text goes to Logln. The report
// gets only the general connection message, not that text.
void HandleUnableToConnectErrorAndExit(const MaybeError& error) {
  if (error) {
    WriteErr(KeywordLine(unableToConnectMsg));
    Logln(error->Text);
  }
  WriteErr(KeywordLine(problemConnectingMsg));
  recordMessage(problemConnectingMsg);
  std::string advice(reportToMakerMsg);
  advice += settings::ContactPageURL;
  advice += '\n';
  WriteErr(advice);
  ExitProcess(1);
}

}  // namespace console
