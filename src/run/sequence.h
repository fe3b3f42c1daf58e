// The update run: the steps a plain `update` takes, in order, each owned by
// its own module. Every failure ends the process inside the step that meets
// it; the sequence never sees an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/installation.h"
#include "console/interrupts.h"
#include "run/driver.h"
#include "service/exchange.h"

namespace run {

// What the command line hands to the steps.
struct RunFlags {
  std::string Username{};
  std::string Password{};
  std::string Channel{};
  int64_t UserGivenTimestamp = 0;
  bool Details = false;  // list the merge's plan before it is applied
  bool IgnoreHold = false;
};

// Ctrl-C or a termination from now on ends the process with the run's
// interrupt line, through the exit clean-ups (which remove its scratch files
// and a partial backup) and the report of a mode that owes a document.
std::unique_ptr<console::InterruptRegistration> HandleRunInterrupts();

// Login, the tool's own update, registration, channel, check, backup and
// the application of the updates, on the installation start-up made; each
// fact a step learns is stored through the writer, and the next step gets
// the installation as it then is. Returns when the run is complete, with
// where it stored the PDF summary (empty: none).
// Behind an exchange without a connection (a bundle) there is no login and
// no check for a newer tool, and the channel is the flags' one when the
// product has none.
std::string UpdateProduct(config::Installation installation, config::ConfigWriter& writer, const RunFlags& flags,
                          const service::Exchange& exchange = service::Online());

// The same run as far as the merge's plan, which it returns: it refuses
// where a run refuses, logs in (the renewed tokens are stored) and
// registers the product, but never installs a newer tool, takes no backup,
// writes nothing into the product but config.yaml's login and registration,
// asks for no summary and writes no update log. With no updates the plan is
// empty and both levels are the product's.
// The installation is left as the plan saw it: the login and registration
// stored, the channel chosen.
PlannedUpdates PlanProduct(config::Installation& installation, config::ConfigWriter& writer, const RunFlags& flags,
                           const service::Exchange& exchange = service::Online());

// The first steps of a run, for the modes that talk to the service besides
// it: the renewed or credential login, stored; the product registered on
// its first run, stored; the channel chosen, stored when `store`.
config::Installation Authenticate(const config::Installation& installation, config::ConfigWriter& writer,
                                  const RunFlags& flags);
config::Installation RegisterProductOnce(const config::Installation& installation, config::ConfigWriter& writer,
                                         const service::Exchange& exchange = service::Online());
config::Installation ChooseRunChannel(config::Installation installation, config::ConfigWriter& writer,
                                      const RunFlags& flags, bool store);

}  // namespace run
