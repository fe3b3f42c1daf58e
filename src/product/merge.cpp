#include "product/merge.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "console/progress.h"
#include "fs/atomic_file.h"
#include "fs/attributes.h"
#include "fs/compare.h"
#include "fs/copy.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/staged_batch.h"
#include "fs/temporaries.h"
#include "fs/workers.h"
#include "product/conflicts.h"
#include "product/resolution_check.h"
#include "product/resolutions.h"
#include "product/text_merge.h"

namespace product {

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
constexpr const char* mergedHintMsg =
    "Where a '.merged' file lies beside a file above, it holds the update merged in with each conflict marked: "
    "edit it and save it with the '.final' extension.\n";
constexpr const char* cannotDeleteMsg = "unable to delete file. {}";
constexpr const char* cannotCopyMsg = "unable to copy file '{}' to '{}'";
constexpr const char* cannotWriteMsg = "unable to write the merged file '{}'";
constexpr const char* cannotCreateFileMsg = "unable to create file '{}'";
constexpr const char* cannotCreateFolderMsg = "unable to create directory '{}'";
constexpr const char* cannotReadMsg = "unable to read the file '{}'";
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
constexpr const char* replayReviewMsg =
    "'{}': resolved as before, review it: '{}' holds the earlier resolution, which 'update --continue' puts in "
    "place.\n";
constexpr const char* replayFinishedMsg = "'{}': resolved as before ({} conflict region(s)), and put in place.\n";
constexpr const char* replayPartMsg =
    "'{}': {} of {} conflict region(s) resolved as before; the others are marked in '{}'.\n";
constexpr const char* replayRefusedMsg =
    "[WARNING] '{}': the resolution recorded for its conflicts is not used: {}. Its conflicts stay open.\n";
constexpr const char* keptMineMsg =
    "'{}': the administrator's lines kept in {} conflict region(s), as 'update --continue --keep-mine' asked; the "
    "update's lines dropped, kept in '{}':\n";
constexpr const char* skippedOwnLog = "Left alone, one of the tool's own files: ";
constexpr const char* notRegularText = "not a regular file in the product";

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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
  return S_ISREG(own.st_mode) && !fs::IsSameContentOrExit(mine, pristine);
}

void copyOrExit(const std::string& from, const std::string& to) {
  if (auto err = fs::CopyFile(from, to)) console::HandleErrorAndExit(fmt::format(cannotCopyMsg, from, to), err);
}

// The product's bin folder holds the tool's executable, and the updates
// folder is all the tool's.
bool holdsToolFiles(const std::string& relative) {
  return fs::CleanPath(relative) == fs::Join("/", config::ProductBinFolder("")) || config::IsToolOwnFile(relative);
}

// The folder a web archive is unpacked into: its path without ".war", for a
// name that ends so and is more than that.
std::optional<std::string> unpackedFolderOf(const std::string& relative) {
  constexpr std::string_view war = ".war";
  const std::string base = fs::BaseName(relative);
  if (!base.ends_with(war) || base.size() == war.size()) return std::nullopt;
  return relative.substr(0, relative.size() - war.size());
}

// What the walk of both pristine copies finds, in walk order within each
// list.
class Walker {
 public:
  Walker(std::string previous, std::string pristine, std::string product, std::string scratch)
      : Previous(std::move(previous)),
        Pristine(std::move(pristine)),
        Product(std::move(product)),
        Scratch(std::move(scratch)) {}

  const std::string Previous;
  const std::string Pristine;
  const std::string Product;
  const std::string Scratch;

  std::vector<std::string> Removed;
  std::vector<std::string> Added;
  std::vector<std::string> UpdatedBinary;
  std::vector<std::string> UpdatedWar;
  std::vector<std::string> UpdatedText;
  // Removed files whose place a folder takes in the new version.
  std::set<std::string> BecameFolder;
  // Added files whose place was a folder in the previous version.
  std::set<std::string> BecameFile;
  // Folders of the previous copy that the new version does not have, parents
  // before their children.
  std::vector<std::string> OldOnlyFolders;

  // A file of the previous copy looked at by its paths, for the cases the
  // walk of both listings does not settle by itself.
  void analyseUpdatedDeletedFiles(const std::string& relative) {
    const std::string oldFile = fs::Join(Previous, relative);
    const std::string newFile = fs::Join(Pristine, relative);
    if (!canStat(newFile)) {
      Removed.push_back(relative);
      return;
    }
    // A folder takes the file's place: the file goes like a removed one and
    // the folder's files come as added ones.
    if (isFolder(newFile)) {
      Removed.push_back(relative);
      BecameFolder.insert(relative);
      return;
    }
    if (!fs::IsSameContentOrExit(oldFile, newFile)) recordChange(relative, newFile);
  }

  // A file of the pristine copy looked at by its paths.
  void analyseAddedFiles(const std::string& relative) {
    const std::string oldFile = fs::Join(Previous, relative);
    if (!canStat(oldFile)) {
      Added.push_back(relative);
    } else if (isFolder(oldFile)) {
      // Added once the old folder's files are gone and the folder with them.
      Added.push_back(relative);
      BecameFile.insert(relative);
    }
  }

  // A changed archive is copied into the scratch folder, which the product
  // gets it from.
  void recordChange(const std::string& relative, const std::string& newFile) {
    const std::string folder = fs::Join(Scratch, fs::DirName(relative));
    const std::string base = fs::BaseName(relative);
    fs::CreateDirIfNotExistsOrExit(folder);
    switch (classify(relative)) {
      case FileClass::Binary:
        copyOrExit(newFile, fs::Join(folder, base));
        UpdatedBinary.push_back(relative);
        return;
      case FileClass::WebArchive:
        copyOrExit(newFile, fs::Join(folder, base));
        UpdatedWar.push_back(relative);
        return;
      case FileClass::Text:
        UpdatedText.push_back(relative);
        return;
    }
  }
};

// What the walk finds for a file of the previous copy, kept in walk order:
// the outcomes that copy files or may end the process are settled only
// after the walk, one by one in this order, as if the previous copy had been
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
  // Where the system starts no thread at all, the calling thread compares
  // each pair as it is added.
  ComparePool() : threads_(fs::StartWorkers(fs::WorkerCount(), [this] { work(); })) {}
  ComparePool(const ComparePool&) = delete;
  ComparePool& operator=(const ComparePool&) = delete;
  ~ComparePool() { Finish(); }

  // Waits while many jobs are pending, which bounds the folders held open.
  void Add(OldStep& step, SharedListing old, SharedListing fresh, std::string name) {
    if (threads_.empty()) {
      step.Result = fs::CompareRegularFilesAt(old->Fd(), name, fresh->Fd(), name, ownBuffers_);
      return;
    }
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
  fs::ContentBuffers ownBuffers_;
  std::vector<std::thread> threads_;
};

// One walk of both packs together, depth first, in byte order of the names;
// symbolic links are not followed and not analysed. It records what the
// separate walks of the previous copy and then of the new one recorded, in
// their orders: a folder that cannot be listed is passed over with a log
// line, those of the pristine copy logged after those of the previous one.
class PackWalk {
 public:
  explicit PackWalk(Walker& walker) : w_(walker) {}

  void Run() {
    walkPair(list(AT_FDCWD, w_.Previous, w_.Previous, false), list(AT_FDCWD, w_.Pristine, w_.Pristine, true), "");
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
      SharedListing oldChild = oldFolder ? list(old->Fd(), *name, w_.Previous + child, false, true) : nullptr;
      SharedListing newChild = newFolder ? list(fresh->Fd(), *name, w_.Pristine + child, true, true) : nullptr;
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

  // An entry of the previous copy; `n` is the pristine copy's entry of the same
  // name, when the new folder was listed.
  void previousEntry(const SharedListing& old, const SharedListing& fresh, const fs::FolderEntry& o,
                     const fs::FolderEntry* n, const std::string& relative) {
    if (o.Type == DT_DIR) {
      const bool stillFolder = fresh ? n && n->Type == DT_DIR : isFolder(w_.Pristine + relative);
      if (!stillFolder) w_.OldOnlyFolders.push_back(relative);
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

  // An entry of the pristine copy; `o` is the previous copy's entry of the same
  // name, when the previous folder was listed.
  void newEntry(const SharedListing& old, const fs::FolderEntry& n, const fs::FolderEntry* o,
                const std::string& relative) {
    if (n.Type == DT_DIR || n.Type == DT_LNK || n.Type == DT_UNKNOWN) return;
    if (!old || (o && (o->Type == DT_LNK || o->Type == DT_UNKNOWN))) return w_.analyseAddedFiles(relative);
    if (!o) {
      w_.Added.push_back(relative);
    } else if (o->Type == DT_DIR) {
      w_.Added.push_back(relative);
      w_.BecameFile.insert(relative);
    }
  }

  void settle(const OldStep& step) {
    switch (step.What) {
      case OldStep::Kind::Log:
        console::Logln(step.Text);
        return;
      case OldStep::Kind::Removed:
        w_.Removed.push_back(step.Text);
        return;
      case OldStep::Kind::BecameFolder:
        w_.Removed.push_back(step.Text);
        w_.BecameFolder.insert(step.Text);
        return;
      case OldStep::Kind::Compare:
        if (step.Result == fs::Sameness::Same) return;
        if (step.Result == fs::Sameness::Different) {
          w_.recordChange(step.Text, w_.Pristine + step.Text);
          return;
        }
        w_.analyseUpdatedDeletedFiles(step.Text);
        return;
      case OldStep::Kind::ByPath:
        w_.analyseUpdatedDeletedFiles(step.Text);
        return;
    }
  }

  Walker& w_;
  // A deque, so the steps stay where they are while the pool writes results.
  std::deque<OldStep> steps_;
  std::vector<std::string> newLogs_;
  ComparePool pool_;
};

// Decides after the walk what the merge does to each path, in the order the
// merge acts. It keeps track of what the steps decided so far will have done
// to the product (files removed, folders emptied or created, unpacked web
// archives deleted), so that each later decision sees the product as the
// merge will find it. Nothing is written into the product.
class Planner {
 public:
  Planner(Walker& walk, const ReplayOptions& replay) : w_(walk), replay_(replay) {
    plan_.Previous = w_.Previous;
    plan_.Pristine = w_.Pristine;
    plan_.Product = w_.Product;
    plan_.Scratch = w_.Scratch;
  }

  MergePlan Make() {
    for (const auto& relative : w_.Removed) planRemoval(relative);
    plan_.EmptiedFolders = w_.OldOnlyFolders;
    predictEmptiedFolders();
    for (const auto& relative : w_.Added) planAddition(relative);
    for (const auto& relative : w_.UpdatedBinary) planArchive(relative, FileClass::Binary);
    for (const auto& relative : w_.UpdatedWar) planArchive(relative, FileClass::WebArchive);
    for (const auto& relative : w_.UpdatedText) {
      PlannedFile file{.Path = relative,
                       .Change = FileChange::Updated,
                       .Class = FileClass::Text,
                       .Source = fs::Join(w_.Pristine, relative),
                       .Older = fs::Join(w_.Previous, relative)};
      planText(file);
      plan_.Files.push_back(std::move(file));
    }
    return std::move(plan_);
  }

 private:
  enum class Kind { Missing, Folder, File, Other };

  std::string target(const std::string& relative) const { return fs::Join(w_.Product, relative); }

  // Whether the path is one of the folders or below one.
  static bool within(const std::set<std::string>& folders, const std::string& relative) {
    for (std::string path = relative; path != "/" && path != "."; path = fs::DirName(path)) {
      if (folders.contains(path)) return true;
    }
    return false;
  }

  // The kind of the product's path once the steps planned so far are done;
  // the later steps' doings weigh first.
  Kind kindAfter(const std::string& relative) const {
    if (within(unpackedGone_, relative)) return Kind::Missing;
    if (addedTargets_.contains(relative)) return Kind::File;
    if (createdFolders_.contains(relative)) return Kind::Folder;
    if (goneFiles_.contains(relative) || within(goneFolders_, relative)) return Kind::Missing;
    struct stat st {};
    if (::lstat(target(relative).c_str(), &st) != 0) return Kind::Missing;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
  }

  // The merge creates the folders of every file it puts in the product.
  void createsFoldersOf(const std::string& relative) {
    for (std::string folder = fs::DirName(relative); folder != "/" && folder != "."; folder = fs::DirName(folder)) {
      createdFolders_.insert(folder);
    }
  }

  void planRemoval(const std::string& relative) {
    PlannedFile file{.Path = relative, .Change = FileChange::Removed, .Class = classify(relative)};
    const bool changed = changedLocally(target(relative), fs::Join(w_.Previous, relative));
    if (changed && w_.BecameFolder.contains(relative)) {
      file.Action = MergeAction::Keep;
      file.Reason = MergeReason::KeptBecameFolder;
      keptFiles_.insert(relative);
    } else {
      file.Action = MergeAction::Remove;
      file.Reason = changed ? MergeReason::RemovedWithLocalChanges : MergeReason::RemovedByUpdate;
      goneFiles_.insert(relative);
    }
    plan_.Files.push_back(std::move(file));
  }

  // Deepest first, as the merge removes them: a folder goes when all it
  // holds went before it.
  void predictEmptiedFolders() {
    for (auto it = plan_.EmptiedFolders.rbegin(); it != plan_.EmptiedFolders.rend(); ++it) {
      if (!isFolder(target(*it))) continue;
      const fs::Listing listing = fs::ListDir(target(*it));
      if (listing.Error) continue;
      const bool emptied = std::all_of(listing.Names.begin(), listing.Names.end(), [&](const std::string& name) {
        const std::string child = *it + "/" + name;
        return goneFiles_.contains(child) || goneFolders_.contains(child);
      });
      if (emptied) goneFolders_.insert(*it);
    }
  }

  void planAddition(const std::string& relative) {
    PlannedFile file{.Path = relative,
                     .Change = FileChange::Added,
                     .Class = classify(relative),
                     .Source = fs::Join(w_.Pristine, relative)};
    const Kind kind = kindAfter(relative);
    if (within(keptFiles_, fs::DirName(relative))) {
      file.Action = MergeAction::Keep;
      file.Reason = MergeReason::KeptBelowKeptFile;
    } else if (w_.BecameFile.contains(relative) && kind == Kind::Folder) {
      file.Action = MergeAction::Keep;
      file.Reason = MergeReason::KeptFolderBecameFile;
    } else if (kind == Kind::Missing || kind == Kind::Folder || file.Class != FileClass::Text) {
      file.Action = MergeAction::Add;
      file.Reason =
          kind == Kind::Missing || kind == Kind::Folder ? MergeReason::AddedByUpdate : MergeReason::AddedOverOwnFile;
      createsFoldersOf(relative);
      addedTargets_.insert(relative);
    } else {
      // A text file of the administrator's own where the update adds one is
      // merged against an empty previous version: theirs stays, and the
      // update's lies beside it as a conflict unless the two are the same.
      fs::CreateDirIfNotExistsOrExit(fs::Join(w_.Scratch, fs::DirName(relative)));
      file.Older = fs::Join(w_.Scratch, relative) + ".old";
      if (auto err = fs::WriteFileAtomically(file.Older, "", 0644)) {
        console::HandleErrorAndExit(fmt::format(cannotCreateFileMsg, file.Older), err);
      }
      createsFoldersOf(relative);
      planText(file);
    }
    plan_.Files.push_back(std::move(file));
  }

  // The new archive comes from its copy in the scratch folder. The server
  // unpacks a web archive into the folder of the same name beside it; the
  // stale one would shadow the new archive. Only a folder that looks like
  // that is deleted: a real folder holding the archive's own WEB-INF or
  // META-INF folder, and none that holds the tool's files.
  void planArchive(const std::string& relative, FileClass kind) {
    PlannedFile file{.Path = relative,
                     .Change = FileChange::Updated,
                     .Class = kind,
                     .Action = MergeAction::Replace,
                     .Reason = MergeReason::ArchiveChanged,
                     .Source = fs::Join(w_.Scratch, relative)};
    createsFoldersOf(relative);
    addedTargets_.insert(relative);
    const std::optional<std::string> unpacked =
        kind == FileClass::WebArchive ? unpackedFolderOf(relative) : std::nullopt;
    if (unpacked && kindAfter(*unpacked) != Kind::Missing) {
      file.Unpacked = *unpacked;
      const bool marked =
          kindAfter(*unpacked + "/WEB-INF") == Kind::Folder || kindAfter(*unpacked + "/META-INF") == Kind::Folder;
      file.DeleteUnpacked = !holdsToolFiles(*unpacked) && kindAfter(*unpacked) == Kind::Folder && marked;
      if (file.DeleteUnpacked) unpackedGone_.insert(*unpacked);
    }
    plan_.Files.push_back(std::move(file));
  }

  // Merges a changed text file in memory: the plan keeps what the product's
  // file becomes, the same merge with the conflicts marked, and the changes
  // that were not applied.
  void planText(PlannedFile& file) {
    const std::string mine = target(file.Path);
    struct stat st {};
    // Only a regular file is merged in place: a symbolic link the
    // administrator made stays a link, and the file becomes a conflict.
    const bool present = kindAfter(file.Path) == Kind::File && ::lstat(mine.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (present && fs::IsSameContentOrExit(mine, file.Older)) {
      // Never edited here: the new version is the merge.
      file.Action = MergeAction::Replace;
      file.Reason = MergeReason::NotChangedLocally;
      return;
    }
    if (present && fs::IsSameContentOrExit(mine, file.Source)) {
      file.Action = MergeAction::Keep;
      file.Reason = MergeReason::AlreadyUpdated;
      return;
    }
    const std::string older = readOrExit(file.Older);
    const std::string yours = readOrExit(file.Source);
    TextMerge merge;
    std::string own;
    if (!present) {
      merge.Error = console::Error{notRegularText};
    } else if (auto err = fs::ReadContent(mine, own)) {
      merge.Error = err;
    } else {
      merge = MergeText(own, older, yours, mine + ".old", mine + ".updated");
    }
    file.Action = MergeAction::Conflict;
    if (merge.Error) {
      // The whole update of the file is what was not applied.
      file.Reason = MergeReason::CannotMergeInPlace;
      file.MergeFailure = merge.Error->Text;
      if (auto err = WholeDiff(older, yours, mine + ".old", mine + ".updated", file.Rejected)) {
        file.DiffFailure = err->Text;
      }
      return;
    }
    file.Reason = merge.Conflict ? MergeReason::ChangedOnBothSides : MergeReason::MergedCleanly;
    if (!merge.Conflict) file.Action = MergeAction::Merge;
    file.Merged = std::move(merge.Merged);
    if (merge.Conflict) file.Marked = std::move(merge.Marked);
    file.Rejected = std::move(merge.Rejected);
    if (merge.Conflict && !replay_.Store.empty()) replayInto(file);
  }

  // What the administrator resolved before, where a region is the same:
  // every region known makes the file a replay, once the result passes the
  // syntax check of its kind; some known leaves the others marked.
  void replayInto(PlannedFile& file) {
    const std::optional<MarkedText> marked = ParseMarked(*file.Marked);
    if (!marked) return;
    file.Regions = marked->Regions.size();
    // Records are the installation's own: a file is known by its path in
    // this product, which stays when a revert swaps the product folder.
    Replay replay = ReplayResolutions(replay_.Store, target(file.Path), *marked, nowMs());
    if (replay.Replayed + replay.Kept == 0) return;
    if (replay.Replayed + replay.Kept == replay.Regions) {
      if (const std::optional<ResolutionFault> fault = CheckSyntax(file.Path, replay.Text)) {
        file.ReplayRefused = FaultPlace(*fault) + fault->Reason;
        return;
      }
      if (replay.Replayed == 0) {
        // Every region is one the administrator keeps: merged, their lines
        // kept, with no review.
        file.Action = MergeAction::Merge;
        file.Reason = MergeReason::KeptMine;
        file.Merged = replay.Text;
      } else {
        file.Action = MergeAction::Replay;
        file.Reason = MergeReason::ResolvedAsBefore;
        file.FinishReplay = replay_.Finish;
        file.Final = replay.Text;
      }
    }
    file.Replayed = replay.Replayed;
    file.Kept = replay.Kept;
    file.Dropped = std::move(replay.Dropped);
    file.ReplayKeys = std::move(replay.UsedKeys);
    file.Marked = std::move(replay.Text);
  }

  // The pristine versions are the tool's own copies: one it cannot read
  // ends the run.
  static std::string readOrExit(const std::string& path) {
    std::string content;
    if (auto err = fs::ReadContent(path, content)) {
      console::HandleErrorAndExit(fmt::format(cannotReadMsg, path), err);
    }
    return content;
  }

  Walker& w_;
  const ReplayOptions& replay_;
  MergePlan plan_;
  std::set<std::string> goneFiles_;
  std::set<std::string> goneFolders_;
  std::set<std::string> unpackedGone_;
  std::set<std::string> createdFolders_;
  std::set<std::string> addedTargets_;
  // Removed files kept because the administrator changed them: nothing of
  // the new folder in their place is installed below them.
  std::set<std::string> keptFiles_;
};

// Carries out a plan. Everything it does to the product goes through one
// staged batch: each new file whole beside its target as the merge goes,
// each removed file or unpacked web app marked to go aside, and at the end
// one commit of renames alone, after which the folders the plan emptied go.
// A crash leaves every file old or new, and the journal's list of the
// commit lets the next run finish it or undo it.
class Applier {
 public:
  Applier(const MergePlan& plan, const MergeTargets& targets)
      : plan_(plan), targets_(targets), oldVersions_(config::OldVersionsFolder(plan.Product)), staged_(oldVersions_) {}

  int Run() {
    console::WriteErr(mergingMsg);
    // What an earlier run moved aside was given up with its journal.
    if (canStat(oldVersions_)) fs::DeleteDirectoriesOrExit(oldVersions_);
    const std::string tools = fs::DirName(oldVersions_);
    const bool toolsFolderMade = !canStat(tools);
    console::StepProgress merging("Merging configurations...", console::StepProgress::Unit::Files);
    for (const PlannedFile& file : plan_.Files) {
      merging.Show(&file - plan_.Files.data(), static_cast<int64_t>(plan_.Files.size()));
      apply(file);
    }
    commitStaged();
    removeEmptiedFolders();
    merging.End();
    if (targets_.Measured) targets_.Measured(staged_.Measured());
    if (!targets_.KeepOldVersions) {
      if (canStat(oldVersions_)) fs::DeleteDirectoriesOrExit(oldVersions_);
      // A product without the tool's folder gets none from the merge.
      if (toolsFolderMade) ::rmdir(tools.c_str());
    }

    if (!targets_.Replay.Store.empty()) ExpireResolutions(targets_.Replay.Store, nowMs());
    if (failed_.PatchFileMap.empty()) {
      console::WriteErr(mergedMsg);
      console::WriteErr(replayLines_);
      fs::DeleteDirectoriesOrExit(plan_.Scratch);
      return 0;
    }
    console::WriteErr(mergeFailedMsg);
    console::WriteErr(conflictsFoundMsg);
    CreateAndWriteToConflictFile(targets_.ConflictsFile, failed_);
    std::string listing;
    for (const auto& [relative, entry] : failed_.PatchFileMap) listing += console::Shown("{}\n", target(relative));
    if (markedAny_) listing += mergedHintMsg;
    console::WriteErr(listing + replayLines_);
    fs::DeleteDirectoriesOrExit(plan_.Scratch);
    return static_cast<int>(failed_.PatchFileMap.size());
  }

 private:
  std::string target(const std::string& relative) const { return fs::Join(plan_.Product, relative); }

  // The paths in a warning are the product's file names, which may hold
  // anything.
  void warnAbout(const PlannedFile& file) const {
    const std::string text = MergeWarning(plan_, file, targets_.Backup);
    if (!text.empty()) console::WriteErrf(warningLine, text);
  }

  void apply(const PlannedFile& file) {
    const std::string path = target(file.Path);
    switch (file.Change) {
      case FileChange::Removed:
        if (file.Action == MergeAction::Keep) return warnAbout(file);
        return remove(file, path);
      case FileChange::Added:
        if (file.Reason == MergeReason::KeptBelowKeptFile || file.Reason == MergeReason::KeptFolderBecameFile) {
          return warnAbout(file);
        }
        makeFolders(fs::DirName(path));
        settle(path);
        if (file.Action == MergeAction::Add) return copyAtomicallyOrExit(file.Source, path);
        return mergeOrRecord(file, path);
      case FileChange::Updated:
        if (file.Class == FileClass::Text) return mergeOrRecord(file, path);
        makeFolders(fs::DirName(path));
        if (file.Class == FileClass::Binary) return copyAtomicallyOrExit(file.Source, path);
        return replaceWebArchive(file, path);
    }
  }

  // A folder the update adds to the product is owned as the folder it lands
  // in, as the files it gets are.
  void makeFolders(const std::string& folder) {
    makeRoomFor(folder);
    if (auto err = fs::MakeFoldersOwnedAsParent(folder)) {
      console::HandleErrorAndExit(fmt::format(cannotCreateFolderMsg, folder), err);
    }
  }

  void remove(const PlannedFile& file, const std::string& path) {
    // The update removes a file: a folder the administrator put in its
    // place is theirs.
    if (isFolder(path)) {
      console::HandleErrorAndExit(fmt::format(cannotDeleteMsg, path), console::SystemError("remove", path, EISDIR));
    }
    if (staged_.Remove(path)) {
      stagedMessages_[path] = fmt::format(cannotDeleteMsg, path);
      return warnAbout(file);
    }
    // Already gone from the product: the update wanted nothing else.
    console::Logln("Already removed from the product: " + path);
  }

  // A path whose place a staged file or folder takes before the commit (a
  // removed file that becomes a folder, a removed web app a file lands in)
  // goes aside at once, as it went before anything was added.
  void makeRoomFor(const std::string& path) {
    const std::optional<std::string> removal = staged_.RemovalAtOrAbove(path);
    if (!removal) return;
    if (auto err = staged_.RemoveNow(*removal)) {
      console::HandleErrorAndExit(fmt::format(cannotDeleteMsg, *removal), err);
    }
  }

  // Deepest first, so a folder whose subfolders all went goes too. One that
  // holds anything of the administrator's stays.
  void removeEmptiedFolders() {
    for (auto it = plan_.EmptiedFolders.rbegin(); it != plan_.EmptiedFolders.rend(); ++it) {
      const std::string folder = target(*it);
      if (::rmdir(folder.c_str()) == 0) {
        console::Logln("Removed the emptied folder: " + folder);
        continue;
      }
      if (errno == ENOENT || errno == ENOTDIR || errno == ENOTEMPTY || errno == EEXIST) continue;
      console::HandleErrorAndExit(fmt::format(cannotDeleteMsg, folder), console::SystemError("remove", folder, errno));
    }
  }

  // The new archive replaces the old one by a rename, so the product never
  // lacks the file, even when the copy fails. Files staged below the
  // unpacked folder go with it, as they would have once in place.
  void replaceWebArchive(const PlannedFile& file, const std::string& path) {
    const std::string message = fmt::format(cannotCopyMsg, file.Source, path);
    fs::AtomicFile staged;
    clearLeftovers(path);
    if (auto err = fs::StageCopy(file.Source, path, staged)) console::HandleErrorAndExit(message, err);
    if (file.DeleteUnpacked) {
      removeUnpacked(target(file.Unpacked));
    } else {
      warnAbout(file);
    }
    stageOrExit(std::move(staged), message);
  }

  // The unpacked web app goes aside whole by one rename of the commit, so a
  // kill leaves it whole or gone, never half a web app that the next run
  // would take for the administrator's. Files staged below it go in first
  // and go aside with it, as they would have once in place. What a deletion
  // of an older version left aside goes first.
  void removeUnpacked(const std::string& unpacked) {
    fs::DeleteDirectoriesOrExit(fs::Join(fs::DirName(unpacked), "." + fs::BaseName(unpacked) + ".unpacked-removed"));
    if (staged_.Remove(unpacked)) stagedMessages_[unpacked] = fmt::format(cannotDeleteMsg, unpacked);
  }

  // Carries out the planned outcome of a changed text file; a conflict gets
  // the two versions beside it as companions, the marked-up merge when
  // there is one, and its entry.
  void mergeOrRecord(const PlannedFile& file, const std::string& path) {
    settle(path);
    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // What the administrator's kept lines dropped of the update goes
    // beside the file, and is said.
    if (file.Kept > 0) {
      writeFile(path + std::string(theirsSuffix), file.Dropped, nullptr);
      std::string lines;
      for (size_t at = 0; at < file.Dropped.size();) {
        const size_t end = std::min(file.Dropped.find('\n', at), file.Dropped.size());
        lines += console::Shown("  - {}\n", file.Dropped.substr(at, end - at));
        at = end + 1;
      }
      replayLines_ += console::Shown(keptMineMsg, path, file.Kept, path + std::string(theirsSuffix)) + lines;
    }
    switch (file.Action) {
      case MergeAction::Keep:
        return;
      case MergeAction::Replace: {
        const std::string message = fmt::format(cannotCopyMsg, file.Source, path);
        fs::AtomicFile staged;
        clearLeftovers(path);
        console::MaybeError err = fs::StageCopy(file.Source, path, staged);
        if (!err && present) err = keepAttributes(staged, st);
        if (err) console::HandleErrorAndExit(message, err);
        return stageOrExit(std::move(staged), message);
      }
      case MergeAction::Merge:
        return writeFile(path, file.Merged.value_or(""), present ? &st : nullptr);
      default:
        break;
    }
    sayReplay(file, path);
    if (file.Action == MergeAction::Replay && file.FinishReplay) {
      return writeFile(path, file.Final.value_or(""), present ? &st : nullptr);
    }
    // Left for review: the earlier resolution waits as the ".final" that
    // one --continue checks and puts in place.
    if (file.Action == MergeAction::Replay)
      writeFile(path + std::string(finalSuffix), *file.Final, present ? &st : nullptr);
    if (file.Merged) {
      writeFile(path, *file.Merged, present ? &st : nullptr);
    } else {
      makeFolders(fs::DirName(path));  // for the companions
      console::Logln("Cannot merge " + path + ": " + file.MergeFailure);
      if (!file.DiffFailure.empty()) {
        console::Logln("Cannot take the difference of the versions of " + path + ": " + file.DiffFailure);
      }
    }
    writeFile(path + ".diff", file.Rejected, nullptr);
    if (file.Marked) {
      // It holds the administrator's text: it is as readable as their file.
      writeFile(path + std::string(mergedSuffix), *file.Marked, present ? &st : nullptr);
      markedAny_ = true;
    }
    copyAtomicallyOrExit(file.Older, path + ".old");
    copyAtomicallyOrExit(file.Source, path + ".updated");
    failed_.PatchFileMap[file.Path] =
        patchFile{path + ".old", path + ".updated", path + ".diff", path + std::string(finalSuffix)};
  }

  // Each replay, and each replay refused, is said, after the merge's own
  // lines.
  void sayReplay(const PlannedFile& file, const std::string& path) {
    if (!file.ReplayRefused.empty()) {
      replayLines_ += console::Shown(replayRefusedMsg, path, file.ReplayRefused);
      return;
    }
    if (!file.ReplayKeys.empty()) TouchResolutions(targets_.Replay.Store, file.ReplayKeys, nowMs());
    if (file.Replayed == 0) return;
    if (file.Action != MergeAction::Replay) {
      replayLines_ +=
          console::Shown(replayPartMsg, path, file.Replayed, file.Regions, path + std::string(mergedSuffix));
    } else if (file.FinishReplay) {
      replayLines_ += console::Shown(replayFinishedMsg, path, file.Regions);
    } else {
      replayLines_ += console::Shown(replayReviewMsg, path, path + std::string(finalSuffix));
    }
  }

  void commitStaged() {
    const std::optional<fs::StagedBatch::Failure> failure = staged_.Commit(targets_.Commit);
    const std::map<std::string, std::string> messages = std::move(stagedMessages_);
    stagedMessages_.clear();
    if (failure) console::HandleErrorAndExit(messages.at(failure->Target), failure->Error);
  }

  // A path the merge reads or writes directly is first given what the batch
  // holds for it, so that the steps see each other's files as they did when
  // each file was put in place at once.
  void settle(const std::string& path) {
    if (staged_.Holds(path)) commitStaged();
  }

  // Called before a temporary beside the target is made: what a killed
  // merge staged in that folder goes first.
  void clearLeftovers(const std::string& path) {
    const std::string folder = fs::DirName(path);
    if (clearedFolders_.insert(folder).second) fs::StagedBatch::RemoveLeftoversIn(folder);
  }

  void stageOrExit(fs::AtomicFile file, const std::string& message) {
    settle(file.Target());
    makeRoomFor(fs::DirName(file.Target()));
    // A folder the plan emptied whose place the file takes goes aside
    // first, in the same commit.
    struct stat st {};
    if (::lstat(file.Target().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && staged_.Remove(file.Target())) {
      stagedMessages_[file.Target()] = fmt::format(cannotDeleteMsg, file.Target());
    }
    const std::string target = file.Target();
    if (auto err = staged_.Add(std::move(file))) console::HandleErrorAndExit(message, err);
    stagedMessages_[target] = message;
  }

  void copyAtomicallyOrExit(const std::string& from, const std::string& to) {
    const std::string message = fmt::format(cannotCopyMsg, from, to);
    fs::AtomicFile file;
    clearLeftovers(to);
    if (auto err = fs::StageCopy(from, to, file)) console::HandleErrorAndExit(message, err);
    stageOrExit(std::move(file), message);
  }

  // A merged file takes the place of the administrator's file with its
  // permission bits and, where the process may set them, its owner and
  // group, so a server running as another user still reads it.
  static console::MaybeError keepAttributes(const fs::AtomicFile& file, const struct stat& original) {
    if (::fchmod(file.Fd(), original.st_mode & 07777) != 0) {
      return console::SystemError("chmod", file.TempPath(), errno);
    }
    (void)::fchown(file.Fd(), original.st_uid, original.st_gid);
    return std::nullopt;
  }

  void writeFile(const std::string& path, const std::string& content, const struct stat* original) {
    fs::AtomicFile file;
    clearLeftovers(path);
    console::MaybeError err = fs::AtomicFile::Create(path, 0644, file);
    if (!err && original) err = keepAttributes(file, *original);
    if (!err) err = file.Write(content);
    if (err) console::HandleErrorAndExit(fmt::format(cannotWriteMsg, path), err);
    stageOrExit(std::move(file), fmt::format(cannotWriteMsg, path));
  }

  const MergePlan& plan_;
  const MergeTargets& targets_;
  const std::string oldVersions_;
  FailedFiles failed_;
  fs::StagedBatch staged_;
  // The message that names each staged path when it cannot be changed.
  std::map<std::string, std::string> stagedMessages_;
  // Folders of the product cleared of what a killed merge staged there.
  std::set<std::string> clearedFolders_;
  // Whether a conflict got its ".merged" companion.
  bool markedAny_ = false;
  std::string replayLines_;
};

}  // namespace

MergePlan PlanMerge(const std::string& previousCopy, const std::string& pristineCopy, const std::string& product,
                    const std::string& scratch, const ReplayOptions& replay) {
  // Relative paths are cut from the walked paths by the roots' length.
  Walker walk(fs::CleanPath(previousCopy), fs::CleanPath(pristineCopy), product, scratch);
  PackWalk(walk).Run();
  return Planner(walk, replay).Make();
}

std::string MergeWarning(const MergePlan& plan, const PlannedFile& file, const std::string& backup) {
  const std::string path = fs::Join(plan.Product, file.Path);
  switch (file.Reason) {
    case MergeReason::RemovedWithLocalChanges:
      // The administrator's version lives on in the backup made before the
      // update; the warning says where.
      return backup.empty() ? fmt::format(removedChangedNoBackupMsg, path)
                            : fmt::format(removedChangedMsg, path, backup);
    case MergeReason::KeptBecameFolder:
      return fmt::format(keptFileMsg, path);
    case MergeReason::KeptFolderBecameFile:
      return fmt::format(keptFolderMsg, path);
    default:
      break;
  }
  if (!file.Unpacked.empty() && !file.DeleteUnpacked) {
    return fmt::format(keptUnpackedMsg, fs::Join(plan.Product, file.Unpacked), path);
  }
  return "";
}

std::string DetailsListing(const MergePlan& plan) {
  std::string text = detailsHeading;
  for (const PlannedFile& file : plan.Files) {
    const char* piece = file.Change == FileChange::Removed ? removedPiece
                        : file.Change == FileChange::Added ? addedPiece
                                                           : updatedPiece;
    text += piece + console::SafeText(file.Path);
  }
  return text + "\n";
}

int ApplyMerge(const MergePlan& plan, const MergeTargets& targets) { return Applier(plan, targets).Run(); }

int MergeConfigs(const std::string& previousCopy, const std::string& pristineCopy, const std::string& productFolder,
                 const std::string& backup, const std::function<void(const MergePlan&)>& beforeApplying,
                 MergeTargets targets) {
  const std::string pristine = fs::CleanPath(pristineCopy);
  const std::string scratch = fs::Join(fs::DirName(pristine), "diff");
  // The copies of changed files and the merges' answers live only as long
  // as the merge.
  fs::TemporaryFolder holder(scratch);
  fs::CreateDirIfNotExistsOrExit(scratch);
  const MergePlan plan = PlanMerge(previousCopy, pristine, productFolder, scratch, targets.Replay);
  if (beforeApplying) beforeApplying(plan);
  targets.ConflictsFile = fs::Join(fs::DirName(scratch), config::conflictsFileName);
  targets.Backup = backup;
  return ApplyMerge(plan, targets);
}

}  // namespace product
