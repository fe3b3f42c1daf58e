// The five ways the tool ends a process after a failure or a finished mode.
// All of them write to standard error and never return.
//
// A keyword line carries outside text (a path from a file, the service's
// words, a library's error) in its message, its reason and its further lines:
// every control character in them is shown as "?", so a break the tool wants
// inside a message is asked for by giving the message as lines.
#pragma once

#include <initializer_list>
#include <string_view>

#include "console/error.h"

namespace console {

// Flushes standard output, runs the exit clean-ups and ends the process at
// once with the status. Ending with _exit keeps static destructors from
// running while the interrupt watcher or another helper thread may still be
// alive; the clean-ups are what must happen all the same.
[[noreturn]] void ExitProcess(int status);

// Adds an operation that every end of the process runs, from whichever
// thread ends it: the exit operations, the interrupt watcher and the normal
// end of the program. It must not exit and must be safe to run while the main
// thread goes on working. Runs in the order added; adding the same operation
// again does nothing.
void AddExitCleanup(void (*cleanup)());

// A line that every end with a status other than 0 prints last, after its
// own message, until it is cleared: what a failure at that moment leaves
// behind and how the next run deals with it. An empty note clears it.
void SetFailureNote(std::string_view note);

// Called on every end with a status other than 0, after the failure note,
// with the failure's message: the keyword line's text without the keyword
// and the line break, or the message of an exit without a keyword line;
// empty when the process was ended without one (an interrupt). For a mode
// that owes its caller one document on standard output on every way out.
// Called once at most; nullptr clears it.
void SetFailureReport(void (*report)(std::string_view message));

// The same for an end with status 0 through the exit operations, before the
// mode's own end (the tool replaced itself, say), with the message written.
// The program's normal end does not call it: there the mode writes its
// document itself.
void SetGracefulEndReport(void (*report)(std::string_view message));

// Runs the exit clean-ups without ending the process, for the program's
// normal end. The clean-ups must bear being run twice.
void RunExitCleanups();

// The keyword line for the message, then each further line with a break.
[[noreturn]] void PrintErrorMessageAndExit(std::string_view message,
                                           std::initializer_list<std::string_view> lines = {});

// The messages one after the other, nothing added; status 1.
[[noreturn]] void PrintMessageAndExit(std::string_view message);
[[noreturn]] void PrintMessageAndExit(std::initializer_list<std::string_view> messages);

// As PrintMessageAndExit, with status 0.
[[noreturn]] void PrintMessageAndGracefullyExit(std::string_view message);
[[noreturn]] void PrintMessageAndGracefullyExit(std::initializer_list<std::string_view> messages);

// The keyword line, with the error's text as reason when there is one.
[[noreturn]] void HandleErrorAndExit(std::string_view message, const MaybeError& error = std::nullopt);
// The same for a message of several lines, joined by line breaks.
[[noreturn]] void HandleErrorAndExit(std::initializer_list<std::string_view> messageLines,
                                     const MaybeError& error = std::nullopt);

// The advice printed when the update service cannot be reached.
[[noreturn]] void HandleUnableToConnectErrorAndExit(const MaybeError& error = std::nullopt);

// The keyword line itself, for callers that print one without exiting.
std::string KeywordLine(std::string_view message, const MaybeError& error = std::nullopt);
std::string KeywordLine(std::initializer_list<std::string_view> messageLines, const MaybeError& error = std::nullopt);

}  // namespace console
