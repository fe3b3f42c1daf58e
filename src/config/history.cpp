/*
 * Keeps a history of runs as one JSON file per run, named by the run's start. A run fills a
 * RunRecord through the two Add functions, which stop storing entries at a limit and count the
 * rest; WriteRunRecord then stores it and removes the oldest files beyond historyRuns. Readers
 * find the files by name through recordStarts and check and parse each one through readRecordFile.
 * The file names alone give the order, so no file has to be opened to find the newest or the
 * oldest.
 */
#include "config/history.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "console/exits.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/attributes.h"
#include "fs/files.h"
#include "fs/path.h"

namespace config {

namespace {

constexpr const char* cannotWriteMsg = "unable to record the run in '{}'; the run goes on without its record.";
// RunRecordPath appends this suffix and startedOf requires it; with two different values the
// records written would no longer be found.
constexpr const char* recordSuffix = ".json";
// The version of the file's layout.
constexpr int recordSchema = 1;

using Json = nlohmann::ordered_json;

// Paths may be any bytes: what is not UTF-8 is replaced rather than
// refused, and everything but ASCII is escaped.
std::string dumped(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// An unset value is written as null, so the key is present in every record; optionalLevel reads
// null and a missing key alike as unset.
Json orNull(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<int64_t> optionalLevel(const Json& object, const char* key) {
  if (!object.contains(key) || object.at(key).is_null()) return std::nullopt;
  return object.at(key).get<int64_t>();
}

// A missing or null member leaves the default in place, so records without a newer member still
// load. A value of the wrong type throws, which ParseRunRecord turns into its error.
template <typename T>
void readMember(const Json& object, const char* key, T& out) {
  if (object.contains(key) && !object.at(key).is_null()) out = object.at(key).get<T>();
}

// The start a record's file name gives: digits and the suffix, nothing else.
std::optional<int64_t> startedOf(std::string_view name) {
  if (!name.ends_with(recordSuffix)) return std::nullopt;
  name.remove_suffix(std::string_view(recordSuffix).size());
  // Digits are checked first because from_chars would accept a minus sign and stop quietly at the
  // first other character. So 1700000000000.json gives 1700000000000, while -5.json and 12a.json
  // are passed over.
  if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t started = 0;
  // A number too large for int64_t is reported as out of range, and the file is then ignored like
  // one with a foreign name.
  if (std::from_chars(name.data(), name.data() + name.size(), started).ec != std::errc{}) return std::nullopt;
  return started;
}

// The records' starts in the folder, oldest first.
std::vector<int64_t> recordStarts(const std::string& folder, console::MaybeError& err) {
  std::vector<int64_t> starts;
  struct stat st {};
  // No folder means that no run has been recorded yet, which is an empty history and no error.
  // Other lstat failures go on to ListDir, whose error is handed to the caller.
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return starts;
  const fs::Listing listing = fs::ListDir(folder);
  err = listing.Error;
  for (const std::string& name : listing.Names) {
    if (const std::optional<int64_t> started = startedOf(name)) starts.push_back(*started);
  }
  // Sorted as numbers: as text, 10.json would come before 9.json.
  std::sort(starts.begin(), starts.end());
  return starts;
}

// Removes nothing when the folder could not be listed without an error, as an incomplete list
// could not tell which records are the oldest.
console::MaybeError pruneRecords(const std::string& productRoot) {
  console::MaybeError err;
  const std::vector<int64_t> starts = recordStarts(HistoryFolder(productRoot), err);
  if (err) return err;
  // Written as a sum because the sizes are unsigned: with fewer records than historyRuns a
  // subtraction would wrap to a huge number and delete them all. With a limit of 3 and 5 records,
  // the indexes 0 and 1 are removed, the two oldest.
  for (size_t i = 0; i + historyRuns < starts.size(); ++i) {
    const std::string path = RunRecordPath(productRoot, starts[i]);
    // A record that is already gone is what was wanted, so ENOENT does not stop the pruning.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return console::SystemError("remove", path, errno);
  }
  return std::nullopt;
}

// The checks come before the read: lstat does not follow a symbolic link, so a link is refused
// along with folders and FIFOs, and a file above the size limit is never taken into memory.
console::MaybeError readRecordFile(const std::string& path, RunRecord& record) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return console::SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return console::Error{"not a regular file"};
  if (st.st_size > maxRecordFileSize) {
    return console::Error{fmt::format("it holds {} bytes, more than a record ever does", st.st_size)};
  }
  std::string content;
  if (auto err = fs::ReadContent(path, content)) return err;
  return ParseRunRecord(content, record);
}

}  // namespace

namespace {

// What a path adds to the file, escaped as it is written.
size_t escapedSize(std::string_view path) { return dumped(Json(std::string(path))).size(); }

// Whether one more entry of that many bytes fits the list: once one did
// not, none does, so that the list keeps the first ones in order.
bool fits(size_t kept, size_t omitted, size_t bytes, size_t more) {
  // A total that exactly reaches the byte limit still fits. Testing omitted first also makes the
  // size of 0 that callers pass after an omission harmless.
  return omitted == 0 && kept < maxRecordedActions && bytes + more <= maxRecordedActionBytes;
}

}  // namespace

// The count per action goes up before the limit is tested, so the totals also cover actions whose
// paths were left out of the list.
void AddRecordedAction(RunRecord& record, std::string_view path, std::string_view action) {
  ++record.ActionCounts[std::string(action)];
  const size_t bytes = record.ActionsOmitted > 0 ? 0 : escapedSize(path) + action.size();
  if (!fits(record.Actions.size(), record.ActionsOmitted, record.ActionBytes, bytes)) {
    ++record.ActionsOmitted;
    return;
  }
  record.ActionBytes += bytes;
  record.Actions.push_back({std::string(path), std::string(action)});
}

// Follows the same rule as AddRecordedAction, with limits counted apart from the actions': a full
// action list leaves the conflicts their room.
void AddRecordedConflict(RunRecord& record, std::string_view path) {
  const size_t bytes = record.ConflictsOmitted > 0 ? 0 : escapedSize(path);
  if (!fits(record.Conflicts.size(), record.ConflictsOmitted, record.ConflictBytes, bytes)) {
    ++record.ConflictsOmitted;
    return;
  }
  record.ConflictBytes += bytes;
  record.Conflicts.emplace_back(path);
}

std::string RunRecordText(const RunRecord& record) {
  Json actions = Json::array();
  for (const RecordedAction& action : record.Actions)
    actions.push_back({{"path", action.Path}, {"action", action.Action}});
  // Begun as an object, and the lists as arrays, so that a run without entries writes {} and []
  // where a default Json value would write null.
  Json counts = Json::object();
  for (const auto& [action, count] : record.ActionCounts) counts[action] = count;
  Json resolutions = Json::array();
  for (const RecordedResolution& resolution : record.Resolutions) {
    resolutions.push_back({{"path", resolution.Path},
                           {"how", resolution.How},
                           {"time", resolution.Time},
                           {"system_user", resolution.SystemUser}});
  }
  // The ordered Json type keeps the members in the order given here. A member added here also has
  // to be read in ParseRunRecord.
  const Json document = {{"schema", recordSchema},
                         {"started", record.Started},
                         {"ended", orNull(record.Ended)},
                         {"mode", record.Mode},
                         {"result", record.Result},
                         {"system_user", record.SystemUser},
                         {"user", record.Account},
                         {"product", record.Product},
                         {"channel", record.Channel},
                         {"from", orNull(record.From)},
                         {"to", orNull(record.To)},
                         {"updates", record.Updates},
                         {"backup", record.Backup},
                         {"actions", actions},
                         {"actions_omitted", record.ActionsOmitted},
                         {"action_counts", counts},
                         {"conflicts", record.Conflicts},
                         {"conflicts_omitted", record.ConflictsOmitted},
                         {"resolutions", resolutions},
                         {"message", record.Message}};
  return dumped(document) + "\n";
}

// Only started and result are required; the other members fall back to their defaults. The record
// is built in a local value and moved out at the end, so a failure halfway leaves the caller's
// record unchanged.
console::MaybeError ParseRunRecord(std::string_view text, RunRecord& out) {
  try {
    const Json document = Json::parse(text);
    if (!document.is_object() || !document.contains("started") || !document.contains("result")) {
      return console::Error{"not a run record"};
    }
    RunRecord record;
    record.Started = document.at("started").get<int64_t>();
    record.Ended = optionalLevel(document, "ended");
    readMember(document, "mode", record.Mode);
    readMember(document, "result", record.Result);
    readMember(document, "system_user", record.SystemUser);
    readMember(document, "user", record.Account);
    readMember(document, "product", record.Product);
    readMember(document, "channel", record.Channel);
    record.From = optionalLevel(document, "from");
    record.To = optionalLevel(document, "to");
    readMember(document, "updates", record.Updates);
    readMember(document, "backup", record.Backup);
    if (document.contains("actions")) {
      for (const Json& action : document.at("actions")) {
        RecordedAction read;
        readMember(action, "path", read.Path);
        readMember(action, "action", read.Action);
        // The byte totals are not stored in the file. They are added up again by the rule
        // AddRecordedAction uses, so that entries added to a loaded record still meet the same
        // limit.
        record.ActionBytes += escapedSize(read.Path) + read.Action.size();
        record.Actions.push_back(std::move(read));
      }
    }
    readMember(document, "actions_omitted", record.ActionsOmitted);
    readMember(document, "action_counts", record.ActionCounts);
    readMember(document, "conflicts", record.Conflicts);
    for (const std::string& path : record.Conflicts) record.ConflictBytes += escapedSize(path);
    readMember(document, "conflicts_omitted", record.ConflictsOmitted);
    if (document.contains("resolutions")) {
      for (const Json& resolution : document.at("resolutions")) {
        RecordedResolution read;
        readMember(resolution, "path", read.Path);
        readMember(resolution, "how", read.How);
        readMember(resolution, "time", read.Time);
        readMember(resolution, "system_user", read.SystemUser);
        record.Resolutions.push_back(std::move(read));
      }
    }
    readMember(document, "message", record.Message);
    out = std::move(record);
    return std::nullopt;
  } catch (const Json::exception& e) {
    return console::Error{e.what()};
  }
}

std::string RunRecordPath(const std::string& productRoot, int64_t started) {
  return fs::Join(HistoryFolder(productRoot), std::to_string(started) + recordSuffix);
}

console::MaybeError WriteRunRecord(const std::string& productRoot, const RunRecord& record) {
  // The folder is the product's, as the update logs' is: its owner's.
  if (auto err = fs::MakeFoldersOwnedAsParent(HistoryFolder(productRoot))) return err;
  // The start names the file, so writing a run's record a second time replaces its earlier one.
  if (auto err = fs::WriteFileAtomically(RunRecordPath(productRoot, record.Started), RunRecordText(record), 0644)) {
    return err;
  }
  // Pruning comes last, so a failed write costs no older record. An error from here means that the
  // old files could not be cleared, while the new record is already in place.
  return pruneRecords(productRoot);
}

// For callers that must go on without a record: the failure is printed and not returned.
void WriteRunRecordOrWarn(const std::string& productRoot, const RunRecord& record) {
  if (auto err = WriteRunRecord(productRoot, record)) {
    console::WriteErr(console::KeywordLine(fmt::format(cannotWriteMsg, HistoryFolder(productRoot)), err));
  }
}

History ReadHistory(const std::string& productRoot) {
  History history;
  const std::string folder = HistoryFolder(productRoot);
  console::MaybeError err;
  std::vector<int64_t> starts = recordStarts(folder, err);
  // A listing error is reported beside the runs, and the starts that were found are still read.
  if (err) history.Unreadable.push_back({folder, err->Text});
  for (auto started = starts.rbegin(); started != starts.rend(); ++started) {
    const std::string path = RunRecordPath(productRoot, *started);
    RunRecord record;
    // One bad file does not hide the others: it goes to Unreadable with its reason, and the loop
    // continues with the next older run.
    if (auto problem = readRecordFile(path, record)) {
      history.Unreadable.push_back({path, problem->Text});
      continue;
    }
    history.Runs.push_back(std::move(record));
  }
  return history;
}

// Looks at the newest file only. If that one cannot be read the result is none, and no older run
// is given in its place.
std::optional<RunRecord> ReadNewestRunRecord(const std::string& productRoot) {
  console::MaybeError err;
  const std::vector<int64_t> starts = recordStarts(HistoryFolder(productRoot), err);
  if (starts.empty()) return std::nullopt;
  return ReadRunRecord(productRoot, starts.back());
}

// Gives none alike for a missing, refused or malformed record; ReadHistory is the one that keeps
// the reason.
std::optional<RunRecord> ReadRunRecord(const std::string& productRoot, int64_t started) {
  RunRecord record;
  if (readRecordFile(RunRecordPath(productRoot, started), record)) return std::nullopt;
  return record;
}

// Uses the effective user, the one whose rights the run works with. A user without an entry in the
// database is named by number, such as 1000.
std::string CurrentSystemUser() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    // The name points into the buffer; the conversion to std::string copies it before the buffer
    // goes away.
    return found->pw_name;
  }
  return std::to_string(uid);
}

int64_t NowMilliseconds() {
  using namespace std::chrono;
  // The system clock is the one that counts from the Unix epoch, which RFC3339UTC relies on; a
  // steady clock has no fixed start.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Drops the milliseconds: 1700000000123 becomes 1700000000 seconds and gives 2023-11-14T22:13:20Z.
// The tm fields count years from 1900 and months from 0, here 123 and 10, hence the two additions.
// A time that gmtime_r cannot convert gives an empty text.
std::string RFC3339UTC(int64_t milliseconds) {
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace config
