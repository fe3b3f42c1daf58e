#include <malloc.h>

#include "build_settings.h"
#include "cli/root.h"
#include "console/exits.h"
#include "console/interrupts.h"
#include "console/output.h"
#include "settings/settings.h"

namespace {

// Before anything else, before even the shared libraries set themselves up
// (which takes most of a start, and opens files): no file may take the
// descriptor of a closed standard stream, and no interrupt may end the
// process before the command has decided what one owes.
void beforeEverything(int, char**, char**) {
  console::OccupyClosedStandardStreams();
  console::HoldInterrupts();
}

// The executable's preinit functions run before any library's initialisers.
[[gnu::used, gnu::section(".preinit_array")]] void (*const preinit)(int, char**, char**) = &beforeEverything;

}  // namespace

int main(int argc, char** argv) {
  // The allocator otherwise raises its threshold for mapping a block of its
  // own each time such a block is freed, after which the copy's and the
  // download's buffers of a MiB stay resident in each thread's pool: kept
  // fixed, a large buffer goes back to the system when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  settings::RepoAPIUrl = UPDATE_REPO_API_URL;
  settings::DefaultTokenURL = UPDATE_DEFAULT_TOKEN_URL;
  settings::DefaultAppKey = UPDATE_DEFAULT_APP_KEY;
  settings::ContactPageURL = UPDATE_CONTACT_PAGE_URL;
  settings::InPlaceUpdatesVersion = UPDATE_VERSION;
  settings::BuildDate = UPDATE_BUILD_DATE;

  cli::Execute(argc, argv);
  console::RunExitCleanups();
  return 0;
}
