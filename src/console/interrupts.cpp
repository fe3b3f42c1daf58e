#include "console/interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "console/exits.h"

namespace console {

namespace {

// The signal handler may only touch these: a pipe to wake the watcher, and a
// flag that makes the pipe a queue of at most one pending signal. The pipe
// lives as long as the process, so a handler still running on another thread
// while a registration ends never writes to a descriptor closed under it.
std::atomic<int> signalPipeWrite{-1};
int signalPipeRead = -1;
std::atomic<bool> signalPending{false};

extern "C" void onSignal(int) {
  if (signalPending.exchange(true)) return;  // queue full: held or dropped
  int fd = signalPipeWrite.load();
  if (fd >= 0) {
    const int saved = errno;
    char byte = 1;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    errno = saved;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Creates the process-wide signal pipe once and empties it of anything a
// late signal of an earlier registration left in it.
console::MaybeError prepareSignalPipe() {
  if (signalPipeRead < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SystemError("pipe", "", errno);
    signalPipeRead = fds[0];
    signalPipeWrite.store(fds[1]);
  }
  char buf[64];
  while (::read(signalPipeRead, buf, sizeof buf) > 0) {
  }
  return std::nullopt;
}

// The clean-ups of the registrations alive, outermost first. Only the
// outermost installs the handlers and a watcher; a signal runs the innermost
// clean-up, which knows best what is half done. The watcher holds the lock
// from then on, so an inner registration cannot end, and its clean-up's
// captures cannot go, while the clean-up runs.
std::mutex stackMutex;
std::vector<std::function<void()>> cleanupStack;

}  // namespace

namespace {

// Whether an outermost registration has its handlers installed.
std::atomic<bool> watching{false};

sigset_t heldSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void HoldInterrupts() {
  const sigset_t signals = heldSignals();
  (void)::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void ReleaseInterrupts() {
  const sigset_t signals = heldSignals();
  sigset_t pending;
  sigemptyset(&pending);
  (void)::sigpending(&pending);
  const bool arrived = sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
  (void)::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  // The handler has run by now; the watcher ends the process.
  if (arrived && watching.load()) {
    for (;;) ::pause();
  }
}

struct InterruptRegistration::State {
  int stopPipe[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  std::thread watcher;
  bool active = false;
  bool outermost = false;
  size_t depth = 0;  // this registration's place in cleanupStack
};

InterruptRegistration::InterruptRegistration(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptRegistration::~InterruptRegistration() { End(); }

void InterruptRegistration::End() {
  if (!state_ || !state_->active) return;
  state_->active = false;
  {
    std::lock_guard lock(stackMutex);
    if (cleanupStack.size() > state_->depth) cleanupStack.resize(state_->depth);
  }
  if (!state_->outermost) return;
  // Ordinary effect first, so nothing arriving from now on reaches the watcher.
  ::sigaction(SIGINT, &state_->oldInt, nullptr);
  ::sigaction(SIGTERM, &state_->oldTerm, nullptr);
  watching.store(false);
  char byte = 1;
  [[maybe_unused]] auto n = ::write(state_->stopPipe[1], &byte, 1);
  state_->watcher.join();
  closeFd(state_->stopPipe[0]);
  closeFd(state_->stopPipe[1]);
}

std::unique_ptr<InterruptRegistration> HandleInterrupts(std::function<void()> cleanup) {
  auto state = std::make_unique<InterruptRegistration::State>();
  {
    std::lock_guard lock(stackMutex);
    state->depth = cleanupStack.size();
    state->outermost = cleanupStack.empty();
    cleanupStack.push_back(cleanup ? std::move(cleanup) : [] {});
  }
  state->active = true;
  if (!state->outermost) return std::unique_ptr<InterruptRegistration>(new InterruptRegistration(std::move(state)));

  console::MaybeError err = prepareSignalPipe();
  if (!err && ::pipe2(state->stopPipe, O_CLOEXEC) != 0) err = SystemError("pipe", "", errno);
  if (err) HandleErrorAndExit("unable to watch for interrupts", err);
  signalPending.store(false);

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &state->oldInt);
  ::sigaction(SIGTERM, &action, &state->oldTerm);
  watching.store(true);

  const int signalRead = signalPipeRead;
  const int stopRead = state->stopPipe[0];
  state->watcher = std::thread([signalRead, stopRead] {
    pollfd fds[2] = {{signalRead, POLLIN, 0}, {stopRead, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        stackMutex.lock();  // never released: the process ends here
        if (!cleanupStack.empty()) cleanupStack.back()();
        ExitProcess(1);
      }
      if (fds[1].revents) return;
    }
  });
  return std::unique_ptr<InterruptRegistration>(new InterruptRegistration(std::move(state)));
}

}  // namespace console
