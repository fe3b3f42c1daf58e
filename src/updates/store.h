// The local update store: update archives kept in the tool's home, one
// folder per platform name and version, fetched from the update service once
// and reused by later runs and by every product on the same platform.
// Archives are verified by MD5 both when they are found in the store and
// when they arrive, so nothing unverified is ever installed from it. A
// verified download takes its name at once and reaches the disk later
// (StoreFlush): an archive a crash cut short under its name fails the
// verification of the next run that finds it, and is fetched again.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"
#include "console/progress.h"
#include "service/exchange.h"
#include "updates/records.h"

namespace updates {

inline constexpr const char* updateFilePrefix = "KAVO-BASALT-UPDATE-";

// Exactly four bytes that read as a base-10 integer; a leading sign counts
// as one of them ("+123", "-001").
bool IsUpdateNoValid(std::string_view updateLevel);

// The update number of an archive of the platform version, read back from
// its name "KAVO-BASALT-UPDATE-<plVersion>-<number>.zip" (the text after the
// last "-"); "invalid update file name '<name>'" for any other name.
console::MaybeError GetUpdateNoFromFile(const std::string& updateFileName, const std::string& plVersion,
                                        std::string& updateNo);

// "KAVO-BASALT-UPDATE-<plVersion>-<updateNo>.zip": the name an archive is
// stored under, whatever its download address ends in.
std::string UpdateFileName(const std::string& plVersion, const std::string& updateNo);

// <store>/<plName>/<plVersion>: the folder of one platform's archives. A
// platform name or version that is not one file name ends the process
// before anything is read or written.
std::string StoreFolder(const std::string& productUpdatesFolder, const std::string& plName,
                        const std::string& plVersion);

// Where the update's archive lies in the store: the path to open it by. An
// update number that is not valid ends the process as StoreFolder does.
std::string StoredUpdatePath(const std::string& productUpdatesFolder, const std::string& plName,
                             const std::string& plVersion, const UpdateInfo& update);

// Update number -> archive name, for the archives in one store folder; a
// folder that does not exist holds none. An archive-like name with a bad
// number, or a folder that cannot be listed, ends the process.
std::map<std::string, std::string> GetStoredArchives(const std::string& plName, const std::string& plVersion,
                                                     const std::string& localUpdateRepo);

// The flush to disk of the archives one download stored, on a thread of
// its own, so that neither the downloads nor the work after them wait for
// the disk: each archive is flushed as soon as it is stored, and their
// folder once the last is. A flush never waited for is waited for when it
// goes, and its failure is lost.
class StoreFlush {
 public:
  StoreFlush();
  // A flush of the archives the folder will get.
  static StoreFlush Open(std::string folder);
  StoreFlush(StoreFlush&&) noexcept;
  StoreFlush& operator=(StoreFlush&&) noexcept;
  ~StoreFlush();
  // The archive is stored: it is flushed next.
  void Add(std::string file);
  // No more come: the folder is flushed after them.
  void Close();
  // Closes, and waits for the flush; a failure ends the process.
  void WaitOrExit();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

struct DownloadedAndMissing {
  std::vector<UpdateInfo> Downloaded;
  std::vector<UpdateInfo> Missing;
};

// The required updates split, in list order, into those whose archive is in
// the store under its stored name and those that are not.
DownloadedAndMissing GetDownloadedUpdates(const UpdateResponse& updateResp, const std::string& platform,
                                          const std::string& kernel, const std::string& productUpdatesFolder);

// Verifies the stored archives of the required updates and downloads the
// missing ones, then those that failed verification. With productStatus the
// report goes to standard error, otherwise to the verbose log. Returns the
// flush of what it downloaded.
StoreFlush DownloadMissingUpdates(const UpdateResponse& updateResp, const std::string& plName,
                                  const std::string& plVersion, const std::string& productUpdatesFolder,
                                  bool productStatus, const service::Exchange& exchange = service::Online());

// Downloads each archive of the list, in order, with a progress counter.
// Each is streamed into a temporary file beside its stored name and renamed
// only when its MD5 is the service's. A refusal, a broken transfer, a digest
// mismatch or an interrupt ends the process with that temporary removed and
// the archives before it kept. Returns the flush of the archives stored.
StoreFlush DownloadUpdates(const std::vector<UpdateInfo>& updates, const std::string& plName,
                           const std::string& plVersion, const std::string& productUpdatesFolder);
// For tests: the progress line it draws on.
StoreFlush DownloadUpdates(const std::vector<UpdateInfo>& updates, const std::string& plName,
                           const std::string& plVersion, const std::string& productUpdatesFolder,
                           console::ProgressLine& progress);

}  // namespace updates
