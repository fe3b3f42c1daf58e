#include "product/merge.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/compare.h"
#include "fs/copy.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/process.h"
#include "fs/staged_batch.h"
#include "fs/temporaries.h"
#include "fs/workers.h"
#include "product/conflicts.h"
#include "product/text_merge.h"

namespace product {

bool ShowDetails = false;

namespace {

constexpr const char* detailsHeading = "\nThe following files will be modified in the update process.";
constexpr const char* removedPiece = "\nREMOVED : ";
constexpr const char* addedPiece = "\nADDED : ";
constexpr const char* updatedPiece = "\nUPDATED : ";
constexpr const char* mergingMsg = "Merging configurations...\n";
constexpr const char* mergedMsg = "Successfully completed merging configurations.\n";
constexpr const char* mergeFailedMsg = "Merging configurations failed.\n";
constexpr const char* conflictsFoundMsg =
    "Conflicts found in the following file(s). Please review the below file(s), resolve conflicts, and save with "
    "'.final' extension. Then, issue the command with the option '--continue'\n";
constexpr const char* cannotDeleteMsg = "unable to delete file. {}";
constexpr const char* cannotCopyMsg = "unable to copy file '{}' to '{}'";
constexpr const char* cannotWriteMsg = "unable to write the merged file '{}'";
constexpr const char* cannotCreateFileMsg = "unable to create file '{}'";
constexpr const char* warningLine = "[WARNING] {}\n";
constexpr const char* keptFileMsg =
    "'{}' is a folder in the new version, but the file there was changed or is not a regular file; it is kept as "
    "it is and the new folder's files are not installed";
constexpr const char* keptFolderMsg =
    "'{}' is a file in the new version, but the folder there holds files of the administrator; it is kept and "
    "the new file is not installed";
constexpr const char* removedChangedMsg =
    "'{}' had local changes and is removed by the update; the changed version is in the backup '{}'";
constexpr const char* removedChangedNoBackupMsg =
    "'{}' had local changes and is removed by the update; no backup of the product is recorded";
constexpr const char* keptUnpackedMsg =
    "'{}' does not look like the unpacked folder of the web archive '{}'; it is kept as it is";
constexpr const char* skippedOwnLog = "Left alone, one of the tool's own files: ";

// The state of the one merge of a run.
std::string oldDefaultProduct;
std::string updatedDefaultProduct;
std::string diffDir;
std::vector<std::string> removedFiles;
std::vector<std::string> addedFiles;
std::vector<std::string> updatedBinaryFiles;
std::vector<std::string> updatedWarFiles;
std::vector<std::string> updatedNonBinaryFiles;
// Removed files whose place a folder takes in the new version.
std::set<std::string> becameFolder;
// Added files whose place was a folder in the previous version.
std::set<std::string> becameFile;
// Folders of the previous pack that the new version does not have, parents
// before their children.
std::vector<std::string> oldOnlyFolders;
// Paths of becameFolder that the administrator changed: nothing of the new
// folder is installed below them.
std::set<std::string> keptFiles;
// What the merge writes into the product: each file whole beside its target
// as the merge goes, all synced and renamed together at the end, so that a
// crash still leaves every file old or new; with the message that names
// each one when it cannot be put in place.
fs::StagedBatch staged;
std::vector<std::string> stagedMessages;
// Folders of the product cleared of what a killed merge staged there: each
// once, before the first file of this merge is staged in it.
std::set<std::string> clearedFolders;

// diff3 started on a changed text file as soon as the walk finds it, so
// that the comparisons run while the walk goes on; the merge takes each
// answer in its own order, if the administrator's file is still the one
// compared.
struct EarlyComparison {
  Diff3Run Run;
  struct stat Mine {};
};
std::map<std::string, EarlyComparison> earlyComparisons;
// The runs in the order they were started, at most this many at a time.
std::deque<std::string> runningComparisons;
constexpr size_t maxRunningComparisons = 4;

enum class FileClass { Binary, WebArchive, Text };

// Decided on the whole relative path, so a folder named lib.jar.d makes
// everything below it binary.
FileClass classify(const std::string& relative) {
  for (const char* marker : {".jar", ".jks", ".bap"}) {
    if (relative.find(marker) != std::string::npos) return FileClass::Binary;
  }
  if (relative.find(".war") != std::string::npos) return FileClass::WebArchive;
  return FileClass::Text;
}

bool canStat(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A folder itself, not a symbolic link to one.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the product's copy differs from the pristine file it came from:
// in content, or in kind (a folder, a link or a FIFO in place of a file). A
// missing copy is no change.
bool changedLocally(const std::string& mine, const std::string& pristine) {
  struct stat own {};
  struct stat original {};
  if (::lstat(mine.c_str(), &own) != 0) return false;
  if (::lstat(pristine.c_str(), &original) != 0) return true;
  if ((own.st_mode & S_IFMT) != (original.st_mode & S_IFMT)) return true;
  return S_ISREG(own.st_mode) && !fs::IsSameContent(mine, pristine);
}

// The paths in a warning are the product's file names, which may hold
// anything.
void warn(const std::string& text) { console::WriteErr(fmt::format(warningLine, console::SafeText(text))); }

void copyOrExit(const std::string& from, const std::string& to) {
  if (auto err = fs::CopyFile(from, to)) console::HandleErrorAndExit(fmt::format(cannotCopyMsg, from, to), err);
}

void commitStaged() {
  const std::optional<fs::StagedBatch::Failure> failure = staged.Commit();
  const std::vector<std::string> messages = std::move(stagedMessages);
  stagedMessages.clear();
  if (failure) console::HandleErrorAndExit(messages[failure->Index], failure->Error);
}

// A path the merge reads or writes directly is first given what the batch
// holds for it, so that the steps see each other's files as they did when
// each file was put in place at once.
void settle(const std::string& path) {
  if (staged.Holds(path)) commitStaged();
}

// Called before a temporary beside the target is made.
void clearLeftovers(const std::string& target) {
  const std::string folder = fs::DirName(target);
  if (clearedFolders.insert(folder).second) fs::StagedBatch::RemoveLeftoversIn(folder);
}

void stageOrExit(fs::AtomicFile file, const std::string& message) {
  settle(file.Target());
  if (auto err = staged.Add(std::move(file))) console::HandleErrorAndExit(message, err);
  stagedMessages.push_back(message);
}

void copyAtomicallyOrExit(const std::string& from, const std::string& to) {
  const std::string message = fmt::format(cannotCopyMsg, from, to);
  fs::AtomicFile file;
  clearLeftovers(to);
  if (auto err = fs::StageCopy(from, to, file)) console::HandleErrorAndExit(message, err);
  stageOrExit(std::move(file), message);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Only where the sizes alone show that the administrator's file differs
// from both versions, so that diff3 is certain to be needed.
void compareEarly(const std::string& relative) {
  const std::string mine = fs::Join(config::GetInPlaceConfig().ActiveProdFolder, relative);
  const std::string older = fs::Join(oldDefaultProduct, relative);
  const std::string yours = fs::Join(updatedDefaultProduct, relative);
  struct stat own {};
  struct stat previous {};
  struct stat next {};
  if (::lstat(mine.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return;
  if (::stat(older.c_str(), &previous) != 0 || ::stat(yours.c_str(), &next) != 0) return;
  if (own.st_size == previous.st_size || own.st_size == next.st_size) return;
  if (runningComparisons.size() >= maxRunningComparisons) {
    earlyComparisons.at(runningComparisons.front()).Run.Wait();
    runningComparisons.pop_front();
  }
  earlyComparisons.emplace(
      relative, EarlyComparison{Diff3Run::Start(mine, older, yours, fs::Join(diffDir, relative) + ".diff3"), own});
  runningComparisons.push_back(relative);
}

void recordChange(const std::string& relative, const std::string& newFile) {
  const std::string folder = fs::Join(diffDir, fs::DirName(relative));
  const std::string base = fs::BaseName(relative);
  fs::CreateDirIfNotExists(folder);
  switch (classify(relative)) {
    case FileClass::Binary:
      copyOrExit(newFile, fs::Join(folder, base));
      updatedBinaryFiles.push_back(relative);
      return;
    case FileClass::WebArchive:
      copyOrExit(newFile, fs::Join(folder, base));
      updatedWarFiles.push_back(relative);
      return;
    case FileClass::Text:
      // Merged from the two pristine copies, which stay as they are until
      // the merge is over.
      updatedNonBinaryFiles.push_back(relative);
      compareEarly(relative);
      return;
  }
}

// A file of the previous pack looked at by its paths, for the cases the
// walk of both listings does not settle by itself.
void analyseUpdatedDeletedFiles(const std::string& relative) {
  const std::string oldFile = fs::Join(oldDefaultProduct, relative);
  const std::string newFile = fs::Join(updatedDefaultProduct, relative);
  if (!canStat(newFile)) {
    removedFiles.push_back(relative);
    return;
  }
  // A folder takes the file's place: the file goes like a removed one and
  // the folder's files come as added ones.
  if (isFolder(newFile)) {
    removedFiles.push_back(relative);
    becameFolder.insert(relative);
    return;
  }
  if (!fs::IsSameContent(oldFile, newFile)) recordChange(relative, newFile);
}

// A file of the new pack looked at by its paths.
void analyseAddedFiles(const std::string& relative) {
  const std::string oldFile = fs::Join(oldDefaultProduct, relative);
  if (!canStat(oldFile)) {
    addedFiles.push_back(relative);
  } else if (isFolder(oldFile)) {
    // Added once the old folder's files are gone and the folder with them.
    addedFiles.push_back(relative);
    becameFile.insert(relative);
  }
}

// What the walk finds for a file of the previous pack, kept in walk order:
// the outcomes that copy files or may end the process are settled only
// after the walk, one by one in this order, as if the previous pack had been
// walked alone.
struct OldStep {
  enum class Kind { Log, Removed, BecameFolder, Compare, ByPath };
  Kind What = Kind::Log;
  // The relative path, or the text of a log line.
  std::string Text;
  fs::Sameness Result = fs::Sameness::Unsure;
};

using SharedListing = std::shared_ptr<fs::FolderListing>;

// Compares the pairs of regular files the walk meets, on as many threads as
// there are processors, while the walk goes on. A job holds both folders
// open until it is done.
class ComparePool {
 public:
  ComparePool() {
    for (unsigned i = 0; i < fs::WorkerCount(); ++i) threads_.emplace_back([this] { work(); });
  }
  ComparePool(const ComparePool&) = delete;
  ComparePool& operator=(const ComparePool&) = delete;
  ~ComparePool() { Finish(); }

  // Waits while many jobs are pending, which bounds the folders held open.
  void Add(OldStep& step, SharedListing old, SharedListing fresh, std::string name) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return jobs_.size() < maxPending; });
    jobs_.push_back(Job{.Step = &step, .Old = std::move(old), .New = std::move(fresh), .Name = std::move(name)});
    ready_.notify_one();
  }

  // Returns once every job is done and the threads have ended.
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  static constexpr size_t maxPending = 256;

  struct Job {
    OldStep* Step = nullptr;
    SharedListing Old;
    SharedListing New;
    std::string Name;
  };

  void work() {
    fs::ContentBuffers buffers;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job.Step->Result = fs::CompareRegularFilesAt(job.Old->Fd(), job.Name, job.New->Fd(), job.Name, buffers);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// One walk of both packs together, depth first, in byte order of the names;
// symbolic links are not followed and not analysed. It records what the
// separate walks of the previous pack and then of the new one recorded, in
// their orders: a folder that cannot be listed is passed over with a log
// line, those of the new pack logged after those of the previous one.
class PackWalk {
 public:
  void Run() {
    walkPair(list(AT_FDCWD, oldDefaultProduct, oldDefaultProduct, false),
             list(AT_FDCWD, updatedDefaultProduct, updatedDefaultProduct, true), "");
    pool_.Finish();
    for (const OldStep& step : steps_) settle(step);
    for (const auto& line : newLogs_) console::Logln(line);
  }

 private:
  // A null listing stands for a folder that is not walked on that side: it
  // is not a folder there, or it could not be listed.
  SharedListing list(int parent, const std::string& name, const std::string& shown, bool isNew, bool noFollow = false) {
    auto listing = std::make_shared<fs::FolderListing>(fs::ListDirAt(parent, name, shown, true, noFollow));
    if (!listing->Error) return listing;
    std::string line = "Skipping a folder that cannot be listed: " + listing->Error->Text;
    if (isNew) {
      newLogs_.push_back(std::move(line));
    } else {
      steps_.push_back(OldStep{.What = OldStep::Kind::Log, .Text = std::move(line)});
    }
    return nullptr;
  }

  void addStep(OldStep::Kind what, const std::string& relative) {
    steps_.push_back(OldStep{.What = what, .Text = relative});
  }

  static const fs::FolderEntry* find(const SharedListing& listing, size_t& at, const std::string& name) {
    if (!listing) return nullptr;
    auto& entries = listing->Entries;
    while (at < entries.size() && entries[at].Name < name) ++at;
    return at < entries.size() && entries[at].Name == name ? &entries[at] : nullptr;
  }

  // `relative` is the folder's path below both roots, "" for the roots.
  void walkPair(const SharedListing& old, const SharedListing& fresh, const std::string& relative) {
    if (!old && !fresh) return;
    std::vector<const std::string*> names;
    mergedNames(old, fresh, names);
    size_t oldAt = 0;
    size_t newAt = 0;
    for (const std::string* name : names) {
      const fs::FolderEntry* o = find(old, oldAt, *name);
      const fs::FolderEntry* n = find(fresh, newAt, *name);
      const std::string child = relative + "/" + *name;
      // The tool writes its own files itself; neither pack's version of
      // them is carried over, nor anything below them.
      if (config::IsToolOwnFile(child)) {
        steps_.push_back(OldStep{.What = OldStep::Kind::Log, .Text = skippedOwnLog + child});
        continue;
      }
      if (o) previousEntry(old, fresh, *o, n, child);
      if (n) newEntry(old, *n, o, child);
      const bool oldFolder = o && o->Type == DT_DIR;
      const bool newFolder = n && n->Type == DT_DIR;
      if (!oldFolder && !newFolder) continue;
      SharedListing oldChild = oldFolder ? list(old->Fd(), *name, oldDefaultProduct + child, false, true) : nullptr;
      SharedListing newChild =
          newFolder ? list(fresh->Fd(), *name, updatedDefaultProduct + child, true, true) : nullptr;
      walkPair(oldChild, newChild, child);
    }
  }

  static void mergedNames(const SharedListing& old, const SharedListing& fresh,
                          std::vector<const std::string*>& names) {
    const std::vector<fs::FolderEntry> none;
    const auto& a = old ? old->Entries : none;
    const auto& b = fresh ? fresh->Entries : none;
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() || j < b.size()) {
      if (j == b.size() || (i < a.size() && a[i].Name < b[j].Name)) {
        names.push_back(&a[i++].Name);
      } else if (i == a.size() || b[j].Name < a[i].Name) {
        names.push_back(&b[j++].Name);
      } else {
        names.push_back(&a[i++].Name);
        ++j;
      }
    }
  }

  // An entry of the previous pack; `n` is the new pack's entry of the same
  // name, when the new folder was listed.
  void previousEntry(const SharedListing& old, const SharedListing& fresh, const fs::FolderEntry& o,
                     const fs::FolderEntry* n, const std::string& relative) {
    if (o.Type == DT_DIR) {
      const bool stillFolder = fresh ? n && n->Type == DT_DIR : isFolder(updatedDefaultProduct + relative);
      if (!stillFolder) oldOnlyFolders.push_back(relative);
      return;
    }
    // A link is not analysed, nor an entry gone before its kind was read.
    if (o.Type == DT_LNK || o.Type == DT_UNKNOWN) return;
    if (!fresh) return addStep(OldStep::Kind::ByPath, relative);
    if (!n) return addStep(OldStep::Kind::Removed, relative);
    if (n->Type == DT_DIR) return addStep(OldStep::Kind::BecameFolder, relative);
    if (o.Type != DT_REG || n->Type != DT_REG) return addStep(OldStep::Kind::ByPath, relative);
    addStep(OldStep::Kind::Compare, relative);
    pool_.Add(steps_.back(), old, fresh, o.Name);
  }

  // An entry of the new pack; `o` is the previous pack's entry of the same
  // name, when the previous folder was listed.
  void newEntry(const SharedListing& old, const fs::FolderEntry& n, const fs::FolderEntry* o,
                const std::string& relative) {
    if (n.Type == DT_DIR || n.Type == DT_LNK || n.Type == DT_UNKNOWN) return;
    if (!old || (o && (o->Type == DT_LNK || o->Type == DT_UNKNOWN))) return analyseAddedFiles(relative);
    if (!o) {
      addedFiles.push_back(relative);
    } else if (o->Type == DT_DIR) {
      addedFiles.push_back(relative);
      becameFile.insert(relative);
    }
  }

  static void settle(const OldStep& step) {
    switch (step.What) {
      case OldStep::Kind::Log:
        console::Logln(step.Text);
        return;
      case OldStep::Kind::Removed:
        removedFiles.push_back(step.Text);
        return;
      case OldStep::Kind::BecameFolder:
        removedFiles.push_back(step.Text);
        becameFolder.insert(step.Text);
        return;
      case OldStep::Kind::Compare:
        if (step.Result == fs::Sameness::Same) return;
        if (step.Result == fs::Sameness::Different) {
          recordChange(step.Text, updatedDefaultProduct + step.Text);
          return;
        }
        analyseUpdatedDeletedFiles(step.Text);
        return;
      case OldStep::Kind::ByPath:
        analyseUpdatedDeletedFiles(step.Text);
        return;
    }
  }

  // A deque, so the steps stay where they are while the pool writes results.
  std::deque<OldStep> steps_;
  std::vector<std::string> newLogs_;
  ComparePool pool_;
};

void printDetails() {
  std::string text = detailsHeading;
  for (const auto& r : removedFiles) text += removedPiece + console::SafeText(r);
  for (const auto& r : addedFiles) text += addedPiece + console::SafeText(r);
  for (const auto* list : {&updatedBinaryFiles, &updatedWarFiles, &updatedNonBinaryFiles}) {
    for (const auto& r : *list) text += updatedPiece + console::SafeText(r);
  }
  console::WriteErr(text + "\n");
}

// The administrator's version of a removed file they changed lives on in
// the backup made before the update; the warning says where.
void warnRemovedChange(const std::string& target) {
  const std::string& backup = config::GetInPlaceConfig().Product.LastBackUpFolder;
  warn(backup.empty() ? fmt::format(removedChangedNoBackupMsg, target)
                      : fmt::format(removedChangedMsg, target, backup));
}

void removeFiles(const std::string& working) {
  for (const auto& relative : removedFiles) {
    const std::string target = fs::Join(working, relative);
    const bool changed = changedLocally(target, fs::Join(oldDefaultProduct, relative));
    if (changed && becameFolder.contains(relative)) {
      warn(fmt::format(keptFileMsg, target));
      keptFiles.insert(relative);
      continue;
    }
    if (::unlink(target.c_str()) == 0) {
      if (changed) warnRemovedChange(target);
      continue;
    }
    // Already gone from the product: the update wanted nothing else.
    if (errno == ENOENT || errno == ENOTDIR) {
      console::Logln("Already removed from the product: " + target);
      continue;
    }
    console::HandleErrorAndExit(fmt::format(cannotDeleteMsg, target), console::SystemError("remove", target, errno));
  }
}

// Deepest first, so a folder whose subfolders all went goes too. One that
// holds anything of the administrator's stays.
void removeEmptiedFolders(const std::string& working) {
  for (auto it = oldOnlyFolders.rbegin(); it != oldOnlyFolders.rend(); ++it) {
    const std::string folder = fs::Join(working, *it);
    if (::rmdir(folder.c_str()) == 0) {
      console::Logln("Removed the emptied folder: " + folder);
      continue;
    }
    if (errno == ENOENT || errno == ENOTDIR || errno == ENOTEMPTY || errno == EEXIST) continue;
    console::HandleErrorAndExit(fmt::format(cannotDeleteMsg, folder), console::SystemError("remove", folder, errno));
  }
}

bool belowKeptFile(const std::string& relative) {
  for (std::string folder = fs::DirName(relative); folder != "/" && folder != "."; folder = fs::DirName(folder)) {
    if (keptFiles.contains(folder)) return true;
  }
  return false;
}

// The product's bin folder holds the tool's executable, and the updates
// folder is all the tool's.
bool holdsToolFiles(const std::string& relative) {
  return fs::CleanPath(relative) == fs::Join("/", config::ProductBinFolder("")) || config::IsToolOwnFile(relative);
}

// The server unpacks a web archive into the folder of the same name beside
// it; the stale one would shadow the new archive. Only a folder that looks
// like that is deleted: a real folder holding the archive's own WEB-INF or
// META-INF folder, and none that holds the tool's files. Files staged below
// it go with it, as they would have once in place.
void removeUnpackedFolder(const std::string& relative, const std::string& target) {
  constexpr std::string_view war = ".war";
  const std::string base = fs::BaseName(relative);
  if (!base.ends_with(war) || base.size() == war.size()) return;
  const std::string unpackedRelative = relative.substr(0, relative.size() - war.size());
  const std::string unpacked = target.substr(0, target.size() - war.size());
  struct stat st {};
  if (::lstat(unpacked.c_str(), &st) != 0) return;
  const bool marked = isFolder(fs::Join(unpacked, "WEB-INF")) || isFolder(fs::Join(unpacked, "META-INF"));
  if (holdsToolFiles(unpackedRelative) || !S_ISDIR(st.st_mode) || !marked) {
    warn(fmt::format(keptUnpackedMsg, unpacked, target));
    return;
  }
  if (staged.HoldsBelow(unpacked)) commitStaged();
  fs::DeleteDirectories(unpacked);
}

// The new archive replaces the old one by a rename, so the product never
// lacks the file, even when the copy fails.
void replaceArchives(const std::string& working) {
  for (const auto& relative : updatedBinaryFiles) {
    const std::string target = fs::Join(working, relative);
    fs::CreateDirIfNotExists(fs::DirName(target));
    copyAtomicallyOrExit(fs::Join(diffDir, relative), target);
  }
  for (const auto& relative : updatedWarFiles) {
    const std::string target = fs::Join(working, relative);
    const std::string source = fs::Join(diffDir, relative);
    fs::CreateDirIfNotExists(fs::DirName(target));
    const std::string message = fmt::format(cannotCopyMsg, source, target);
    fs::AtomicFile file;
    clearLeftovers(target);
    if (auto err = fs::StageCopy(source, target, file)) console::HandleErrorAndExit(message, err);
    removeUnpackedFolder(relative, target);
    stageOrExit(std::move(file), message);
  }
}

// A merged file takes the place of the administrator's file with its
// permission bits and, where the process may set them, its owner and group,
// so a server running as another user still reads it.
console::MaybeError keepAttributes(const fs::AtomicFile& file, const struct stat& original) {
  if (::fchmod(file.Fd(), original.st_mode & 07777) != 0) return console::SystemError("chmod", file.TempPath(), errno);
  (void)::fchown(file.Fd(), original.st_uid, original.st_gid);
  return std::nullopt;
}

void writeFile(const std::string& target, const std::string& content, const struct stat* original) {
  fs::AtomicFile file;
  clearLeftovers(target);
  console::MaybeError err = fs::AtomicFile::Create(target, 0644, file);
  if (!err && original) err = keepAttributes(file, *original);
  if (!err) err = file.Write(content);
  if (err) console::HandleErrorAndExit(fmt::format(cannotWriteMsg, target), err);
  stageOrExit(std::move(file), fmt::format(cannotWriteMsg, target));
}

// When the three versions cannot be merged line by line (a binary file, or
// the administrator's copy is gone), the whole update of the file is what
// was not applied.
void writeWholeDiff(const std::string& older, const std::string& updated, const std::string& target) {
  const std::string path = target + ".diff";
  fs::AtomicFile file;
  clearLeftovers(path);
  console::MaybeError err = fs::AtomicFile::Create(path, 0644, file);
  if (!err) {
    fs::ProcessResult run = fs::RunProcess(
        {"diff", "-u", "--label", target + ".old", "--label", target + ".updated", "--", older, updated}, file.Fd());
    if (run.Error) console::Logln("diff could not run: " + run.Error->Text);
  }
  if (err) console::HandleErrorAndExit(fmt::format(cannotWriteMsg, path), err);
  stageOrExit(std::move(file), fmt::format(cannotWriteMsg, path));
}

// Merges one changed text file from its previous and its new version;
// returns whether it is a conflict.
bool mergeTextFile(const std::string& relative, const std::string& target, const std::string& older,
                   const std::string& updated) {
  settle(target);
  std::optional<EarlyComparison> early;
  if (auto found = earlyComparisons.find(relative); found != earlyComparisons.end()) {
    // Waited for before anything else may write its answer's file.
    found->second.Run.Wait();
    early.emplace(std::move(found->second));
    earlyComparisons.erase(found);
  }
  // Only a regular file is merged in place: a symbolic link the
  // administrator made stays a link, and the file becomes a conflict.
  struct stat st {};
  const bool present = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (present && fs::IsSameContent(target, older)) {
    // Never edited here: the new version is the merge.
    const std::string message = fmt::format(cannotCopyMsg, updated, target);
    fs::AtomicFile file;
    clearLeftovers(target);
    console::MaybeError err = fs::StageCopy(updated, target, file);
    if (!err) err = keepAttributes(file, st);
    if (err) console::HandleErrorAndExit(message, err);
    stageOrExit(std::move(file), message);
    return false;
  }
  if (present && fs::IsSameContent(target, updated)) return false;

  TextMerge merge;
  if (present && early && sameFile(st, early->Mine)) {
    merge = early->Run.Finish(target + ".old", target + ".updated");
  } else if (present) {
    merge =
        MergeText(target, older, updated, fs::Join(diffDir, relative) + ".diff3", target + ".old", target + ".updated");
  } else {
    fs::CreateDirIfNotExists(fs::DirName(target));  // for the companions
    merge.Error = console::Error{"not a regular file in the product"};
  }
  if (merge.Error) {
    console::Logln("Cannot merge " + target + ": " + merge.Error->Text);
    writeWholeDiff(older, updated, target);
    return true;
  }
  writeFile(target, merge.Merged, &st);
  if (merge.Conflict) writeFile(target + ".diff", merge.Rejected, nullptr);
  return merge.Conflict;
}

// Merges a text file from its previous and its new version; a conflict gets
// the two beside it as companions, and its entry.
void mergeOrRecord(const std::string& relative, const std::string& target, const std::string& older,
                   const std::string& updated, FailedFiles& failed) {
  if (!mergeTextFile(relative, target, older, updated)) return;
  settle(target + ".old");
  copyOrExit(older, target + ".old");
  settle(target + ".updated");
  copyOrExit(updated, target + ".updated");
  failed.PatchFileMap[relative] =
      patchFile{target + ".old", target + ".updated", target + ".diff", target + std::string(finalSuffix)};
}

// A text file of the administrator's own where the update adds one is
// merged against an empty previous version: theirs stays, and the update's
// lies beside it as a conflict unless the two are the same. Archives are
// replaced, as changed ones are.
void addFile(const std::string& relative, const std::string& target, FailedFiles& failed) {
  const std::string source = fs::Join(updatedDefaultProduct, relative);
  fs::CreateDirIfNotExists(fs::DirName(target));
  settle(target);
  struct stat st {};
  const bool occupied = ::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (!occupied || classify(relative) != FileClass::Text) {
    copyAtomicallyOrExit(source, target);
    return;
  }
  fs::CreateDirIfNotExists(fs::Join(diffDir, fs::DirName(relative)));
  const std::string older = fs::Join(diffDir, relative) + ".old";
  if (auto err = fs::WriteFileAtomically(older, "", 0644)) {
    console::HandleErrorAndExit(fmt::format(cannotCreateFileMsg, older), err);
  }
  mergeOrRecord(relative, target, older, source, failed);
}

void addFiles(const std::string& working, FailedFiles& failed) {
  for (const auto& relative : addedFiles) {
    if (belowKeptFile(relative)) continue;
    const std::string target = fs::Join(working, relative);
    if (becameFile.contains(relative) && isFolder(target)) {
      warn(fmt::format(keptFolderMsg, target));
      continue;
    }
    addFile(relative, target, failed);
  }
}

int applyChanges() {
  const std::string working = config::GetInPlaceConfig().ActiveProdFolder;
  if (ShowDetails) printDetails();
  console::WriteErr(mergingMsg);

  FailedFiles failed;
  removeFiles(working);
  removeEmptiedFolders(working);
  addFiles(working, failed);
  replaceArchives(working);
  for (const auto& relative : updatedNonBinaryFiles) {
    mergeOrRecord(relative, fs::Join(working, relative), fs::Join(oldDefaultProduct, relative),
                  fs::Join(updatedDefaultProduct, relative), failed);
  }
  commitStaged();

  if (failed.PatchFileMap.empty()) {
    console::WriteErr(mergedMsg);
    fs::DeleteDirectories(diffDir);
    return 0;
  }
  console::WriteErr(mergeFailedMsg);
  console::WriteErr(conflictsFoundMsg);
  createAndWriteToConflictFle(fs::Join(fs::DirName(diffDir), config::conflictsFileName), failed);
  std::string listing;
  for (const auto& [relative, entry] : failed.PatchFileMap)
    listing += console::SafeText(fs::Join(working, relative)) + "\n";
  console::WriteErr(listing);
  fs::DeleteDirectories(diffDir);
  return static_cast<int>(failed.PatchFileMap.size());
}

}  // namespace

int MergeConfigs(const std::string& previousDefaultPack, const std::string& defaultProductFolder) {
  // Relative paths are cut from the walked paths by the roots' length.
  oldDefaultProduct = fs::CleanPath(previousDefaultPack);
  updatedDefaultProduct = fs::CleanPath(defaultProductFolder);
  diffDir = fs::Join(fs::DirName(updatedDefaultProduct), "diff");
  // The copies of changed files live only as long as the merge.
  fs::TemporaryFolder scratch(diffDir);
  fs::CreateDirIfNotExists(diffDir);
  removedFiles.clear();
  addedFiles.clear();
  updatedBinaryFiles.clear();
  updatedWarFiles.clear();
  updatedNonBinaryFiles.clear();
  becameFolder.clear();
  becameFile.clear();
  oldOnlyFolders.clear();
  keptFiles.clear();
  earlyComparisons.clear();
  runningComparisons.clear();
  clearedFolders.clear();

  PackWalk().Run();
  return applyChanges();
}

}  // namespace product
