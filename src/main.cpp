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
