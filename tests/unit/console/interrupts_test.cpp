/*
 * Checks how a registration from console::HandleInterrupts reacts to SIGINT and SIGTERM, by
 * sending real signals inside child processes and comparing output, error output and exit status
 * with one expected Result. The cleanups write to standard error, so the text there tells whether
 * one ran, how often and on which thread. While a registration is active, the child's main thread
 * waits and the watcher ends the process; after End or destruction, the signal has to act as it
 * did before the registration.
 */
#include "console/interrupts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console/output.h"
#include "support/run.h"

namespace {

using support::Result;

// Each scenario runs in its own child, since it changes signal dispositions
// and may end the process. The alarm only turns a hung child into a failure.
Result runGuarded(const std::function<void()>& body) {
  return support::RunInChild([&] {
    ::alarm(60);
    body();
  });
}

// The main thread of a guarded child only waits; ending the process is the
// watcher's job.
[[noreturn]] void waitForever() {
  // pause returns after a handler has run, hence the loop. If this function came back, the child
  // would end by itself with status 0 and hide a watcher that did nothing.
  for (;;) ::pause();
}

std::function<void()> reportingCleanup() {
  // The id is taken here and not when the cleanup runs, so this must be called on the child's main
  // thread.
  const auto mainThread = std::this_thread::get_id();
  return [mainThread] {
    console::WriteErr(std::this_thread::get_id() == mainThread ? "cleanup on main thread\n" : "cleanup on watcher\n");
  };
}

struct SignalsCase {
  const char* name;
  std::vector<int> signals;
};

TEST(InterruptsTest, SignalRunsCleanupOnceOnWatcherAndEndsWithStatus1) {
  const SignalsCase cases[] = {
      {"SIGINT", {SIGINT}},
      {"SIGTERM", {SIGTERM}},
      {"SIGINT then SIGTERM", {SIGINT, SIGTERM}},
      {"SIGTERM twice", {SIGTERM, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = runGuarded([&] {
      auto registration = console::HandleInterrupts(reportingCleanup());
      // The signals go out back to back, so the second may arrive before or during the cleanup;
      // one line of output is expected either way.
      for (int sig : c.signals) ::kill(::getpid(), sig);
      waitForever();
    });
    EXPECT_EQ(r, (Result{"", "cleanup on watcher\n", 1}));
  }
}

TEST(InterruptsTest, SignalDuringCleanupNeitherInterruptsNorRestartsIt) {
  const Result r = runGuarded([] {
    auto registration = console::HandleInterrupts([] {
      console::WriteErr("begin\n");
      ::kill(::getpid(), SIGINT);
      ::kill(::getpid(), SIGTERM);
      // This line appears only if the two signals sent just before neither killed the child nor
      // cut the cleanup short. A restarted cleanup would show as a second "begin".
      console::WriteErr("end\n");
    });
    ::kill(::getpid(), SIGINT);
    waitForever();
  });
  EXPECT_EQ(r, (Result{"", "begin\nend\n", 1}));
}

struct AfterEndCase {
  const char* name;
  int signal;
  void (*before)(int);  // the disposition the registration found
  bool destroy;         // destroy the registration instead of calling End
  int status;
};

TEST(InterruptsTest, AfterEndSignalsHaveTheirEarlierEffectAndCleanupNeverRuns) {
  const AfterEndCase cases[] = {
      {.name = "SIGINT after End", .signal = SIGINT, .before = SIG_DFL, .destroy = false, .status = 128 + SIGINT},
      {.name = "SIGINT after destruction",
       .signal = SIGINT,
       .before = SIG_DFL,
       .destroy = true,
       .status = 128 + SIGINT},
      {.name = "SIGTERM after End", .signal = SIGTERM, .before = SIG_DFL, .destroy = false, .status = 128 + SIGTERM},
      {.name = "ignored SIGTERM stays ignored", .signal = SIGTERM, .before = SIG_IGN, .destroy = false, .status = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body has no wait at its end: a signal with its default effect kills the child at the
    // kill call, giving 128 + 2 = 130 for SIGINT, while an ignored one lets the body return with
    // status 0.
    const Result r = runGuarded([&] {
      ::signal(c.signal, c.before);
      auto registration = console::HandleInterrupts([] { console::WriteErr("cleanup\n"); });
      if (c.destroy) {
        registration.reset();
      } else {
        registration->End();
        registration->End();  // a second End is harmless
      }
      ::kill(::getpid(), c.signal);
    });
    EXPECT_EQ(r, (Result{"", "", c.status}));
  }
}

TEST(InterruptsTest, NewRegistrationAfterEndGuardsAgain) {
  const Result r = runGuarded([] {
    auto first = console::HandleInterrupts([] { console::WriteErr("first\n"); });
    first->End();
    auto second = console::HandleInterrupts([] { console::WriteErr("second\n"); });
    ::kill(::getpid(), SIGINT);
    waitForever();
  });
  EXPECT_EQ(r, (Result{"", "second\n", 1}));
}

}  // namespace
