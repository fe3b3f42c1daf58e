#include "run/history.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <vector>

#include "console/output.h"

namespace run {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* noHistoryMsg = "History: none\n";
constexpr const char* historyHeadingMsg = "History: {} run(s), newest first\n";
constexpr const char* runHeadingMsg = "\nRun {}: {}\n";
constexpr const char* modeLineMsg = "  Mode: {}\n";
constexpr const char* endedLineMsg = "  Ended: {}\n";
constexpr const char* notEndedLineMsg = "  Ended: not recorded\n";
constexpr const char* userLineMsg = "  User: {}\n";
constexpr const char* userAccountLineMsg = "  User: {}, account {}\n";
constexpr const char* levelsLineMsg = "  Levels: {} -> {}\n";
constexpr const char* channelLineMsg = "  Channel: {}\n";
constexpr const char* updatesLineMsg = "  Updates: {}\n";
constexpr const char* backupLineMsg = "  Backup: {}\n";
constexpr const char* restoredLineMsg = "  Backup restored: {}\n";
constexpr const char* actionsLineMsg = "  Actions: {}\n";
constexpr const char* actionLineMsg = "    {:<8}  {}\n";
constexpr const char* omittedLineMsg = "    and {} more, not kept in the record ({})\n";
constexpr const char* conflictsLineMsg = "  Conflicts: {}\n";
constexpr const char* conflictLineMsg = "    {}\n";
constexpr const char* conflictsOmittedLineMsg = "    and {} more, not kept in the record\n";
constexpr const char* resolvedLineMsg = "    {}: resolved {} by {} ({})\n";
constexpr const char* messageLineMsg = "  Message: {}\n";

std::string levelShown(const std::optional<int64_t>& level) {
  if (!level) return "unknown";
  return *level < 0 ? std::string("none") : std::to_string(*level);
}

Json orNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }
Json orNull(const std::optional<int64_t>& level) { return level ? Json(*level) : Json(nullptr); }
Json timeOrNull(const std::optional<int64_t>& milliseconds) {
  return milliseconds ? orNull(RFC3339UTC(*milliseconds)) : Json(nullptr);
}

const config::RecordedResolution* resolutionOf(const config::RunRecord& record, const std::string& path) {
  for (const config::RecordedResolution& resolution : record.Resolutions) {
    if (resolution.Path == path) return &resolution;
  }
  return nullptr;
}

std::string recordText(const config::RunRecord& record, const ProductState& state) {
  std::string out = console::Shown(runHeadingMsg, RFC3339UTC(record.Started), ShownResult(record, state));
  out += console::Shown(modeLineMsg, record.Mode);
  out += record.Ended ? console::Shown(endedLineMsg, RFC3339UTC(*record.Ended)) : std::string(notEndedLineMsg);
  const std::string user = record.SystemUser.empty() ? std::string("unknown") : record.SystemUser;
  out += record.Account.empty() ? console::Shown(userLineMsg, user)
                                : console::Shown(userAccountLineMsg, user, record.Account);
  out += console::Shown(levelsLineMsg, levelShown(record.From), levelShown(record.To));
  if (!record.Channel.empty()) out += console::Shown(channelLineMsg, record.Channel);
  if (!record.Updates.empty()) {
    std::string numbers;
    for (const std::string& number : record.Updates) numbers += (numbers.empty() ? "" : " ") + number;
    out += console::Shown(updatesLineMsg, numbers);
  }
  const std::string backup = record.Backup.empty() ? std::string("none") : record.Backup;
  out += record.Mode == "revert" ? console::Shown(restoredLineMsg, backup) : console::Shown(backupLineMsg, backup);
  if (record.Mode != "revert") {
    out += console::Shown(actionsLineMsg, record.Actions.size() + record.ActionsOmitted);
    for (const config::RecordedAction& action : record.Actions) {
      out += console::Shown(actionLineMsg, action.Action, action.Path);
    }
    if (record.ActionsOmitted > 0) {
      std::string counts;
      for (const auto& [action, count] : record.ActionCounts) {
        counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", count, action);
      }
      out += console::Shown(omittedLineMsg, record.ActionsOmitted, counts);
    }
  }
  if (!record.Conflicts.empty() || record.ConflictsOmitted > 0) {
    out += console::Shown(conflictsLineMsg, record.Conflicts.size() + record.ConflictsOmitted);
    for (const std::string& path : record.Conflicts) {
      const config::RecordedResolution* resolution = resolutionOf(record, path);
      out += resolution ? console::Shown(resolvedLineMsg, path, RFC3339UTC(resolution->Time), resolution->SystemUser,
                                         resolution->How)
                        : console::Shown(conflictLineMsg, path);
    }
    if (record.ConflictsOmitted > 0) out += console::Shown(conflictsOmittedLineMsg, record.ConflictsOmitted);
  }
  if (!record.Message.empty()) out += console::Shown(messageLineMsg, record.Message);
  return out;
}

// The members a record adds to its entry of `runs`.
void addRecord(Json& entry, const config::RunRecord& record, const ProductState& state) {
  Json actions = Json::array();
  for (const config::RecordedAction& action : record.Actions) {
    actions.push_back({{"path", action.Path}, {"action", action.Action}});
  }
  Json counts = Json::object();
  for (const auto& [action, count] : record.ActionCounts) counts[action] = count;
  Json resolutions = Json::array();
  for (const config::RecordedResolution& resolution : record.Resolutions) {
    resolutions.push_back({{"path", resolution.Path},
                           {"how", resolution.How},
                           {"time", orNull(RFC3339UTC(resolution.Time))},
                           {"system_user", orNull(resolution.SystemUser)}});
  }
  entry["id"] = record.Started;
  entry["mode"] = record.Mode;
  entry["result"] = ShownResult(record, state);
  entry["started"] = orNull(RFC3339UTC(record.Started));
  entry["ended"] = timeOrNull(record.Ended);
  entry["system_user"] = orNull(record.SystemUser);
  entry["to"] = orNull(record.To);
  entry["backup"] = orNull(record.Backup);
  entry["actions"] = actions;
  entry["actions_omitted"] = record.ActionsOmitted;
  entry["action_counts"] = counts;
  entry["conflicts"] = record.Conflicts;
  entry["conflicts_omitted"] = record.ConflictsOmitted;
  entry["resolutions"] = resolutions;
  entry["message"] = orNull(record.Message);
}

// The entry of an update log, as the document always gave it.
Json logEntry(const LoggedRun& run, int64_t from) {
  return {{"level", run.Level},
          {"from", from},
          {"updates", run.Log->InstalledUpdates},
          {"channel", run.Log->Channel},
          {"user", run.Log->Username},
          {"time", run.Log->Date}};
}

// A log from before the history, or whose record was pruned: nothing is
// known of the run but what the log says.
void addUnrecorded(Json& entry, int64_t level) {
  entry["id"] = nullptr;
  entry["mode"] = "update";
  entry["result"] = "updated";
  entry["started"] = nullptr;
  entry["ended"] = nullptr;
  entry["system_user"] = nullptr;
  entry["to"] = level;
  entry["backup"] = nullptr;
  entry["actions"] = nullptr;
  entry["actions_omitted"] = 0;
  entry["action_counts"] = Json::object();
  entry["conflicts"] = Json::array();
  entry["conflicts_omitted"] = 0;
  entry["resolutions"] = Json::array();
  entry["message"] = nullptr;
}

// The level a run whose log is not there left the product at: the one it
// brought (its log since undone by a revert), the one a revert restored,
// or for a run that did not finish, the one it started from.
std::optional<int64_t> levelAfter(const config::RunRecord& record) {
  const bool reached = record.Mode == "revert" || record.Result == "updated" || record.Result == "conflicts";
  return reached ? record.To : record.From;
}

}  // namespace

std::string ShownResult(const config::RunRecord& record, const ProductState& state) {
  if (record.Result == config::runningResult && !state.Holder) return config::interruptedResult;
  return record.Result;
}

std::string HistoryText(const ProductState& state) {
  const std::vector<config::RunRecord>& runs = state.History.Runs;
  std::string out = runs.empty() ? std::string(noHistoryMsg) : fmt::format(historyHeadingMsg, runs.size());
  for (const config::RunRecord& record : runs) out += recordText(record, state);
  for (const config::UnreadableRecord& unreadable : state.History.Unreadable) {
    out += console::Shown("\nUnreadable record {}: {}\n", unreadable.Path, unreadable.Problem);
  }
  return out;
}

Json HistoryRuns(const ProductState& state) {
  // Each log is joined by the newest update record that reached its level.
  std::map<int64_t, const config::RunRecord*> recordOfLevel;
  for (const config::RunRecord& record : state.History.Runs) {
    if (record.Mode == "update" && record.To && !recordOfLevel.contains(*record.To)) {
      recordOfLevel[*record.To] = &record;
    }
  }
  std::map<const config::RunRecord*, std::pair<const LoggedRun*, int64_t>> logOfRecord;
  Json runs = Json::array();
  int64_t before = -1;
  for (const LoggedRun& run : state.Runs) {
    const int64_t from = before;
    before = run.Level;
    if (!run.Log) continue;
    const auto found = recordOfLevel.find(run.Level);
    if (found != recordOfLevel.end()) {
      logOfRecord[found->second] = {&run, from};
      continue;
    }
    Json entry = logEntry(run, from);
    addUnrecorded(entry, run.Level);
    runs.push_back(std::move(entry));
  }
  for (auto record = state.History.Runs.rbegin(); record != state.History.Runs.rend(); ++record) {
    Json entry;
    if (const auto found = logOfRecord.find(&*record); found != logOfRecord.end()) {
      entry = logEntry(*found->second.first, found->second.second);
    } else {
      const std::optional<int64_t> ended = record->Ended ? record->Ended : std::optional<int64_t>(record->Started);
      entry = {{"level", orNull(levelAfter(*record))}, {"from", orNull(record->From)}, {"updates", record->Updates},
               {"channel", record->Channel},           {"user", record->Account},      {"time", timeOrNull(ended)}};
    }
    addRecord(entry, *record, state);
    runs.push_back(std::move(entry));
  }
  return runs;
}

Json UnreadableRecords(const ProductState& state) {
  Json unreadable = Json::array();
  for (const config::UnreadableRecord& record : state.History.Unreadable) {
    unreadable.push_back({{"path", record.Path}, {"error", record.Problem}});
  }
  return unreadable;
}

}  // namespace run
