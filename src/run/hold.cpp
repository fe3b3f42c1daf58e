/*
 * Turns the hold options of `update` into a stored ceiling on levels and decides, run by run,
 * whether that ceiling applies. Setting and lifting go through the ConfigWriter and end the
 * process, and a hold after a revert is worked out from the logged runs and handed back to the
 * caller. A run asks HoldOfRun for its hold, and once it has listed updates, CountHeldBack puts
 * the number kept back into a copy that SayHeldBack and HoldJson report. Times are milliseconds
 * since the epoch, and a hold without an end lasts until it is lifted.
 */
#include "run/hold.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

#include "console/exits.h"
#include "console/output.h"
#include "run/product_state.h"
#include "updates/update_log.h"

namespace run {

namespace {

constexpr const char* heldMsg = "Updates at level {} and above are held{}. 'update --unhold' lifts the hold.\n";
constexpr const char* liftedMsg = "The hold at level {} is lifted.\n";
constexpr const char* noHoldMsg = "There is no hold to lift.\n";
constexpr const char* ignoredMsg = "The hold at level {} is ignored for this run.\n";
constexpr const char* expiredMsg = "The hold at level {} ended {}: updates at and above it apply again.\n";
constexpr const char* heldLineMsg = "held at {}{}: {} newer update(s) not applied\n";
constexpr const char* levelTooSmallMsg = "the level of '--hold' must be 1 or more.";
constexpr const char* holdsNothingMsg = "a hold at level {} holds nothing: the product is at level {} already.";
constexpr const char* badDurationMsg =
    "'--for {}' is no duration: give a whole number and s, m, h, d or w, as in '--for 7d'.";
constexpr const char* badDateMsg = "'--until {}' is no date: give YYYY-MM-DD or YYYY-MM-DDThh:mm:ssZ, in UTC.";
constexpr const char* pastDateMsg = "'--until {}' lies in the past.";
constexpr const char* badReasonMsg = "'--reason' must be one line of at most {} bytes.";
constexpr const char* revertReason = "reverted";

constexpr int64_t second = 1000;
constexpr int64_t minute = 60 * second;
constexpr int64_t hour = 60 * minute;
constexpr int64_t day = 24 * hour;
constexpr int64_t week = 7 * day;
// Ten years hold at most three leap days: 10 * 365 + 3 = 3653.
constexpr int64_t tenYears = 3653 * day;

int64_t nowMs() {
  using namespace std::chrono;
  // The wall clock, not a steady one: the result is stored and compared with calendar dates from
  // ParseDate, also by later processes.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool digitsOnly(std::string_view text) {
  // std::from_chars would take a leading minus and stop quietly at the first other character, so
  // "-5" and "7x" have to be refused here.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> number(std::string_view text) {
  int value = 0;
  if (!digitsOnly(text)) return std::nullopt;
  // Digits too many for an int end here as out of range.
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) return std::nullopt;
  return value;
}

// "(reason, until …)" with what the hold has of both; nothing without either.
std::string detailsOf(const config::Hold& hold) {
  // The result starts with a space because heldLineMsg puts it straight after the level: "held at
  // 12 (reverted): ...".
  std::vector<std::string> parts;
  if (!hold.Reason.empty()) parts.push_back(hold.Reason);
  if (hold.Until) parts.push_back("until " + updates::FormatUTC(*hold.Until));
  if (parts.empty()) return "";
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
  return " (" + joined + ")";
}

}  // namespace

std::optional<int64_t> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  int64_t scale = 0;
  switch (unit) {
    case 's':
      scale = second;
      break;
    case 'm':
      scale = minute;
      break;
    case 'h':
      scale = hour;
      break;
    case 'd':
      scale = day;
      break;
    case 'w':
      scale = week;
      break;
    default:
      return std::nullopt;
  }
  const std::optional<int> count = number(text.substr(0, text.size() - 1));
  // Dividing the limit keeps the multiplication below from overflowing. For weeks, 3653 / 7 gives
  // 521, so "521w" passes and "522w" does not.
  if (!count || *count < 1 || *count > tenYears / scale) return std::nullopt;
  return *count * scale;
}

std::optional<int64_t> ParseDate(std::string_view text) {
  // YYYY-MM-DD, then optionally Thh:mm:ssZ.
  if (text.size() != 10 && text.size() != 20) return std::nullopt;
  // The length check above makes these fixed positions valid to read.
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = number(text.substr(0, 4));
  const auto month = number(text.substr(5, 2));
  const auto day = number(text.substr(8, 2));
  // A date alone keeps these zeros and so means midnight. The names hide the constants of the same
  // name within this function; `sec` leaves `second` visible for the return.
  std::optional<int> hour = 0, minute = 0, sec = 0;
  if (text.size() == 20) {
    if (text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z') return std::nullopt;
    hour = number(text.substr(11, 2));
    minute = number(text.substr(14, 2));
    sec = number(text.substr(17, 2));
  }
  if (!year || !month || !day || !hour || !minute || !sec) return std::nullopt;
  // Only a coarse check of the day, as month lengths are left to timegm. Years from 1970 on keep
  // the result from being negative, so -1 from timegm can only mean failure.
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *sec > 59) {
    return std::nullopt;
  }
  std::tm broken{};
  broken.tm_year = *year - 1900;
  broken.tm_mon = *month - 1;
  broken.tm_mday = *day;
  broken.tm_hour = *hour;
  broken.tm_min = *minute;
  broken.tm_sec = *sec;
  // timegm reads the fields as UTC and normalises them in place: 2023-02-30 becomes 2 March, so
  // tm_mday is 2 instead of 30 and the comparison below refuses it.
  const std::time_t when = ::timegm(&broken);
  // A day the month does not have (02-30) comes back as another date.
  if (when == -1 || broken.tm_mday != *day || broken.tm_mon != *month - 1) return std::nullopt;
  return int64_t{when} * second;
}

void SetHold(const config::Installation& installation, config::ConfigWriter& writer, const HoldRequest& request) {
  // The checks rely on this call not returning: further down, optionals are dereferenced right
  // after it. All of them come before StoreHold, so a refused request leaves the stored hold
  // alone.
  if (request.Level < 1) console::PrintErrorMessageAndExit(levelTooSmallMsg);
  if (request.Reason.size() > config::MaxHoldReasonBytes || console::HasControlCharacters(request.Reason) ||
      request.Reason.find('\n') != std::string::npos) {
    console::PrintErrorMessageAndExit(fmt::format(badReasonMsg, config::MaxHoldReasonBytes));
  }
  // Read once, so that Since, the end of a `For` span and the test for a past date share the same
  // instant.
  const int64_t now = nowMs();
  config::Hold hold{.Level = request.Level, .Since = now, .Until = std::nullopt, .Reason = request.Reason};
  if (request.For) {
    const std::optional<int64_t> span = ParseDuration(*request.For);
    if (!span) console::PrintErrorMessageAndExit(console::Shown(badDurationMsg, *request.For));
    hold.Until = now + *span;
  }
  // Comes after `For`, so a request with both ends up with the date.
  if (request.Until) {
    hold.Until = ParseDate(*request.Until);
    if (!hold.Until) console::PrintErrorMessageAndExit(console::Shown(badDateMsg, *request.Until));
    // An end equal to now is refused too, matching HoldOfRun, which counts such a hold as expired.
    if (*hold.Until <= now) console::PrintErrorMessageAndExit(console::Shown(pastDateMsg, *request.Until));
  }
  const int64_t applied = LevelOf(LoggedRuns(installation.ProductRoot));
  // A hold at L still allows L - 1, so with the product at level 5 a hold at 5 is refused and one
  // at 6 is accepted.
  if (applied >= request.Level) console::PrintErrorMessageAndExit(fmt::format(holdsNothingMsg, request.Level, applied));
  (void)writer.StoreHold(hold);
  const std::string until = hold.Until ? " until " + updates::FormatUTC(*hold.Until) : "";
  console::PrintMessageAndGracefullyExit(fmt::format(heldMsg, hold.Level, until));
}

void LiftHold(const config::Installation& installation, config::ConfigWriter& writer) {
  if (!installation.Hold) console::PrintMessageAndGracefullyExit(noHoldMsg);
  (void)writer.StoreHold(std::nullopt);
  // Takes the level from the installation as passed in, which must still carry the hold after the
  // store.
  console::PrintMessageAndGracefullyExit(fmt::format(liftedMsg, installation.Hold->Level));
}

// With the backup at level 100 and product runs at 100, 300 (log started at 200) and 400 (started
// at 350), the first run is skipped and the hold lands on 200.
std::optional<config::Hold> HoldAfterRevert(const std::string& productRoot, const std::string& backup) {
  const int64_t kept = LevelOf(LoggedRuns(backup));
  std::optional<int64_t> first;
  for (const LoggedRun& run : LoggedRuns(productRoot)) {
    if (run.Level <= kept) continue;
    // A run applies several levels at once; its log names the first.
    int64_t level = run.Level;
    // A log start at or below the backup's level is passed over in favour of the run's own level;
    // otherwise the hold would cover levels the backup already has.
    if (run.Log && run.Log->StartTimestamp > kept && run.Log->StartTimestamp < level) level = run.Log->StartTimestamp;
    first = first ? std::min(*first, level) : level;
  }
  if (!first || *first < 1) return std::nullopt;
  return config::Hold{.Level = *first, .Since = nowMs(), .Until = std::nullopt, .Reason = revertReason};
}

std::optional<config::Hold> HoldOfRun(config::Installation& installation, config::ConfigWriter& writer, bool ignoreHold,
                                      int64_t userGivenTimestamp, bool store) {
  std::optional<config::Hold> hold = installation.Hold;
  if (!hold) return std::nullopt;
  // Expiry is tested before `ignoreHold`, so a storing run lifts an expired hold even when told to
  // ignore it.
  if (hold->Until && *hold->Until <= nowMs()) {
    console::WriteErr(fmt::format(expiredMsg, hold->Level, updates::FormatUTC(*hold->Until)));
    if (store) installation = writer.StoreHold(std::nullopt);
    return std::nullopt;
  }
  if (ignoreHold) {
    console::WriteErr(fmt::format(ignoredMsg, hold->Level));
    // Nothing is stored, so the hold is back in force for the next run.
    return std::nullopt;
  }
  // A cap of the user's below the hold holds back more than it does.
  if (userGivenTimestamp != 0 && userGivenTimestamp < hold->Level) return std::nullopt;
  return hold;
}

// Repeats the conditions of HoldOfRun, so a change to one must be made in both. With a hold at 10,
// a user's cap of 9 wins, while a cap of 10, or 0 for no cap, leaves the hold in charge.
bool HoldCapsRun(const config::Hold& hold, bool ignoreHold, int64_t userGivenTimestamp) {
  if (hold.Until && *hold.Until <= nowMs()) return false;
  if (ignoreHold) return false;
  return userGivenTimestamp == 0 || userGivenTimestamp >= hold.Level;
}

nlohmann::ordered_json HoldJson(const config::Hold& hold) {
  using Json = nlohmann::ordered_json;
  // An empty text from the formatter is given as null below, not as an empty string.
  const std::string since = RFC3339UTC(hold.Since);
  const std::string until = hold.Until ? RFC3339UTC(*hold.Until) : std::string();
  return Json{{"level", hold.Level},
              {"since", since.empty() ? Json(nullptr) : Json(since)},
              {"until", until.empty() ? Json(nullptr) : Json(until)},
              {"reason", hold.Reason},
              {"newer_available", hold.NewerAvailable ? Json(*hold.NewerAvailable) : Json(nullptr)}};
}

// With 7 updates found and 4 listed below the hold, 3 are kept back. A listing larger than the
// check's count gives 0, not a negative number.
config::Hold CountHeldBack(const config::Hold& hold, int64_t found, int64_t listed) {
  config::Hold counted = hold;
  // The check counts every update after the product's level, the listing
  // only those below the hold: the difference is what the hold keeps back.
  counted.NewerAvailable = std::max<int64_t>(0, found - listed);
  return counted;
}

void SayHeldBack(const config::Hold& counted) {
  // A hold that was not counted is treated like a count of 0 and prints nothing.
  const int64_t newer = counted.NewerAvailable.value_or(0);
  if (newer > 0) console::WriteErr(console::Shown(heldLineMsg, counted.Level, detailsOf(counted), newer));
}

}  // namespace run
