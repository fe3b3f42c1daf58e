// Guards a piece of work (a run, a download) against Ctrl-C and termination:
// while a registration lives, SIGINT and SIGTERM run the clean-up once on a
// watcher thread and end the process with status 1.
#pragma once

#include <functional>
#include <memory>

namespace console {

// The line a step that is interrupted prints before its clean-up.
inline constexpr const char* interruptLineMsg = "Interrupt signal received. Deleting the temp files...\n\n";

class InterruptRegistration {
 public:
  InterruptRegistration(const InterruptRegistration&) = delete;
  InterruptRegistration& operator=(const InterruptRegistration&) = delete;
  ~InterruptRegistration();

  // Gives both signals their ordinary effect back and stops the watcher.
  // Safe to call more than once.
  void End();

  struct State;

 private:
  friend std::unique_ptr<InterruptRegistration> HandleInterrupts(std::function<void()> cleanup);
  explicit InterruptRegistration(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Called first thing in main, before any other thread exists: SIGINT and
// SIGTERM wait, blocked, until the command knows how they must end it (a
// mode that owes a document installs its guard first), so that no moment of
// the process is left where one ends it without what it owes.
void HoldInterrupts();
// Lets them through again. One that arrived while they were held takes its
// effect here, before the caller goes on: under a registration, the
// watcher ends the process and this never returns; otherwise the signal's
// ordinary effect ends it.
void ReleaseInterrupts();

// Registrations nest: while an inner one lives, a signal runs its clean-up
// alone. They must end in the reverse order of their making.
std::unique_ptr<InterruptRegistration> HandleInterrupts(std::function<void()> cleanup);

}  // namespace console
