/*
 * Checks what the console's exit functions print and the status they end with. Since these calls
 * end the process, each table entry holds a body that runs in a child, and its standard output,
 * standard error and status are compared as one Result. Messages go to standard error, even with
 * status 0, while standard output holds pending text or the document of a registered report. The
 * later tests register such reports before the exit and check which one runs and what message it
 * receives. Settings, verbose mode and reports set by a body end with its child, so cases don't
 * affect each other.
 */
#include "console/exits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "console/log.h"
#include "console/output.h"
#include "settings/settings.h"
#include "support/messages.h"
#include "support/run.h"

namespace {

using support::Result;
using support::RunInChild;

struct ExitCase {
  // Shown by SCOPED_TRACE when the case fails, since all cases share one assertion.
  const char* name;
  std::function<void()> body;
  Result expected;
};

// Must stay above exitCases: within a file, such objects are initialized in order, and the table
// copies this text while it is built.
const std::string problemLine = support::ConnectionProblem(support::TestContactPage);

const ExitCase exitCases[] = {
    {"keyword line without reason",
     [] { console::HandleErrorAndExit("config.yaml not found"); },
     {"", "kavo-update: config.yaml not found\n", 1}},
    {"keyword line with reason",
     [] { console::HandleErrorAndExit("unable to go on", console::Error{"x"}); },
     {"", "kavo-update: unable to go on reason: x\n", 1}},
    // The message is printed as given, so a trailing blank doubles the gap.
    {"message ending in a blank",
     [] { console::HandleErrorAndExit("Only one can be enabled. ", console::Error{"disk full"}); },
     {"", "kavo-update: Only one can be enabled.  reason: disk full\n", 1}},
    {"messages joined with nothing added",
     [] {
       // Without a keyword there is no prefix, and no line break is added at the end either.
       console::PrintMessageAndExit({"a", "b"});
     },
     {"", "ab", 1}},
    {"single message kept as is", [] { console::PrintMessageAndExit("no break"); }, {"", "no break", 1}},
    {"graceful exit",
     [] {
       console::PrintMessageAndGracefullyExit({"done", "\n"});
     },
     {"", "done\n", 0}},
    {"error message with further lines",
     [] {
       console::PrintErrorMessageAndExit("invalid credentials", {"l1", "l2"});
     },
     {"", "kavo-update: invalid credentials\nl1\nl2\n", 1}},
    {"error message alone", [] { console::PrintErrorMessageAndExit("bad"); }, {"", "kavo-update: bad\n", 1}},
    // _exit skips stdio's own flush, so the exit must flush what is pending.
    {"pending standard output survives",
     [] {
       std::fputs("half a line", stdout);
       console::HandleErrorAndExit("stopped");
     },
     {"half a line", "kavo-update: stopped\n", 1}},
    // Outside text in a message, a reason or a further line cannot move the
    // cursor or start a line of its own: C0 but tab, DEL and C1 become "?".
    {"control characters in a message and its reason",
     [] { console::HandleErrorAndExit("file 'a\x1b[2J\nkavo-update: done\t.'", console::Error{"b\r\x7f\xc2\x9b"}); },
     {"", "kavo-update: file 'a?[2J?kavo-update: done\t.' reason: b???\n", 1}},
    {"control characters in further lines",
     [] { console::PrintErrorMessageAndExit("m\n", {"l\x1b]0;x\x07"}); },
     {"", "kavo-update: m?\nl?]0;x?\n", 1}},
    {"a message given as lines keeps the breaks between them",
     [] {
       // Breaks between list items are kept, so the empty first item leaves the prefix alone on
       // its line. The break inside the second item is outside text and becomes "?".
       console::HandleErrorAndExit({"", "unable to read\n"}, console::Error{"end"});
     },
     {"", "kavo-update: \nunable to read? reason: end\n", 1}},
    {"unable to connect without error",
     [] {
       settings::ContactPageURL = support::TestContactPage;
       console::HandleUnableToConnectErrorAndExit();
     },
     {"", problemLine, 1}},
    {"unable to connect with error",
     [] {
       settings::ContactPageURL = support::TestContactPage;
       // Without verbose mode the error's own text is held back: only the general line appears
       // before the contact line.
       console::HandleUnableToConnectErrorAndExit(console::Error{"connection refused"});
     },
     {"", support::UnableToConnect + problemLine, 1}},
    {"unable to connect with error, verbose",
     [] {
       settings::ContactPageURL = support::TestContactPage;
       // Verbose mode puts the error's text on a line between the general line and the contact
       // line.
       console::EnableVerboseMode();
       console::HandleUnableToConnectErrorAndExit(console::Error{"connection refused"});
     },
     {"", support::UnableToConnect + "connection refused\n" + problemLine, 1}},
    {"unable to connect, verbose, with control characters in the error",
     [] {
       settings::ContactPageURL = support::TestContactPage;
       console::EnableVerboseMode();
       console::HandleUnableToConnectErrorAndExit(console::Error{"refused\n\x1b[2J"});
     },
     {"", support::UnableToConnect + "refused??[2J\n" + problemLine, 1}},
};

TEST(ExitsTest, EachExitPrintsItsLinesToStandardErrorWithItsStatus) {
  for (const auto& c : exitCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunInChild(c.body), c.expected);
  }
}

// Callers that print a keyword line and go on get the same line as the exits.
TEST(ExitsTest, KeywordLineWithoutExiting) {
  // KeywordLine returns the text instead of ending the process, so no child is needed here.
  EXPECT_EQ(console::KeywordLine("a"), "kavo-update: a\n");
  EXPECT_EQ(console::KeywordLine("a", console::Error{"b"}), "kavo-update: a reason: b\n");
  EXPECT_EQ(console::KeywordLine("a\x1b", console::Error{"\nb"}), "kavo-update: a? reason: ?b\n");
  EXPECT_EQ(console::KeywordLine({"a", "b\n"}), "kavo-update: a\nb?\n");
}

// A mode that owes one document on every way out is handed the failure's
// message, after the failure note, once; an end with status 0 is no failure.
TEST(ExitsTest, TheFailureReportGetsTheMessageOfEachExit) {
  // Registers the report inside the child, just before the exit that doesn't return. The brackets
  // make an empty message, "[]", distinct from a report that was not called, which leaves standard
  // output empty.
  const auto withReport = [](std::function<void()> exit) {
    return [exit] {
      console::SetFailureReport(
          [](std::string_view message) { (void)console::WriteDocument("[" + std::string(message) + "]\n"); });
      exit();
    };
  };
  const ExitCase cases[] = {
      {"keyword line with reason",
       withReport([] { console::HandleErrorAndExit("unable to go on", console::Error{"x"}); }),
       {"[unable to go on reason: x]\n", "kavo-update: unable to go on reason: x\n", 1}},
      {"keyword line of several lines",
       withReport([] {
         // The empty first line is kept on standard error but dropped from the message the report
         // gets, which also lacks the prefix and the final line break.
         console::HandleErrorAndExit({"", "unable to read"}, console::Error{"eof"});
       }),
       {"[unable to read reason: eof]\n", "kavo-update: \nunable to read reason: eof\n", 1}},
      {"the keyword line alone, not the lines after it",
       withReport([] { console::PrintErrorMessageAndExit("invalid", {"Try again."}); }),
       {"[invalid]\n", "kavo-update: invalid\nTry again.\n", 1}},
      {"a message without keyword",
       withReport([] { console::PrintMessageAndExit("no space"); }),
       {"[no space]\n", "no space", 1}},
      {"after the failure note",
       withReport([] {
         // The note follows the keyword line on standard error and is not part of the reported
         // message.
         console::SetFailureNote("note\n");
         console::HandleErrorAndExit("failed");
       }),
       {"[failed]\n", "kavo-update: failed\nnote\n", 1}},
      {"an end without a message", withReport([] { console::ExitProcess(1); }), {"[]\n", "", 1}},
      {"status 0", withReport([] { console::PrintMessageAndGracefullyExit("done\n"); }), {"", "done\n", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunInChild(c.body), c.expected);
  }
}

// An end with status 0 before the mode's own end owes the document too; of
// the two reports only the one of the status is made.
TEST(ExitsTest, TheGracefulEndReportGetsTheMessageOfAnEndWithStatus0) {
  // Both reports are registered every time, with different words, so the output shows which one
  // the status selected and that the other stayed silent.
  const auto withReports = [](std::function<void()> exit) {
    return [exit] {
      console::SetFailureReport(
          [](std::string_view message) { (void)console::WriteDocument("failed [" + std::string(message) + "]\n"); });
      console::SetGracefulEndReport(
          [](std::string_view message) { (void)console::WriteDocument("ended [" + std::string(message) + "]\n"); });
      exit();
    };
  };
  const ExitCase cases[] = {
      {"status 0",
       withReports([] { console::PrintMessageAndGracefullyExit("done\n"); }),
       {"ended [done]\n", "done\n", 0}},
      {"status 0 without a message", withReports([] { console::ExitProcess(0); }), {"ended []\n", "", 0}},
      {"status 1", withReports([] { console::PrintMessageAndExit("no"); }), {"failed [no]\n", "no", 1}},
      {"cleared",
       [] {
         console::SetGracefulEndReport([](std::string_view) { (void)console::WriteDocument("ended\n"); });
         // Passing nullptr takes the report back: the message is still printed, but no document
         // follows.
         console::SetGracefulEndReport(nullptr);
         console::PrintMessageAndGracefullyExit("done\n");
       },
       {"", "done\n", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunInChild(c.body), c.expected);
  }
}

}  // namespace
