/*
 * Narrows the parsed flags to the six fields a run reads; Password must already be filled when it
 * comes from standard input.
 */
#include "cli/flags.h"

namespace cli {

run::RunFlags RunFlagsOf(const Flags& flags) {
  return run::RunFlags{.Username = flags.Username,
                       .Password = flags.Password,
                       .Channel = flags.Channel,
                       .UserGivenTimestamp = flags.UserGivenTimestamp,
                       .Details = flags.Details,
                       .IgnoreHold = flags.IgnoreHold};
}

}  // namespace cli
