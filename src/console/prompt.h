// Reading what the user types on standard input.
#pragma once

#include <string>

#include "console/error.h"

namespace console {

// One line up to and including the line feed, returned without it. End of
// input before the line feed is an error, even after some characters. Reads
// byte by byte so nothing after the line is taken from a later reader.
MaybeError ReadLine(std::string& line);

// One line from the terminal on standard input with echo off; the terminal
// is set back as it was afterwards, also when the user interrupts. Standard
// input that is not a terminal is an error. The prompt goes to standard
// error once echo is off and an interrupt would set the terminal back, so
// nothing typed after it shows and a Ctrl-C at it never leaves echo off.
MaybeError ReadPassword(std::string& password, std::string_view prompt = {});

// The first line of standard input as a secret handed over by a program
// (a pipe or a file, never a terminal): at most `limit` bytes, without its
// line end ("\n" or "\r\n"); end of input ends the line too. Nothing after
// the line is read. Empty input and a longer line are errors.
MaybeError ReadSecretLine(std::string& secret, size_t limit);

// A mode that must never wait for an answer forbids the prompts before it
// runs: a step that would ask ends with a failure instead.
void ForbidPrompts();
bool PromptsForbidden();

// The text without the white space around it: ASCII blanks and the other
// Unicode white-space characters (no-break space, em space, …) in UTF-8.
std::string TrimWhiteSpace(const std::string& text);

}  // namespace console
