#include "cli/startup.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "cli/flags.h"
#include "config/config.h"
#include "config/installation.h"
#include "config/journal.h"
#include "config/paths.h"
#include "console/exits.h"
#include "console/log.h"
#include "fs/files.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "fs/staged_batch.h"
#include "product/backup.h"
#include "product/revert.h"
#include "settings/settings.h"

namespace cli {

using console::HandleErrorAndExit;
using console::PrintErrorMessageAndExit;

namespace {

// HOME first; the user database when HOME is empty.
std::string homeDirectory(std::string& error) {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
  if (rc == 0 && result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') return result->pw_dir;
  error = rc != 0 ? console::SystemError("getpwuid", "", rc).Text : "$HOME is not defined";
  return "";
}

// Two runs at once would each write config.yaml and the product from what
// they read before the other wrote: one of them ends at once instead.
// The staged files the journal of a commit cut short names. A journal that
// cannot be read names none here; the update run that reads it says why.
std::vector<std::string> stagedByCommit(const std::string& activeProd) {
  std::string content;
  config::RunJournal journal;
  if (fs::ReadContent(config::JournalFilePath(activeProd), content) || config::ParseJournal(content, journal))
    return {};
  std::vector<std::string> staged;
  if (journal.Step != config::RunStep::Committing) return staged;
  for (const fs::StagedBatch::Entry& entry : journal.Commit) {
    if (!entry.Staged.empty()) staged.push_back(entry.Staged);
  }
  return staged;
}

void lockProduct(const std::string& activeProd) {
  const std::string path = config::LockFilePath(activeProd);
  const fs::LockResult lock = fs::LockForProcess(path);
  if (lock.Taken) return;
  if (lock.Error) HandleErrorAndExit("unable to lock the product for this run.", lock.Error);
  const std::string holder = lock.Holder > 0 ? fmt::format(" (process {})", lock.Holder) : "";
  PrintErrorMessageAndExit(
      fmt::format("another run of the tool is working on this product{}. Try again when it has ended.", holder));
}

}  // namespace

std::string ExecutablePath(std::string& error) {
  // AT_EXECFN is the path given to exec, before any symbolic link is
  // followed; /proc/self/exe would resolve links and find the wrong product.
  // getauxval hands every entry back as an integer, this one a pointer.
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
  if (execfn == nullptr || *execfn == '\0') {
    error = "the path of the executable is not known";
    return "";
  }
  std::string path = execfn;
  if (path.front() != '/') {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) {
        error = console::SystemError("getcwd", "", errno).Text;
        return "";
      }
      cwd.resize(cwd.size() * 2);
    }
    path = fs::Join(cwd.data(), path);
  }
  return fs::CleanPath(path);
}

std::string NowRFC1123() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return buf;
}

Startup InitConfig(const Flags& flags) {
  if (flags.Verbose) {
    console::EnableVerboseMode();
    console::Logf("kavo-update version: {}\n", settings::InPlaceUpdatesVersion);
    console::Logf("Executed {} on {}\n", settings::KeywordInMsg, NowRFC1123());
  }

  std::string error;
  const std::string executable = ExecutablePath(error);
  if (executable.empty()) {
    HandleErrorAndExit("unable to detect the working directory for zu-rerev updates.", console::Error{error});
  }
  const std::string activeProd = fs::DirName(fs::DirName(executable));
  const std::string activeProdUpdatesFolder = config::ProductUpdatesFolder(activeProd);
  if (!fs::IsFileExistOrExit(activeProdUpdatesFolder))
    PrintErrorMessageAndExit("cannot determine the updates directory.");
  bool configExists = fs::IsFileExistOrExit(config::ConfigFilePath(activeProd));
  // A folder that is no product gets no lock file either.
  if (!configExists && !fs::IsFileExistOrExit(config::ProductTxtPath(activeProd))) {
    PrintErrorMessageAndExit("unable to identify the product.");
  }
  Startup started;
  started.ProductFolder = activeProd;
  // --status reads what is there: no lock, nothing cleared or created.
  if (flags.Status) {
    if (configExists) started.Record = config::LoadInPlaceConfig(activeProdUpdatesFolder);
    return started;
  }
  // Every mode that writes works alone on the product; --version writes
  // only the first config.yaml.
  const bool writes = !flags.Version || !configExists;
  if (writes) {
    lockProduct(activeProd);
    // Only the lock's holder may touch what a killed revert left: a revert
    // that is running holds it too.
    product::RecoverInterruptedRevert(activeProd);
    // A run killed while it replaced config.yaml leaves its temporary
    // beside it; config.yaml itself is whole, old or new.
    fs::StagedBatch::RemoveLeftovers(config::ConfigFilePath(activeProd));
    // And the run journal's, which would otherwise stay for good.
    fs::StagedBatch::RemoveLeftovers(config::JournalFilePath(activeProd));
    // So does a self-update killed while it staged the tool's new files in
    // bin; the archive may add any name there, so every name counts.
    // A merge killed inside its commit may have staged files there too,
    // which the next run puts in place: those stay.
    fs::StagedBatch::RemoveLeftoversIn(config::ProductBinFolder(activeProd), stagedByCommit(activeProd));
    // And a run killed while it wrote its update log or its summary: a
    // temporary among the logs would also count as a log of level 0.
    fs::StagedBatch::RemoveLeftoversIn(config::UpdateLogFolder(activeProd));
    fs::StagedBatch::RemoveLeftoversIn(config::SummaryFolder(activeProd));
    // And one killed while it wrote its record in the history.
    fs::StagedBatch::RemoveLeftoversIn(config::HistoryFolder(activeProd));
    // The earlier versions of the changed text files are kept only while a
    // run works; a killed run leaves them in the product.
    fs::DeleteDirectoriesOrExit(config::BackupConfigFolder(activeProd));
    configExists = fs::IsFileExistOrExit(config::ConfigFilePath(activeProd));
  }

  if (!configExists) {
    if (!fs::IsFileExistOrExit(config::ProductTxtPath(activeProd))) {
      PrintErrorMessageAndExit("unable to identify the product.");
    }
    const std::string home = homeDirectory(error);
    if (home.empty()) {
      HandleErrorAndExit("cannot identify the current user's home directory.", console::Error{error});
    }
    const std::string defaultHome = config::InPlaceHomeIn(home);
    config::CreateInPlaceHomeAndFolders(defaultHome);
    config::CreateConfigFile(activeProd, defaultHome);
  }
  started.Record = config::LoadInPlaceConfig(activeProdUpdatesFolder);
  const config::InPlaceConfig& record = *started.Record;
  if (writes) {
    // What a killed backup, pruning or --continue of this installation left
    // in the home: the lock says no run of it is at work.
    const config::Installation installation = config::InstallationOf(record);
    product::RemoveStoreLeftovers(installation);
    if (!record.Product.Pattern.empty() && !record.UUID.empty()) {
      fs::StagedBatch::RemoveLeftovers(config::ResolvedFile(installation));
    }
  }
  // A copied product still names the folder it was copied from, and every
  // later step works there: that folder is locked too, and the run says so.
  const std::string named = fs::CleanPath(record.ActiveProdFolder);
  if (writes && !named.empty() && named != fs::CleanPath(activeProd)) {
    lockProduct(named);
    started.FolderNotice = console::KeywordLine(fmt::format(
        "config.yaml names the product folder '{}': this run works on that folder, not on '{}' where the tool "
        "was started.",
        named, activeProd));
  }
  return started;
}

}  // namespace cli
