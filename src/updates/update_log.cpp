/*
 * Turns a finished run into one YAML log and reads such logs back, with the file name carrying the
 * level. GenerateUpdateLog fills a record from the service's response and the run's summary,
 * encodes it and writes it under its end level; DecodeUpdateLog reads the same keys back, so the
 * two key lists must stay in step. ExtractProductInfo works out the product's level from the file
 * names through LevelOfLogName, without opening a log.
 */
#include "updates/update_log.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

#include "config/config.h"
#include "config/yaml_text.h"
#include "console/exits.h"
#include "console/log.h"
#include "fs/atomic_file.h"
#include "fs/attributes.h"
#include "fs/files.h"
#include "fs/path.h"

namespace updates {

namespace {

constexpr const char* generatingMsg = "Generating the update log...";
constexpr const char* cannotGenerateMsg = "unable to generate update log file.";
constexpr const char* cannotCreateFileMsg = "unable to create file '{}'";

// The emitter keeps its first error, so the one check after the last write covers them all; text
// is assigned only when that check passes.
console::MaybeError encode(const UpdateLog& log, std::string& text) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  config::EmitTextField(out, "username", log.Username);
  config::EmitTextField(out, "updated-time", log.Date);
  config::EmitTextField(out, "product-name", log.ProductName);
  config::EmitTextField(out, "product-version", log.ProductVersion);
  config::EmitTextField(out, "platform-name", log.PlatformName);
  config::EmitTextField(out, "platform-version", log.PlatformVersion);
  out << YAML::Key << "installed-updates" << YAML::Value << YAML::BeginSeq;
  for (const auto& number : log.InstalledUpdates) config::EmitText(out, number);
  out << YAML::EndSeq;
  out << YAML::Key << "start-timestamp" << YAML::Value << log.StartTimestamp;
  out << YAML::Key << "end-timestamp" << YAML::Value << log.EndTimestamp;
  config::EmitTextField(out, "channel", log.Channel);
  // Both commit keys are written or neither; the decoder takes the presence of commit-entries as
  // the sign that there were figures.
  if (log.Commit) {
    out << YAML::Key << "commit-entries" << YAML::Value << log.Commit->Entries;
    out << YAML::Key << "commit-window-ms" << YAML::Value << log.Commit->WindowMs;
  }
  out << YAML::EndMap;
  if (!out.good()) return console::Error{out.GetLastError()};
  text = std::string(out.c_str()) + "\n";
  return std::nullopt;
}

}  // namespace

void GenerateUpdateLog(const UpdateResponse& updateResp, const UpdateSummary& summary, const std::string& uLogDir,
                       const std::string& username) {
  console::Logln(generatingMsg);
  const std::vector<UpdateInfo>& applied = updateResp.UpdatesList;
  // front() and back() below need at least one update.
  if (applied.empty()) return;

  UpdateLog log;
  log.Username = username;
  log.Date = FormatRFC3339Local(std::time(nullptr));
  log.ProductName = summary.ProductName;
  log.ProductVersion = summary.ProductVersion;
  log.PlatformName = updateResp.PlatformName;
  log.PlatformVersion = updateResp.PlatformVersion;
  for (const auto& update : applied) log.InstalledUpdates.push_back(update.UpdateNo);
  // The list ascends, so its ends bound the run: updates at levels 10, 20 and 30 give start 10,
  // end 30 and the file name "30_update".
  log.StartTimestamp = applied.front().Timestamp;
  log.EndTimestamp = applied.back().Timestamp;
  log.Channel = summary.Channel;
  log.Commit = summary.Commit;

  std::string text;
  if (auto err = encode(log, text)) console::HandleErrorAndExit(cannotGenerateMsg, err);
  const std::string path = fs::Join(uLogDir, std::to_string(log.EndTimestamp) + std::string(updateLogSuffix));
  if (auto err = fs::WriteFileAtomically(path, text, 0644)) {
    console::HandleErrorAndExit(fmt::format(cannotCreateFileMsg, path), err);
  }
}

console::MaybeError DecodeUpdateLog(const std::string& content, UpdateLog& out) {
  UpdateLog log;
  try {
    const YAML::Node root = YAML::Load(content);
    // Empty content loads as a null node, not a map, so the reads below are skipped and the record
    // keeps its defaults.
    config::RequireMapping(root);
    if (root.IsMap()) {
      log.Username = config::ReadText(root["username"]);
      log.Date = config::ReadText(root["updated-time"]);
      log.ProductName = config::ReadText(root["product-name"]);
      log.ProductVersion = config::ReadText(root["product-version"]);
      log.PlatformName = config::ReadText(root["platform-name"]);
      log.PlatformVersion = config::ReadText(root["platform-version"]);
      log.InstalledUpdates = config::ReadTextList(root["installed-updates"]);
      log.StartTimestamp = config::ReadInteger(root["start-timestamp"]);
      log.EndTimestamp = config::ReadInteger(root["end-timestamp"]);
      log.Channel = config::ReadText(root["channel"]);
      // A window without entries is ignored, and entries without a window get a window of 0.
      if (root["commit-entries"]) {
        const YAML::Node window = root["commit-window-ms"];
        if (window && !window.IsScalar()) throw YAML::Exception(window.Mark(), "commit-window-ms is not a number");
        log.Commit = CommitFigures{.Entries = config::ReadInteger(root["commit-entries"]),
                                   .WindowMs = window ? window.as<double>() : 0};
      }
    }
  } catch (const YAML::Exception& e) {
    return console::Error{e.what()};
  }
  // The only write to out, after the last read that can throw.
  out = std::move(log);
  return std::nullopt;
}

int64_t ExtractProductInfo(const std::string& productFolder) {
  const std::string dir = config::UpdateLogFolder(productFolder);
  // Created first, so a product that was never updated lists as an empty folder and gives -1.
  fs::CreateFolderOwnedAsParentOrExit(dir);
  if (fs::IsFolderEmptyOrExit(dir)) return -1;
  const fs::Listing listing = fs::ListDir(dir);
  if (listing.Error) console::HandleErrorAndExit(fs::unableToReadFolderMsg, listing.Error);
  // The folder may have been emptied since it was looked at.
  std::optional<int64_t> newest;
  // A name that is no level counts as 0, not as absent: a folder holding only "notes.txt" gives 0,
  // while an empty one gives -1.
  for (const auto& name : listing.Names) {
    const int64_t level = LevelOfLogName(name);
    if (!newest || level > *newest) newest = level;
  }
  return newest.value_or(-1);
}

int64_t LevelOfLogName(std::string_view name) {
  if (name.ends_with(updateLogSuffix)) name.remove_suffix(updateLogSuffix.size());
  int64_t level = 0;
  const char* end = name.data() + name.size();
  // The whole rest must be digits with at most a leading minus: "30_update" gives 30, but "30x"
  // stops early, "+30" and an empty name do not parse, and a number beyond 64 bits is out of
  // range, so these give 0.
  const auto [stop, ec] = std::from_chars(name.data(), end, level);
  if (ec != std::errc() || stop != end) return 0;
  return level;
}

std::string FormatUTC(int64_t milliseconds) {
  // Whole seconds, cut toward zero: 1999 ms shows as second 1.
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return std::to_string(milliseconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string FormatRFC3339Local(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "";
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // tm_gmtoff is in seconds east of UTC: -12600 gives -210 minutes, printed as "-03:30". The sign
  // is printed apart from the hours, since an offset of -30 minutes has zero hours and would lose
  // it.
  const long minutes = local.tm_gmtoff / 60;
  if (minutes == 0) return text + "Z";
  const long absolute = std::labs(minutes);
  return text + fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
}

}  // namespace updates
