#include "session/self_update.h"

#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "config/config.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/copy.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/unzip.h"
#include "service/endpoints.h"

namespace session {

namespace {

constexpr const char* checkingMsg = "Checking for the latest Zu-Rerev version...";
constexpr const char* noVersionMsg = "Zu-Rerev version is not defined, hence skipping Zu-Rerev update check.\n";
constexpr const char* upToDateMsg = "Checking for the latest Zu-Rerev version completed successfully";
constexpr const char* notHTTPSMsg =
    "the newer version of the tool is offered at a link that is not https; going on with this version";
constexpr const char* copyFailedMsg = "unable to copy file '{}' to '{}'";
constexpr const char* updatedMsg = "Zu-rerev updates tool as been updated. Please re-run the tool.\n";

bool isHTTPS(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  return url.size() > scheme.size() && ::strncasecmp(url.c_str(), scheme.data(), scheme.size()) == 0;
}

struct StagedFile {
  std::string Source;
  std::string Target;
  fs::AtomicFile File;
};

// The exits end the process without running destructors, so the staged
// temporaries are removed here first.
[[noreturn]] void copyFailed(StagedFile& failed, std::vector<StagedFile>& staged, const console::MaybeError& err) {
  const std::string message = fmt::format(copyFailedMsg, failed.Source, failed.Target);
  failed.File = fs::AtomicFile();
  staged.clear();
  console::HandleErrorAndExit(message, err);
}

}  // namespace

void CheckForLatestInPlaceClient(const std::string& toolVersion) {
  console::Logln(checkingMsg);
  if (toolVersion.empty()) {
    console::Logln(noVersionMsg);
    return;
  }
  const config::InPlaceConfig& record = config::GetInPlaceConfig();
  const std::string link = service::CheckWithTEVAdminForUpdates(toolVersion, record.GetEnabledRepo().second);
  if (link.empty()) {
    console::Logln(upToDateMsg);
    return;
  }
  // The new files become the program itself; they travel over verified TLS
  // or not at all.
  if (!isHTTPS(link)) {
    console::WriteErr(console::KeywordLine(notHTTPSMsg));
    return;
  }

  const std::string workDir = fs::Join(record.InPlaceHome, "updates", "client");
  const std::string archive = fs::Join(workDir, "update.zip");
  const std::string unpacked = fs::Join(workDir, "update");
  const std::string binDir = fs::Join(record.ActiveProdFolder, "bin");

  fs::DeleteDirectories(workDir);
  fs::CreateDirIfNotExists(workDir);
  service::DownloadInPlaceClient(archive, link);
  // An archive that does not unpack shows as a missing "update" folder.
  (void)fs::UnzipFile(archive, workDir);
  const fs::Listing listing = fs::ListDir(unpacked);
  if (listing.Error) return;

  // Every new file is staged beside its target before any is renamed into
  // place, so a failed copy leaves the installed tool as it was, and each
  // file is at every moment either the old or the new version.
  std::vector<StagedFile> staged;
  staged.reserve(listing.Names.size());
  for (const std::string& name : listing.Names) {
    StagedFile entry{fs::Join(unpacked, name), fs::Join(binDir, name), {}};
    struct stat st {};
    if (::lstat(entry.Source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
    if (auto err = fs::StageCopy(entry.Source, entry.Target, entry.File)) copyFailed(entry, staged, err);
    staged.push_back(std::move(entry));
  }
  for (StagedFile& entry : staged) {
    if (auto err = entry.File.Commit()) copyFailed(entry, staged, err);
  }

  fs::DeleteDirectories(workDir);
  console::PrintMessageAndGracefullyExit(updatedMsg);
}

}  // namespace session
