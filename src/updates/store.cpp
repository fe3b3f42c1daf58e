#include "updates/store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "console/exits.h"
#include "console/interrupts.h"
#include "console/log.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/atomic_file.h"
#include "fs/files.h"
#include "fs/md5.h"
#include "fs/path.h"
#include "service/decode.h"
#include "service/download.h"

namespace updates {

namespace {

constexpr const char* invalidFileNameMsg = "invalid update file name '{}'";
constexpr const char* unsafeNameMsg = "the {} '{}' given by KAVO Update cannot name a file";
constexpr const char* notAvailableMsg = "update is not avaialable in KAVO Update: {}";
constexpr const char* digestMismatchMsg =
    "the downloaded update '{}' does not match the MD5 sum given by KAVO Update; it was not stored";
constexpr const char* downloadingMsg = "Downloading updates...";

// Whether the text can be one element of a path: not empty, not "." or
// "..", and neither "/" nor NUL in it. Joined to a folder, such an element
// stays inside it.
bool isOneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void requireOneElement(std::string_view what, const std::string& name) {
  if (!isOneElement(name)) console::HandleErrorAndExit(fmt::format(unsafeNameMsg, what, console::SafeText(name)));
}

// A failure's text names paths built from the service's names.
console::MaybeError shown(const console::MaybeError& err) {
  if (!err) return err;
  return console::Error{console::SafeText(err->Text)};
}

// Reports a line (given without its break) on standard error, or in the
// verbose log.
void report(bool productStatus, const std::string& line) {
  if (productStatus) {
    console::WriteErr(line + "\n");
  } else {
    console::Logln(line);
  }
}

// The map as the verbose log shows it: map[number:name ...].
std::string shownMap(const std::map<std::string, std::string>& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [number, name] : map) {
    if (!first) out += ' ';
    first = false;
    out += console::SafeText(number) + ":" + console::SafeText(name);
  }
  return out + "]";
}

// The archive being downloaded and its temporary file, shared with the
// interrupt's clean-up, which may read them at any moment; published
// together, so the clean-up never sees half of a change. The temporary is
// empty while none exists.
class CurrentDownload {
 public:
  struct Files {
    std::string Target;
    std::string Partial;
  };
  void Set(Files files) {
    std::lock_guard lock(mutex_);
    files_ = std::move(files);
  }
  Files Get() {
    std::lock_guard lock(mutex_);
    return files_;
  }

 private:
  std::mutex mutex_;
  Files files_;
};

// Runs on the interrupt watcher's thread, which ends the process afterwards;
// the archives already stored stay.
void cleanupIfUpdateDownloadInterrupted(CurrentDownload& current) {
  const CurrentDownload::Files files = current.Get();
  console::Logf("Interrupt signal received while downloaing update: {}. Deleting the update file.\n",
                console::SafeText(files.Target));
  if (files.Partial.empty()) return;
  if (::unlink(files.Partial.c_str()) != 0 && errno != ENOENT) {
    console::Logf("Failed to delete the file: {}. Reason: {}\n", console::SafeText(files.Partial),
                  console::SafeText(console::SystemError("unlink", files.Partial, errno).Text));
  }
}

struct DownloadContext {
  console::ProgressLine& Progress;
  CurrentDownload& Current;
};

// One archive, streamed into a temporary beside `target` and renamed over it
// only when its digest is the service's.
void downloadUpdate(DownloadContext& context, const UpdateInfo& update, const std::string& target) {
  const std::string name = console::SafeText(fs::BaseName(target));
  console::Logf("Update to download: {}\n", console::SafeText(update.DownloadURL));

  fs::AtomicFile file;
  if (auto err = fs::AtomicFile::Create(target, 0644, file)) {
    context.Progress.Halt();
    console::HandleErrorAndExit(fmt::format("unable to create file '{}'", console::SafeText(target)), shown(err));
  }
  context.Current.Set({target, file.TempPath()});

  service::Request request = service::StreamingDownloadRequest(update.DownloadURL, update.JWT);
  request.Tick = [&context] { context.Progress.Tick(); };
  const service::StreamedDownload got = service::StreamToFile(std::move(request), service::UpdateDownloadLimit, file,
                                                              service::UnknownSize, "the update", nullptr);
  if (got.Answer.Status < 200 || got.Answer.Status >= 300) {
    context.Progress.Halt();
    // The request layer passes on refusals of the download token too; their
    // bodies are error pages, never archives.
    console::HandleErrorAndExit(fmt::format(notAvailableMsg, name),
                                got.Answer.Status == 404 ? console::MaybeError()
                                                         : console::Error{"the update service answered " +
                                                                          console::SafeText(got.Answer.StatusText)});
  }
  if (got.WriteError || got.TransferError) {
    context.Progress.Halt();
    const console::Error& cause = got.WriteError ? *got.WriteError : *got.TransferError;
    if (!got.WriteError) console::Logln(service::readingResponseMsg);
    console::Logf("Failed to copy the downloaded update to the file : {}. Reason: {}\n", console::SafeText(target),
                  console::SafeText(cause.Text));
    const std::string partial = file.TempPath();
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
      console::Logf("Unable to delete the file: {}. Reason: {}\n", console::SafeText(partial),
                    console::SafeText(console::SystemError("unlink", partial, errno).Text));
    }
    console::HandleErrorAndExit("unable to download updates", shown(cause));
  }
  if (!fs::SameDigest(got.MD5, update.MD5)) {
    context.Progress.Halt();
    console::HandleErrorAndExit(fmt::format(digestMismatchMsg, name));
  }
  if (auto err = file.Commit()) {
    context.Progress.Halt();
    console::HandleErrorAndExit("unable to download updates", shown(err));
  }
  context.Current.Set({target, ""});
}

// Whether the store holds the archive under its name with the service's
// digest. Stored archives are only ever replaced whole, by a rename.
bool storedWhole(const std::string& target, const UpdateInfo& update) {
  std::string digest;
  return !fs::TryCalculateMD5(target, digest) && fs::SameDigest(digest, update.MD5);
}

}  // namespace

bool IsUpdateNoValid(std::string_view updateLevel) {
  if (updateLevel.size() != 4) return false;
  std::string_view digits = updateLevel;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

console::MaybeError GetUpdateNoFromFile(const std::string& updateFileName, const std::string& plVersion,
                                        std::string& updateNo) {
  console::Logln("Update File Name : ", console::SafeText(updateFileName));
  const std::string prefix = updateFilePrefix + plVersion;
  constexpr std::string_view suffix = ".zip";
  if (updateFileName.starts_with(prefix) && updateFileName.ends_with(suffix)) {
    // The name ends in ".zip", which holds no "-", so the last "-" lies
    // before it.
    const size_t start = updateFileName.rfind('-') + 1;
    const size_t end = updateFileName.size() - suffix.size();
    const std::string number = updateFileName.substr(start, end - start);
    if (IsUpdateNoValid(number)) {
      updateNo = number;
      return std::nullopt;
    }
  }
  return console::Error{fmt::format(invalidFileNameMsg, console::SafeText(updateFileName))};
}

std::string UpdateFileName(const std::string& plVersion, const std::string& updateNo) {
  return updateFilePrefix + plVersion + "-" + updateNo + ".zip";
}

std::string StoreFolder(const std::string& productUpdatesFolder, const std::string& plName,
                        const std::string& plVersion) {
  requireOneElement("platform name", plName);
  requireOneElement("platform version", plVersion);
  return fs::Join(productUpdatesFolder, plName, plVersion);
}

std::string StoredUpdatePath(const std::string& productUpdatesFolder, const std::string& plName,
                             const std::string& plVersion, const UpdateInfo& update) {
  const std::string folder = StoreFolder(productUpdatesFolder, plName, plVersion);
  // A valid number is one element too, and so is the name built from it.
  if (!IsUpdateNoValid(update.UpdateNo)) {
    console::HandleErrorAndExit(fmt::format(unsafeNameMsg, "update number", console::SafeText(update.UpdateNo)));
  }
  return fs::Join(folder, UpdateFileName(plVersion, update.UpdateNo));
}

std::map<std::string, std::string> GetDownloadedUpdatesMini(const std::string& plName, const std::string& plVersion,
                                                            const std::string& localUpdateRepo) {
  console::Logf(
      "Getting the list of update available in the local reposority. Platform name: {}. Kernel version: {}.\n",
      console::SafeText(plName), console::SafeText(plVersion));
  const std::string folder = StoreFolder(localUpdateRepo, plName, plVersion);
  std::map<std::string, std::string> downloaded;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return downloaded;

  const fs::Listing listing = fs::ListDir(folder);
  if (listing.Error) {
    console::HandleErrorAndExit(fmt::format("unable to read file '{}'", console::SafeText(folder)),
                                shown(listing.Error));
  }
  for (const std::string& name : listing.Names) {
    if (!name.starts_with(updateFilePrefix) || !name.ends_with(".zip")) continue;
    std::string number;
    if (auto err = GetUpdateNoFromFile(name, plVersion, number)) console::HandleErrorAndExit(err->Text);
    // An archive under the name this store gives it is the one that counts:
    // another name that reads as the same number (a version that only
    // begins like this one) never displaces it.
    const auto it = downloaded.find(number);
    if (it == downloaded.end() || it->second != UpdateFileName(plVersion, number)) downloaded[number] = name;
  }
  return downloaded;
}

DownloadedAndMissing getDownloadedUpdates(const UpdateResponse& updateResp, const std::string& platform,
                                          const std::string& kernel, const std::string& productUpdatesFolder) {
  const std::map<std::string, std::string> stored = GetDownloadedUpdatesMini(platform, kernel, productUpdatesFolder);
  console::Logf("List of updates available in the local repository: {}\n", shownMap(stored));
  DownloadedAndMissing split;
  for (const UpdateInfo& update : updateResp.UpdatesList) {
    const auto it = stored.find(update.UpdateNo);
    if (it != stored.end() && it->second == UpdateFileName(kernel, update.UpdateNo)) {
      split.Downloaded.push_back(update);
    } else {
      split.Missing.push_back(update);
    }
  }
  return split;
}

void downloadMissingUpdates(const UpdateResponse& updateResp, const std::string& plName, const std::string& plVersion,
                            const std::string& productUpdatesFolder, bool productStatus) {
  // Every name the service gave is checked before the store is read or
  // written.
  for (const UpdateInfo& update : updateResp.UpdatesList) {
    StoredUpdatePath(productUpdatesFolder, plName, plVersion, update);
  }
  DownloadedAndMissing split = getDownloadedUpdates(updateResp, plName, plVersion, productUpdatesFolder);
  std::vector<UpdateInfo> toDownload = std::move(split.Missing);

  if (!split.Downloaded.empty()) {
    report(productStatus, fmt::format("{} update(s) already downloaded, {} more to download", split.Downloaded.size(),
                                      toDownload.size()));
    report(productStatus, "Verifying downloaded updates...");
    std::vector<UpdateInfo> modified;
    for (const UpdateInfo& update : split.Downloaded) {
      const std::string path = StoredUpdatePath(productUpdatesFolder, plName, plVersion, update);
      if (!fs::IsMD5Equal(path, update.MD5)) {
        console::Logf("Update {} has local modifications.\n", console::SafeText(path));
        modified.push_back(update);
      }
    }
    if (!modified.empty()) {
      report(productStatus, fmt::format("[WARNING] Local modifications are not allowed. Replacing {} update(s) "
                                        "containing local modifications.",
                                        modified.size()));
      toDownload.insert(toDownload.end(), modified.begin(), modified.end());
    }
  }
  if (!toDownload.empty()) DownloadUpdates(toDownload, plName, plVersion, productUpdatesFolder);
}

void DownloadUpdates(const std::vector<UpdateInfo>& updates, const std::string& plName, const std::string& plVersion,
                     const std::string& productUpdatesFolder) {
  const std::string folder = StoreFolder(productUpdatesFolder, plName, plVersion);
  std::vector<std::string> targets;
  for (const UpdateInfo& update : updates) {
    targets.push_back(StoredUpdatePath(productUpdatesFolder, plName, plVersion, update));
  }

  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (auto err = fs::MakeDirAll(folder, 0755)) {
      console::HandleErrorAndExit(fmt::format("unable to create directory '{}'", console::SafeText(folder)),
                                  shown(err));
    }
  }

  CurrentDownload current;
  console::ProgressLine progress;
  auto interrupts = console::HandleInterrupts([&progress, &current] {
    progress.Halt();
    cleanupIfUpdateDownloadInterrupted(current);
  });

  DownloadContext context{progress, current};
  const size_t n = updates.size();
  for (size_t i = 0; i < n; ++i) {
    current.Set({targets[i], ""});
    progress.Show(fmt::format("{} [{}/{}]\n", downloadingMsg, i + 1, n), static_cast<int64_t>(i + 1),
                  static_cast<int64_t>(n));
    // Another run that shares the store may have stored it meanwhile.
    if (storedWhole(targets[i], updates[i])) continue;
    downloadUpdate(context, updates[i], targets[i]);
  }
  progress.Finish(std::string(downloadingMsg) + "\n");
  interrupts->End();
}

}  // namespace updates
