// The in-memory records of an update run: the updates as the listing gives
// them, the required updates, and the summary of what an installation batch
// changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace updates {

// The service's answer to the update check: the texts to show and how many
// updates apply.
struct CheckUpdateResponse {
  std::string CheckUpdateMessage;
  std::string SecurityMessage;
  int64_t TotalUpdates = 0;
};

// One update of the service's listing, with its download data and the files
// it changes, as paths relative to the product.
struct UpdatesInfo {
  std::string UpdateNo;
  std::string MD5;
  std::string UpdateType;
  std::string DownloadURL;
  int64_t Timestamp = 0;
  std::string JWT;
  std::string LifecycleState;
  bool IsPartial = false;
  std::vector<std::string> ValidModifiedFiles;
  std::vector<std::string> ValidAddedFiles;
  std::vector<std::string> ValidRemovedFiles;
};

// The service's listing of the updates between two levels. JWT carries the
// user's e-mail; UpdateSummaryMessage holds the service's text when it
// refused the listing.
struct UpdatesResponse {
  std::vector<UpdatesInfo> Updates;
  std::string JWT;
  std::string PlatformName;
  std::string PlatformVersion;
  std::string Environment;
  std::string UpdateSummaryMessage;
  std::string UpdateSecurityMessage;
};

// One required update. Timestamp is its level; Filename is the last path
// element of DownloadURL, the name the archive is stored under.
struct UpdateInfo {
  std::string UpdateNo;
  std::string MD5;
  std::string UpdateType;
  std::string DownloadURL;
  int64_t Timestamp = 0;
  std::string Filename;
  std::string JWT;
};

// The required-update list of a run: UpdatesList in ascending level order,
// UpdatesMap for lookup by update number.
struct UpdateResponse {
  std::map<std::string, UpdateInfo> UpdatesMap;
  std::vector<UpdateInfo> UpdatesList;
  std::string PlatformName;
  std::string PlatformVersion;
  std::string JWT;
  std::string Environment;
  std::string UpdateSummaryMessage;
  std::string UpdateSecurityMessage;
};

struct Hunk {
  int64_t CurrentStart = 0;
  int64_t CurrentLines = 0;
  int64_t UpdatedStart = 0;
  int64_t UpdatedLines = 0;
  std::vector<std::string> Payload;
};

struct FileDiff {
  std::vector<Hunk> Hunks;
  std::string CurrentFileName;
  std::string UpdatedFileName;
};

// The merge's commit as the run measured it: the product paths it changed,
// and the milliseconds from the first change to the last.
struct CommitFigures {
  int64_t Entries = 0;
  double WindowMs = 0;
  bool operator==(const CommitFigures&) const = default;
};

// What one installation batch did to a product. AddedFiles and UpdatedFiles
// stay sorted because they are searched by bisection; UpdatedTextFiles maps
// a file name to the folder that keeps its earlier version.
struct UpdateSummary {
  std::vector<std::string> UpdateNos;
  std::vector<std::string> Descriptions;
  std::map<std::string, std::string> UpdatedTextFiles;
  std::vector<std::string> UpdatedFiles;
  std::vector<std::string> AddedFiles;
  std::vector<std::string> RemovedFiles;
  std::vector<FileDiff> FileDiffs;
  std::map<std::string, UpdateInfo> UpdatesMap;
  std::string ProductName;
  std::string ProductVersion;
  std::string LatestUpdateNo;
  int64_t LatestTimestamp = 0;
  std::string SummaryTextFile;
  std::string SummaryPDFFile;
  std::string ChangeLogFile;
  std::string BackupConfFDir;
  std::string Channel;
  // The commit of the run that merged this batch into the product; none for
  // a run that took up one merged before.
  std::optional<CommitFigures> Commit{};
  // Where the summary request of a run without a connection waits for a
  // later run that reaches the service; empty when the PDF was received.
  std::string PendingSummaryFile{};
};

}  // namespace updates
