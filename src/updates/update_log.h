// The update log: after a run that applied updates, one YAML file in
// <product>/updates/tev named after the level the product reached. The
// largest such name is the product's applied level; the newest log also
// tells which channel the product follows.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"
#include "updates/records.h"

namespace updates {

struct UpdateLog {
  std::string Username;
  std::string Date;
  std::string ProductName;
  std::string ProductVersion;
  std::string PlatformName;
  std::string PlatformVersion;
  std::vector<std::string> InstalledUpdates;
  int64_t StartTimestamp = 0;
  int64_t EndTimestamp = 0;
  std::string Channel;
  std::optional<CommitFigures> Commit{};

  bool operator==(const UpdateLog&) const = default;
};

// A log is named by its end level followed by this.
inline constexpr std::string_view updateLogSuffix = "_update";

// Writes <uLogDir>/<end level>_update (0644, replacing a log of that name)
// for the updates of updateResp.UpdatesList, which are in ascending level
// order. A list without updates applied nothing and writes nothing. Ends
// the process when the log cannot be encoded or written.
void GenerateUpdateLog(const UpdateResponse& updateResp, const UpdateSummary& summary, const std::string& uLogDir,
                       const std::string& username);

// Keys the record does not name are ignored, missing ones leave empty
// values, and empty content gives an empty record. On an error (not YAML,
// not a mapping, a value of the wrong shape) out is left as it was.
console::MaybeError DecodeUpdateLog(const std::string& content, UpdateLog& out);

// The product's applied level: the largest level among the names in its
// update-log folder, which is created when missing; -1 when the folder is
// empty. Ends the process when the folder cannot be created or listed.
int64_t ExtractProductInfo(const std::string& productFolder);

// The level a name in the update-log folder stands for: one trailing
// "_update" removed, the rest read as a decimal signed 64-bit integer; 0 for
// anything else.
int64_t LevelOfLogName(std::string_view name);

// A time in milliseconds since the epoch as "YYYY-MM-DD hh:mm:ss UTC"; the
// number itself for a time the system cannot break down.
std::string FormatUTC(int64_t milliseconds);

// Local date and time in RFC 3339 form with whole seconds and the local
// UTC offset (hours and minutes), "Z" for offset zero; "" for a time the
// system cannot break down.
std::string FormatRFC3339Local(std::time_t when);

}  // namespace updates
