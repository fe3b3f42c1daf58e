#include "updates/store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "console/bytes.h"
#include "console/exits.h"
#include "console/interrupts.h"
#include "console/log.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/atomic_file.h"
#include "fs/digest.h"
#include "fs/files.h"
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
constexpr const char* downloadFailedMsg = "unable to download updates";
constexpr const char* keptConnectionMsg = " (on the connection an earlier archive's answer left)";
// Archives downloaded at once; each more costs the service a connection.
constexpr size_t maxParallelDownloads = 4;
// How far downloads may run ahead of the archive waited for: a slow one
// does not hold the connections idle while it ends, and those that ended
// keep no more than a closed temporary each.
constexpr size_t maxDownloadsAhead = 16;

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

// The archives being downloaded and their temporary files, in list order,
// shared with the interrupt's clean-up, which may read them at any moment;
// each change is published whole, so the clean-up never sees half of one. A
// temporary is empty while none exists.
class CurrentDownloads {
 public:
  struct Files {
    size_t Index = 0;
    std::string Target;
    std::string Partial;
  };
  void Set(Files files) {
    std::lock_guard lock(mutex_);
    for (Files& f : files_) {
      if (f.Index == files.Index) {
        f = std::move(files);
        return;
      }
    }
    files_.push_back(std::move(files));
  }
  void Remove(size_t index) {
    std::lock_guard lock(mutex_);
    std::erase_if(files_, [index](const Files& f) { return f.Index == index; });
  }
  std::vector<Files> Get() {
    std::lock_guard lock(mutex_);
    return files_;
  }

 private:
  std::mutex mutex_;
  std::vector<Files> files_;  // in list order
};

// Runs on the interrupt watcher's thread, which ends the process afterwards;
// the archives already stored stay.
void cleanupIfUpdateDownloadInterrupted(CurrentDownloads& current) {
  for (const CurrentDownloads::Files& files : current.Get()) {
    console::Logf("Interrupt signal received while downloaing update: {}. Deleting the update file.\n",
                  console::SafeText(files.Target));
    if (files.Partial.empty()) continue;
    if (::unlink(files.Partial.c_str()) != 0 && errno != ENOENT) {
      console::Logf("Failed to delete the file: {}. Reason: {}\n", console::SafeText(files.Partial),
                    console::SafeText(console::SystemError("unlink", files.Partial, errno).Text));
    }
  }
}

// Whether the store holds the archive under its name with the service's
// digest. Stored archives are only ever replaced whole, by a rename.
bool storedWhole(const std::string& target, const UpdateInfo& update) {
  std::string digest;
  return !fs::CalculateMD5(target, digest) && fs::SameDigest(digest, update.MD5);
}

// The downloads of a list, several at once: up to four transfers, each
// started as another ends, within a window of the first archives not yet
// stored. Each is streamed into a temporary beside its name; the first of
// the window is settled once its transfer has ended (verified and renamed,
// or its failure reported), then the next, so that the store, the messages
// and the failure reported are those of downloads one after the other.
class DownloadWindow {
 public:
  DownloadWindow(std::string folder, const std::vector<UpdateInfo>& updates, const std::vector<std::string>& targets,
                 console::ProgressLine& progress, CurrentDownloads& current, StoreFlush& flush)
      : folder_(std::move(folder)),
        updates_(updates),
        targets_(targets),
        progress_(progress),
        current_(current),
        flush_(flush) {}

  void Run() {
    const size_t n = updates_.size();
    for (size_t head = 0; head < n; ++head) {
      head_ = head;
      show();
      fill(head);
      // The others go on while this one's digest and writing end.
      for (Slot& s = *slots_.at(head); !s.Ended || (s.Sink && !s.Sink->Done() && transfers_.Running() > 0);) {
        drive();
        fill(head);
      }
      settle(head);
      slots_.erase(head);
    }
  }

 private:
  struct Slot {
    bool Ended = false;
    bool Stored = false;  // by another run that shares the store
    fs::AtomicFile File;
    service::Request Request;
    std::unique_ptr<service::FileSink> Sink;
    console::MaybeError CreateError;  // of its temporary file
    console::MaybeError Error;
    service::Response Answer;
    int64_t Received = 0;  // bytes of it written so far
  };

  // "[i/n]", the archive waited for of the list; on a terminal also the
  // bytes that arrived so far over every transfer of the list, of the sum
  // their answers announced ("[x/y]"). The listing gives no sizes, so the
  // total grows as answers come; one answer without a length leaves it
  // unknown ("[x]"). A log gets the count alone, once an archive.
  void show() {
    const size_t n = updates_.size();
    std::string text = fmt::format("{} [{}/{}]", downloadingMsg, head_ + 1, n);
    if (progress_.Live() && received_ > 0) {
      text += " [" + console::ConvertBytesToReadableFormat(received_);
      if (!totalUnknown_) text += "/" + console::ConvertBytesToReadableFormat(announced_);
      text += "]";
    }
    progress_.Show(text + "\n", static_cast<int64_t>(head_ + 1), static_cast<int64_t>(n));
  }

  // The answer of a transfer began: its length joins the total.
  void announce(long status, const std::optional<std::string>& length) {
    if (status < 200 || status >= 300) return;
    const std::optional<int64_t> size = length ? service::ParseContentLength(*length) : std::nullopt;
    if (size) {
      announced_ += *size;
    } else {
      totalUnknown_ = true;
    }
  }

  // Starts downloads in the window that begins at `head` while fewer than
  // four run.
  void fill(size_t head) {
    while (next_ < updates_.size() && next_ < head + maxDownloadsAhead && next_ <= firstFailure_ &&
           transfers_.Running() < maxParallelDownloads) {
      start(next_++);
    }
  }

  void start(size_t i) {
    auto slot = std::make_unique<Slot>();
    Slot& s = *slot;
    slots_.emplace(i, std::move(slot));
    current_.Set({i, targets_[i], ""});
    // Another run that shares the store may have stored it meanwhile.
    if (storedWhole(targets_[i], updates_[i])) {
      s.Ended = s.Stored = true;
      return;
    }
    console::Logf("Update to download: {}\n", console::SafeText(updates_[i].DownloadURL));
    if ((s.CreateError = fs::AtomicFile::Create(targets_[i], 0644, s.File))) {
      // Told when its turn comes, as any failure.
      s.Ended = true;
      firstFailure_ = std::min(firstFailure_, i);
      return;
    }
    current_.Set({i, targets_[i], s.File.TempPath()});
    s.Request = service::DownloadRequest(updates_[i].DownloadURL, updates_[i].JWT);
    s.Request.Reusable = true;
    s.Request.HeadersArrived = [this](long status, const std::optional<std::string>& length) {
      announce(status, length);
    };
    s.Sink = std::make_unique<service::FileSink>(
        s.File, service::UnknownSize, "the update",
        [this, &s](int64_t bytes) {
          received_ += bytes - s.Received;
          s.Received = bytes;
          if (progress_.Live()) show();
        },
        &pieces_);
    s.Sink->WhenDone([this] { transfers_.Wake(); });
    s.Sink->Attach(s.Request);
    if (auto err = transfers_.Add(i, s.Request, service::UpdateDownloadLimit)) {
      s.Ended = true;
      s.Error = err;
      firstFailure_ = std::min(firstFailure_, i);
    }
  }

  // Runs the transfers until some have ended.
  void drive() {
    for (service::Transfers::Outcome& outcome : transfers_.Run([this] { progress_.Tick(); })) {
      Slot& s = *slots_.at(outcome.Key);
      s.Ended = true;
      s.Error = std::move(outcome.Error);
      s.Answer = std::move(outcome.Answer);
      // Its digest and its writing end on threads of their own (the file
      // then closed, on its way to the disk); settling waits for them.
      s.Sink->End();
      const bool whole = !s.Error && s.Answer.Status >= 200 && s.Answer.Status < 300 && !s.Answer.BodyError;
      if (!whole) {
        // Nothing after a failure is stored: what runs beyond it ends now.
        firstFailure_ = std::min(firstFailure_, outcome.Key);
        for (auto& [key, later] : slots_) {
          if (key > firstFailure_ && !later->Ended) {
            transfers_.Abort(key);
            later->Sink->Stop();
            later->Ended = true;
          }
        }
      }
    }
  }

  // Ends every transfer and its digest, before the process may end.
  void stopAll() {
    progress_.Halt();
    transfers_.AbortAll();
    for (auto& [key, s] : slots_) {
      if (s->Sink) s->Sink->Stop();
    }
  }

  void settle(size_t i) {
    Slot& s = *slots_.at(i);
    if (s.Stored) {
      current_.Remove(i);
      return;
    }
    const std::string& target = targets_[i];
    if (s.CreateError) {
      stopAll();
      console::HandleErrorAndExit(fmt::format("unable to create file '{}'", console::SafeText(target)),
                                  shown(s.CreateError));
    }
    const std::string name = console::SafeText(fs::BaseName(target));
    service::StreamedDownload got = s.Sink->Finish(std::move(s.Answer));
    const bool whole = !s.Error && got.Answer.Status >= 200 && got.Answer.Status < 300;
    if (!whole || got.WriteError || got.TransferError || !fs::SameDigest(got.MD5, updates_[i].MD5)) stopAll();
    // Over a connection kept from an earlier archive, the service was
    // reached: the failure is this archive's, named by its address.
    if (s.Error && got.Answer.OnKeptConnection && !got.Answer.Stalled) {
      console::HandleErrorAndExit(downloadFailedMsg, console::Error{s.Error->Text + keptConnectionMsg});
    }
    got.Answer = service::SettleRequest(s.Error, std::move(got.Answer));
    if (!whole) {
      // The request layer passes on refusals of the download token too;
      // their bodies are error pages, never archives.
      console::HandleErrorAndExit(fmt::format(notAvailableMsg, name),
                                  got.Answer.Status == 404 ? console::MaybeError()
                                                           : console::Error{"the update service answered " +
                                                                            console::SafeText(got.Answer.StatusText)});
    }
    if (got.WriteError || got.TransferError) {
      const console::Error& cause = got.WriteError ? *got.WriteError : *got.TransferError;
      if (!got.WriteError) console::Logln(service::readingResponseMsg);
      console::Logf("Failed to copy the downloaded update to the file : {}. Reason: {}\n", console::SafeText(target),
                    console::SafeText(cause.Text));
      const std::string partial = s.File.TempPath();
      if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
        console::Logf("Unable to delete the file: {}. Reason: {}\n", console::SafeText(partial),
                      console::SafeText(console::SystemError("unlink", partial, errno).Text));
      }
      console::HandleErrorAndExit(downloadFailedMsg, shown(cause));
    }
    if (!fs::SameDigest(got.MD5, updates_[i].MD5)) console::HandleErrorAndExit(fmt::format(digestMismatchMsg, name));
    // Verified: it takes its name now, and the disk is waited for later.
    if (auto err = s.File.RenameUnflushed()) {
      stopAll();
      console::HandleErrorAndExit(downloadFailedMsg, shown(err));
    }
    flush_.Add(target);
    current_.Remove(i);
  }

  std::string folder_;
  const std::vector<UpdateInfo>& updates_;
  const std::vector<std::string>& targets_;
  console::ProgressLine& progress_;
  CurrentDownloads& current_;
  service::Transfers transfers_;
  // Shared by the downloads, which go before it: what one alone may lag by,
  // for all of them.
  service::PiecePool pieces_{service::PiecePool::OneDownload};
  std::map<size_t, std::unique_ptr<Slot>> slots_;
  size_t next_ = 0;  // the first archive not started
  size_t firstFailure_ = SIZE_MAX;
  StoreFlush& flush_;
  size_t head_ = 0;        // the archive waited for
  int64_t received_ = 0;   // bytes of every transfer, written so far
  int64_t announced_ = 0;  // the lengths of the answers that began
  bool totalUnknown_ = false;
};

}  // namespace

struct StoreFlush::State {
  std::string Folder;
  std::mutex Mutex;
  std::condition_variable Added;
  std::deque<std::string> Files;  // stored, not yet flushed
  bool Any = false;               // an archive was stored
  bool Closed = false;
  console::MaybeError Error;  // the first failure; nothing is flushed after it
  std::thread Worker;

  // Flushes one file, or the folder, unless an earlier flush failed.
  void flush(const std::string& file, bool folder) {
    if (Error) return;
    if (auto err = folder ? fs::SyncFolder(file) : fs::SyncFile(file)) Error = err;
  }

  void work() {
    std::unique_lock lock(Mutex);
    for (;;) {
      Added.wait(lock, [this] { return !Files.empty() || Closed; });
      if (Files.empty()) break;
      std::string file = std::move(Files.front());
      Files.pop_front();
      lock.unlock();
      flush(file, false);
      lock.lock();
    }
    lock.unlock();
    if (Any) flush(Folder, true);
  }
};

StoreFlush::StoreFlush() = default;

StoreFlush::StoreFlush(StoreFlush&&) noexcept = default;

StoreFlush StoreFlush::Open(std::string folder) {
  StoreFlush flush;
  flush.state_ = std::make_unique<State>();
  flush.state_->Folder = std::move(folder);
  try {
    flush.state_->Worker = std::thread([state = flush.state_.get()] { state->work(); });
  } catch (const std::system_error&) {
    // No thread to be had: each is flushed as it comes.
  }
  return flush;
}

StoreFlush& StoreFlush::operator=(StoreFlush&& other) noexcept {
  if (this != &other) {
    Close();
    if (state_ && state_->Worker.joinable()) state_->Worker.join();
    state_ = std::move(other.state_);
  }
  return *this;
}

StoreFlush::~StoreFlush() {
  Close();
  if (state_ && state_->Worker.joinable()) state_->Worker.join();
}

void StoreFlush::Add(std::string file) {
  if (!state_) return;
  if (!state_->Worker.joinable()) {
    state_->Any = true;
    state_->flush(file, false);
    return;
  }
  {
    std::lock_guard lock(state_->Mutex);
    state_->Any = true;
    state_->Files.push_back(std::move(file));
  }
  state_->Added.notify_one();
}

void StoreFlush::Close() {
  if (!state_) return;
  if (!state_->Worker.joinable()) {
    if (!state_->Closed && state_->Any) state_->flush(state_->Folder, true);
    state_->Closed = true;
    return;
  }
  {
    std::lock_guard lock(state_->Mutex);
    state_->Closed = true;
  }
  state_->Added.notify_one();
}

void StoreFlush::WaitOrExit() {
  if (!state_) return;
  Close();
  if (state_->Worker.joinable()) state_->Worker.join();
  if (auto err = state_->Error) console::HandleErrorAndExit(downloadFailedMsg, shown(err));
}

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

std::map<std::string, std::string> GetStoredArchives(const std::string& plName, const std::string& plVersion,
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

DownloadedAndMissing GetDownloadedUpdates(const UpdateResponse& updateResp, const std::string& platform,
                                          const std::string& kernel, const std::string& productUpdatesFolder) {
  const std::map<std::string, std::string> stored = GetStoredArchives(platform, kernel, productUpdatesFolder);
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

StoreFlush DownloadMissingUpdates(const UpdateResponse& updateResp, const std::string& plName,
                                  const std::string& plVersion, const std::string& productUpdatesFolder,
                                  bool productStatus, const service::Exchange& exchange) {
  // Every name the service gave is checked before the store is read or
  // written.
  for (const UpdateInfo& update : updateResp.UpdatesList) {
    StoredUpdatePath(productUpdatesFolder, plName, plVersion, update);
  }
  DownloadedAndMissing split = GetDownloadedUpdates(updateResp, plName, plVersion, productUpdatesFolder);
  std::vector<UpdateInfo> toDownload = std::move(split.Missing);

  if (!split.Downloaded.empty()) {
    report(productStatus, fmt::format("{} update(s) already downloaded, {} more to download", split.Downloaded.size(),
                                      toDownload.size()));
    report(productStatus, "Verifying downloaded updates...");
    std::vector<UpdateInfo> modified;
    for (const UpdateInfo& update : split.Downloaded) {
      const std::string path = StoredUpdatePath(productUpdatesFolder, plName, plVersion, update);
      if (!fs::IsMD5EqualOrExit(path, update.MD5)) {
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
  if (toDownload.empty()) return {};
  exchange.RequireDownload(
      fmt::format("update archive '{}'",
                  UpdateFileName(console::SafeText(plVersion), console::SafeText(toDownload.front().UpdateNo))));
  return DownloadUpdates(toDownload, plName, plVersion, productUpdatesFolder);
}

StoreFlush DownloadUpdates(const std::vector<UpdateInfo>& updates, const std::string& plName,
                           const std::string& plVersion, const std::string& productUpdatesFolder) {
  console::ProgressLine progress;
  return DownloadUpdates(updates, plName, plVersion, productUpdatesFolder, progress);
}

StoreFlush DownloadUpdates(const std::vector<UpdateInfo>& updates, const std::string& plName,
                           const std::string& plVersion, const std::string& productUpdatesFolder,
                           console::ProgressLine& progress) {
  const std::string folder = StoreFolder(productUpdatesFolder, plName, plVersion);
  std::vector<std::string> targets;
  targets.reserve(updates.size());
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

  CurrentDownloads current;
  auto interrupts = console::HandleInterrupts([&progress, &current] {
    progress.Halt();
    console::WriteErr(console::interruptLineMsg);
    cleanupIfUpdateDownloadInterrupted(current);
  });

  StoreFlush flush = StoreFlush::Open(folder);
  DownloadWindow window(folder, updates, targets, progress, current, flush);
  window.Run();
  progress.Finish(std::string(downloadingMsg) + "\n");
  interrupts->End();
  flush.Close();
  return flush;
}

}  // namespace updates
