#include "session/self_update.h"

#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/staged_batch.h"
#include "fs/temporaries.h"
#include "fs/unzip.h"
#include "service/endpoints.h"

namespace session {

namespace {

constexpr const char* checkingMsg = "Checking for the latest Zu-Rerev version...";
// Followed by an empty line in the log.
constexpr const char* noVersionMsg = "Zu-Rerev version is not defined, hence skipping Zu-Rerev update check.";
constexpr const char* upToDateMsg = "Checking for the latest Zu-Rerev version completed successfully";
constexpr const char* notHTTPSMsg =
    "the newer version of the tool is offered at a link that is not https; going on with this version";
constexpr const char* notInstalledMsg =
    "the newer version of the tool could not be installed; going on with this version";
constexpr const char* newerToolOfferedMsg =
    "A newer version of the update tool is available; a run without --dry-run installs it.\n";
constexpr const char* copyFailedMsg = "unable to copy file '{}' to '{}'";
constexpr const char* updatedMsg = "Zu-rerev updates tool as been updated. Please re-run the tool.\n";

constexpr const char* controlNameMsg = "the archive names a file with a control character: '{}'";

bool hasControlCharacter(const std::string& name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The bits the new tool is installed with: its owner may always read and
// run it, and whoever may read it may run it.
mode_t runnable(mode_t mode) {
  const mode_t bits = mode & 07777;
  return bits | 0500 | ((bits & 0044) >> 2);
}

bool isHTTPS(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  return url.size() > scheme.size() && ::strncasecmp(url.c_str(), scheme.data(), scheme.size()) == 0;
}

// The link of the newer tool the service offers, empty for none.
std::string newerToolLink(const config::UpdateRepository& repo, const std::string& toolVersion) {
  console::Logln(checkingMsg);
  if (toolVersion.empty()) {
    console::Logln(noVersionMsg);
    console::Logln();
    return "";
  }
  std::string link = service::CheckWithTEVAdminForUpdates(toolVersion, repo);
  if (link.empty()) console::Logln(upToDateMsg);
  return link;
}

}  // namespace

void ReportLatestInPlaceClient(const config::Installation& installation, const std::string& toolVersion) {
  if (!newerToolLink(installation.Repository, toolVersion).empty()) console::WriteErr(newerToolOfferedMsg);
}

void CheckForLatestInPlaceClient(const config::Installation& installation, const std::string& toolVersion) {
  const std::string link = newerToolLink(installation.Repository, toolVersion);
  if (link.empty()) return;
  // The new files become the program itself; they travel over verified TLS
  // or not at all.
  if (!isHTTPS(link)) {
    console::WriteErr(console::KeywordLine(notHTTPSMsg));
    return;
  }

  // The working folder is this run's own, since runs of other products
  // share the home, and lives only as long as the self-update, whichever
  // way it ends, but for an archive without an "update" folder.
  const std::string pattern = config::ToolUpdateFolder(installation.Home);
  std::unique_ptr<fs::TemporaryFolder> scratch;
  if (auto err = fs::TemporaryFolder::MakeUnique(pattern, scratch)) {
    console::HandleErrorAndExit(fmt::format("unable to create directory '{}'", pattern), err);
  }
  const std::string workDir = scratch->Path();
  const std::string archive = fs::Join(workDir, "update.zip");
  const std::string unpacked = fs::Join(workDir, "update");
  const std::string binDir = config::ProductBinFolder(installation.ProductRoot);

  service::DownloadInPlaceClient(archive, link);
  // Nothing of an archive that does not unpack whole (a bad checksum, a cut
  // or climbing entry, more than the free space) may become the program.
  if (auto err = fs::UnzipFile(archive, workDir)) {
    console::WriteErr(console::KeywordLine(notInstalledMsg, err));
    return;
  }
  const fs::Listing listing = fs::ListDir(unpacked);
  if (listing.Error) {
    scratch->Keep();
    return;
  }

  // A name that a terminal or a script would read as something else is
  // refused as a corrupt archive is: nothing installed.
  for (const std::string& name : listing.Names) {
    if (!hasControlCharacter(name)) continue;
    console::WriteErr(console::KeywordLine(notInstalledMsg, console::Error{fmt::format(controlNameMsg, name)}));
    return;
  }
  // The tool must be able to start again, whatever bits the archive gave it.
  const std::string tool = fs::Join(unpacked, config::toolExecutableName);
  struct stat toolStat {};
  if (::lstat(tool.c_str(), &toolStat) == 0 && S_ISREG(toolStat.st_mode)) {
    (void)::chmod(tool.c_str(), runnable(toolStat.st_mode));  // the staging reads the bits back
  }

  // Every new file is staged beside its target before any is renamed into
  // place, so a failure leaves the installed tool as it was, and each file
  // is at every moment either the old or the new version.
  std::vector<std::string> sources;
  fs::StagedBatch batch;
  for (const std::string& name : listing.Names) {
    const std::string source = fs::Join(unpacked, name);
    const std::string target = fs::Join(binDir, name);
    struct stat st {};
    if (::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
    if (auto err = batch.Stage(source, target)) {
      console::HandleErrorAndExit(fmt::format(copyFailedMsg, source, target), err);
    }
    sources.push_back(source);
  }
  if (auto failure = batch.Commit()) {
    console::HandleErrorAndExit(fmt::format(copyFailedMsg, sources[failure->Index], failure->Target), failure->Error);
  }

  fs::DeleteDirectoriesOrExit(workDir);
  console::PrintMessageAndGracefullyExit(updatedMsg);
}

}  // namespace session
