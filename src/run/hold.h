// Holds: "nothing at or above level L". Levels are cumulative, so a hold is
// a ceiling: a held run lists, downloads and applies only what lies below
// it. `update --hold` sets one, `--revert` sets one at the first level it
// took away, `--unhold` lifts it; it lives in config.yaml.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/installation.h"

namespace run {

// --for's text: a whole number of s, m, h, d or w ("90m", "7d"), in
// milliseconds; none for anything else or a span beyond ten years.
std::optional<int64_t> ParseDuration(std::string_view text);

// --until's text: "YYYY-MM-DD" (the start of that day) or
// "YYYY-MM-DDThh:mm:ssZ", in UTC, as milliseconds since the epoch; none for
// anything else.
std::optional<int64_t> ParseDate(std::string_view text);

struct HoldRequest {
  int64_t Level = 0;
  std::optional<std::string> For;    // --for
  std::optional<std::string> Until;  // --until
  std::string Reason;
};

// `update --hold`: checks the request (a level above the product's, a
// duration or date that parses and lies ahead, a reason of one short line),
// stores the hold, says so and ends the process with status 0. A refusal
// changes nothing.
[[noreturn]] void SetHold(const config::Installation& installation, config::ConfigWriter& writer,
                          const HoldRequest& request);

// `update --unhold`: lifts the hold, if there is one, says so and ends the
// process with status 0.
[[noreturn]] void LiftHold(const config::Installation& installation, config::ConfigWriter& writer);

// The hold a revert from the product to `backup` sets: at the first level
// it takes away, the lowest level the product's newer update logs started
// from; none when the backup stands at the product's level.
std::optional<config::Hold> HoldAfterRevert(const std::string& productRoot, const std::string& backup);

// The hold that caps this run, when one does: none when there is none, when
// --ignore-hold (said in a line), when it has expired (said once: a run that
// stores lifts it, a dry run only says so), or when the user's own cap lies
// below it. `store` is false for a dry run.
std::optional<config::Hold> HoldOfRun(config::Installation& installation, config::ConfigWriter& writer, bool ignoreHold,
                                      int64_t userGivenTimestamp, bool store);

// Whether the hold caps a run, as HoldOfRun decides it, without a word
// said or stored: in force (not expired), not ignored, and not below a cap
// of the user's.
bool HoldCapsRun(const config::Hold& hold, bool ignoreHold, int64_t userGivenTimestamp);

// The level cap a held run lists with.
inline int64_t HeldCap(const config::Hold& hold) { return hold.Level - 1; }

// "held at L (reason, until …): N newer update(s) not applied", once a run
// has counted N, when N is more than 0.
void SayHeldBack(const config::Hold& counted);

// The hold as the JSON documents give it: `level`, `since` and `until`
// (RFC 3339, UTC; `until` null for a hold until lifted), `reason` and
// `newer_available` (null before a held run counted them).
nlohmann::ordered_json HoldJson(const config::Hold& hold);

// What a held run found: the hold with the updates it kept back counted
// from the check's count and the capped listing's.
config::Hold CountHeldBack(const config::Hold& hold, int64_t found, int64_t listed);

}  // namespace run
