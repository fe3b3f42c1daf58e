/*
 * Tests, creates, lists, reads and removes files and folders. Descriptors and directory streams
 * sit in owning wrappers, so early returns close them. Whole-file reads share one opening step
 * that accepts regular files only, and ReadContent is built on ReadInPieces. RemoveTree works in
 * two phases: several threads empty the folders through a shared queue, then one thread removes
 * the folders themselves, deepest first.
 */
#include "fs/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>

#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/fd.h"
#include "fs/path.h"
#include "fs/workers.h"

namespace fs {

using console::HandleErrorAndExit;
using console::SystemError;

namespace {

// The longest first line ReadFileOrExit accepts.
constexpr size_t maxFirstLine = size_t{64} * 1024;

// Text of blanks alone gives an empty string. For " v1.2\t", begin is 1 and end is 4, so four
// characters are kept.
std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

bool IsFileExistOrExit(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT counts as missing; other failures, such as a denied search of a parent, end the
  // process.
  if (errno == ENOENT) return false;
  HandleErrorAndExit(fmt::format("unable to read file '{}'", path), SystemError("stat", path, errno));
}

console::MaybeError MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    // Something other than a folder is in the way, so no mkdir is tried and ENOTDIR is reported.
    return SystemError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Parents are made first: for "/a/b/c" the calls go down to "/a", whose parent "/" ends the
  // recursion. Comparing with `path` stops it where DirName returns its argument unchanged.
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MakeDirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno, and the mkdir failure is the one to
    // report.
    const int saved = errno;
    // Another creator may have won the race; that is fine for a folder.
    if (saved == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return SystemError("mkdir", path, saved);
  }
  return std::nullopt;
}

void CreateDirIfNotExistsOrExit(const std::string& path) {
  if (IsFileExistOrExit(path)) return;
  if (auto err = MakeDirAll(path, 0755)) {
    HandleErrorAndExit(fmt::format("unable to create directory '{}'", path), err);
  }
}

bool IsFolderEmptyOrExit(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) HandleErrorAndExit(unableToReadFolderMsg, SystemError("open", path, errno));
  DIR* dir = ::fdopendir(fd.Get());
  if (dir == nullptr) return false;  // not a folder: cannot be listed
  // The stream now owns the descriptor and UniqueDir closes it; without the release it would be
  // closed twice.
  fd.Release();
  UniqueDir owner(dir);
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return false;
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart. A folder
  // that could not be read through counts as not empty.
  return errno == 0;
}

void DeleteDirectoriesOrExit(const std::string& path) {
  console::Logln("Deleting from dir :" + path);
  std::error_code ec;
  // The error_code overload reports a file system failure through `ec` instead of throwing, so it
  // can end in the message below.
  std::filesystem::remove_all(path, ec);
  if (ec) {
    HandleErrorAndExit(fmt::format("unable to delete the file, '{}'. Please delete the file manually.", path),
                       console::Error{"remove " + path + ": " + ec.message()});
  }
}

namespace {

// The folders of a tree being removed: those still to read, shared by the
// threads, and all those met, which go once every thread is done.
class TreeRemoval {
 public:
  // The root goes into both lists: it must be read like any other folder, and removed at the end.
  explicit TreeRemoval(const std::string& root) : pending_{root}, folders_{root} {}

  // Run by several threads at once. Each takes a folder, empties it without holding the lock, and
  // repeats until no work is left or an error is recorded.
  void Work() {
    for (;;) {
      std::string folder;
      {
        std::unique_lock lock(mutex_);
        // An empty queue alone does not mean the end, since a busy thread may still add
        // subfolders. Work is over only when the queue is empty and busy_ is 0, or when some
        // thread has failed.
        ready_.wait(lock, [this] { return !pending_.empty() || busy_ == 0 || error_; });
        if (pending_.empty() || error_) break;
        folder = std::move(pending_.front());
        pending_.pop_front();
        ++busy_;
      }
      // Must run unlocked: empty() takes mutex_ itself to hand on subfolders, and the other
      // threads could not work meanwhile.
      console::MaybeError err = empty(folder);
      std::lock_guard lock(mutex_);
      // Lowered only after empty() has queued the subfolders, so no waiting thread can see an
      // empty queue and a zero count while folders are still to come.
      --busy_;
      // The first error is kept; later ones are dropped.
      if (err && !error_) error_ = std::move(err);
      ready_.notify_all();
    }
    ready_.notify_all();
  }

  // The folders, deepest first, once the threads are done.
  console::MaybeError RemoveFolders() {
    // Reads the shared state without the lock, so the threads must have been joined before. After
    // an error no folder is removed.
    if (error_) return error_;
    std::sort(folders_.begin(), folders_.end(), [](const std::string& a, const std::string& b) {
      // A subfolder's path has more slashes than its parent's, so "t/a/b" with two goes before
      // "t/a" with one, and rmdir finds each folder already emptied.
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& folder : folders_) {
      if (::rmdir(folder.c_str()) != 0) return SystemError("remove", folder, errno);
    }
    return std::nullopt;
  }

 private:
  // Removes what the folder holds but its folders, which it hands on.
  console::MaybeError empty(const std::string& folder) {
    FolderListing listing = ListDirAt(AT_FDCWD, folder, folder, false, true);
    if (listing.Error) return listing.Error;
    std::vector<std::string> found;
    for (const FolderEntry& entry : listing.Entries) {
      bool isFolder = entry.Type == DT_DIR;
      if (entry.Type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(listing.Fd(), entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return SystemError("lstat", folder + "/" + entry.Name, errno);
        }
        // Deciding by lstat data keeps a link to a folder from being entered; it is unlinked like
        // a file.
        isFolder = S_ISDIR(st.st_mode);
      }
      if (isFolder) {
        found.push_back(folder + "/" + entry.Name);
      } else if (::unlinkat(listing.Fd(), entry.Name.c_str(), 0) != 0 && errno != ENOENT) {
        return SystemError("remove", folder + "/" + entry.Name, errno);
      }
    }
    if (found.empty()) return std::nullopt;
    // Subfolders are gathered first and added under one lock, so the mutex is not taken for each
    // entry.
    std::lock_guard lock(mutex_);
    for (std::string& child : found) {
      // Copied here before the next line moves the string away.
      folders_.push_back(child);
      pending_.push_back(std::move(child));
    }
    ready_.notify_all();
    return std::nullopt;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> pending_;
  std::vector<std::string> folders_;
  // Folders taken from pending_ whose emptying has not finished; guarded by mutex_ like the lists
  // and error_.
  size_t busy_ = 0;
  console::MaybeError error_;
};

}  // namespace

console::MaybeError RemoveTree(const std::string& path) {
  struct stat st {};
  // lstat, so that a link given as the path is itself removed and its target left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return SystemError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("remove", path, errno);
    return std::nullopt;
  }
  TreeRemoval removal(path);
  // One helper fewer than the worker count, because the calling thread works too.
  std::vector<std::thread> helpers = StartWorkers(WorkerCount() - 1, [&removal] { removal.Work(); });
  removal.Work();
  // Joining comes before RemoveFolders, which reads without the lock, and before `removal`, which
  // the helpers use by reference, goes out of scope.
  for (std::thread& helper : helpers) helper.join();
  return removal.RemoveFolders();
}

console::MaybeError SyncFileSystem(const std::string& path) {
  // syncfs accepts any descriptor on the file system, so opening the path for reading is enough,
  // be it a file or a folder.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return SystemError("open", path, errno);
  if (::syncfs(fd.Get()) != 0) return SystemError("sync", path, errno);
  return std::nullopt;
}

void DeleteFileIfExistsOrExit(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // remove takes a file or an empty folder; a folder that still holds something fails and ends the
  // process.
  if (::remove(path.c_str()) != 0) {
    HandleErrorAndExit("unable to delete file. ", SystemError("remove", path, errno));
  }
}

namespace {

// Opens a file the tool reads whole. A FIFO would block the open or the read
// for ever, and a device such as /dev/zero never ends: only a regular file
// is read, and opening never waits.
console::MaybeError openRegularFile(const std::string& path, UniqueFd& fd) {
  fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return SystemError("open", path, errno);
  struct stat st {};
  // Examines the open descriptor and not the path, so the file checked is the one that will be
  // read.
  if (::fstat(fd.Get(), &st) != 0) return SystemError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return SystemError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return console::Error{"read " + path + ": not a regular file"};
  return std::nullopt;
}

}  // namespace

console::MaybeError ReadContent(const std::string& path, std::string& content) {
  content.clear();
  auto err = ReadInPieces(path, [&content](std::string_view piece) {
    content.append(piece);
    return true;
  });
  // A read may fail after some pieces were appended; clearing keeps a partial content from passing
  // for the whole.
  if (err) content.clear();
  return err;
}

console::MaybeError ReadInPieces(const std::string& path, const std::function<bool(std::string_view)>& piece) {
  UniqueFd fd;
  if (auto err = openRegularFile(path, fd)) return err;
  std::vector<char> buf(size_t{64} << 10);
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    // The end of the file and a `piece` that returns false both count as success. The view passed
    // is valid only during the call, as the next read reuses the buffer.
    if (n == 0 || !piece(std::string_view(buf.data(), static_cast<size_t>(n)))) return std::nullopt;
  }
}

std::string ReadWholeFileOrWarn(const std::string& path) {
  std::string content;
  if (auto err = ReadContent(path, content)) console::WriteErrf("{}\n", err->Text);
  return content;
}

void RequireConfigFileSizeOrExit(const std::string& path) {
  struct stat st {};
  // Exactly 4194304 bytes still pass, one more ends the process. Paths that cannot be examined or
  // are not regular files pass through as well.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= MaxConfigFileSize) return;
  console::HandleErrorAndExit(
      fmt::format("the file '{}' is too large to be read: {} bytes, where at most {} are allowed.",
                  console::SafeText(path), st.st_size, MaxConfigFileSize));
}

// Reads in 8 KiB chunks only as far as the first newline. An open or read failure, an empty file
// and an overlong line all end with the same message.
std::string ReadFileOrExit(const std::string& path) {
  const std::string emptyMsg = fmt::format("file {} is empty", path);
  UniqueFd fd;
  if (openRegularFile(path, fd)) console::PrintMessageAndExit(emptyMsg);

  std::string line;
  char buf[8192];
  bool sawAny = false;
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      console::PrintMessageAndExit(emptyMsg);
    }
    if (n == 0) break;
    sawAny = true;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t nl = chunk.find('\n');
    // Without a newline `nl` is npos and the whole chunk is appended, so a line may build up over
    // several chunks.
    line.append(chunk.substr(0, nl));
    // Checked after each chunk, so a file without newlines cannot grow the line much past 64 KiB.
    if (line.size() > maxFirstLine) console::PrintMessageAndExit(emptyMsg);
    if (nl != std::string_view::npos) break;
  }
  // Tells an empty file from one whose first line is blank: the latter returns an empty string.
  if (!sawAny) console::PrintMessageAndExit(emptyMsg);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return trimmed(line);
}

Listing ListDir(const std::string& path) {
  Listing listing;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    listing.Error = SystemError("open", path, errno);
    return listing;
  }
  UniqueDir owner(dir);
  for (;;) {
    // Reset before every readdir, so that a null result with errno still 0 means the end.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listing.Error = SystemError("readdir", path, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing.Names.emplace_back(name);
  }
  // After a readdir error the names found so far are still sorted and returned beside the error.
  std::sort(listing.Names.begin(), listing.Names.end());
  return listing;
}

FolderListing ListDirAt(int parent, const std::string& name, const std::string& shownPath, bool sorted, bool noFollow) {
  FolderListing listing;
  // O_DIRECTORY makes the open fail on anything but a folder.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(parent, name.c_str(), flags));
  if (!fd.Valid()) {
    listing.Error = SystemError("open", shownPath, errno);
    return listing;
  }
  // If fdopendir fails, `fd` still owns the descriptor and closes it; on success the stream takes
  // it over and the release below gives it up.
  listing.Dir.reset(::fdopendir(fd.Get()));
  if (!listing.Dir) {
    listing.Error = SystemError("open", shownPath, errno);
    return listing;
  }
  fd.Release();
  for (;;) {
    // Needed on each turn, since the fstatat below may leave errno set and the end would then look
    // like a failure.
    errno = 0;
    dirent* entry = ::readdir(listing.Dir.get());
    if (entry == nullptr) {
      if (errno != 0) listing.Error = SystemError("readdir", shownPath, errno);
      break;
    }
    std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems leave the kind out of the listing.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // IFTODT turns the file type bits of the mode into the matching DT_ value; if the call fails
      // the entry stays DT_UNKNOWN.
      if (::fstatat(listing.Fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
    }
    listing.Entries.push_back(FolderEntry{.Name = std::string(entryName), .Type = type});
  }
  if (sorted) {
    std::sort(listing.Entries.begin(), listing.Entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.Name < b.Name; });
  }
  return listing;
}

}  // namespace fs
