#include "product/merge.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <vector>

#include "config/config.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/compare.h"
#include "fs/copy.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/process.h"
#include "fs/temporaries.h"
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

void copyAtomicallyOrExit(const std::string& from, const std::string& to) {
  if (auto err = fs::CopyFileAtomically(from, to)) {
    console::HandleErrorAndExit(fmt::format(cannotCopyMsg, from, to), err);
  }
}

using Analysis = std::function<void(const std::string&)>;

// Depth first, in byte order of the names; symbolic links are not followed
// and not analysed. A folder that cannot be listed is passed over. Folders
// below the root go to `analyseFolder`, when given, before their content.
void walk(const std::string& folder, const std::string& root, const Analysis& analyse, const Analysis& analyseFolder) {
  fs::Listing listing = fs::ListDir(folder);
  if (listing.Error) {
    console::Logln("Skipping a folder that cannot be listed: " + listing.Error->Text);
    return;
  }
  for (const auto& name : listing.Names) {
    const std::string path = fs::Join(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (analyseFolder) analyseFolder(path.substr(root.size()));
      walk(path, root, analyse, analyseFolder);
    } else if (!S_ISLNK(st.st_mode)) {
      analyse(path.substr(root.size()));
    }
  }
}

void analyseUpdatedDeletedFiles(const std::string& relative) {
  const std::string oldFile = fs::Join(oldDefaultProduct, relative);
  const std::string newFile = fs::Join(updatedDefaultProduct, relative);
  if (!canStat(newFile)) {
    removedFiles.push_back(relative);
    return;
  }
  // A folder takes the file's place: the file goes like a removed one and
  // the folder's files come as added ones (the other walk finds them).
  if (isFolder(newFile)) {
    removedFiles.push_back(relative);
    becameFolder.insert(relative);
    return;
  }
  if (fs::IsSameContent(oldFile, newFile)) return;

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
      copyOrExit(oldFile, fs::Join(folder, base + ".old"));
      copyOrExit(newFile, fs::Join(folder, base + ".updated"));
      updatedNonBinaryFiles.push_back(relative);
      return;
  }
}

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

void analysePreviousFolder(const std::string& relative) {
  if (!isFolder(fs::Join(updatedDefaultProduct, relative))) oldOnlyFolders.push_back(relative);
}

void listPreviousPack(const std::string& folder) {
  walk(folder, oldDefaultProduct, analyseUpdatedDeletedFiles, analysePreviousFolder);
}

void listPack(const std::string& folder) { walk(folder, updatedDefaultProduct, analyseAddedFiles, {}); }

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
    fs::AtomicFile staged;
    if (auto err = fs::StageCopy(source, target, staged)) {
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, source, target), err);
    }
    // The server unpacks the archive into the folder of the same name; the
    // stale one would shadow the new archive.
    constexpr std::string_view war = ".war";
    if (target.ends_with(war)) fs::DeleteDirectories(target.substr(0, target.size() - war.size()));
    if (auto err = staged.Commit()) console::HandleErrorAndExit(fmt::format(cannotCopyMsg, source, target), err);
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
  console::MaybeError err = fs::AtomicFile::Create(target, 0644, file);
  if (!err && original) err = keepAttributes(file, *original);
  if (!err) err = file.Write(content);
  if (!err) err = file.Commit();
  if (err) console::HandleErrorAndExit(fmt::format(cannotWriteMsg, target), err);
}

// When the three versions cannot be merged line by line (a binary file, or
// the administrator's copy is gone), the whole update of the file is what
// was not applied.
void writeWholeDiff(const std::string& older, const std::string& updated, const std::string& target) {
  const std::string path = target + ".diff";
  fs::AtomicFile file;
  console::MaybeError err = fs::AtomicFile::Create(path, 0644, file);
  if (!err) {
    fs::ProcessResult run = fs::RunProcess(
        {"diff", "-u", "--label", target + ".old", "--label", target + ".updated", "--", older, updated}, file.Fd());
    if (run.Error) console::Logln("diff could not run: " + run.Error->Text);
    err = file.Commit();
  }
  if (err) console::HandleErrorAndExit(fmt::format(cannotWriteMsg, path), err);
}

// Merges one changed text file; returns whether it is a conflict.
bool mergeTextFile(const std::string& relative, const std::string& target) {
  const std::string older = fs::Join(diffDir, relative) + ".old";
  const std::string updated = fs::Join(diffDir, relative) + ".updated";
  // Only a regular file is merged in place: a symbolic link the
  // administrator made stays a link, and the file becomes a conflict.
  struct stat st {};
  const bool present = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (present && fs::IsSameContent(target, older)) {
    // Never edited here: the new version is the merge.
    fs::AtomicFile staged;
    console::MaybeError err = fs::StageCopy(updated, target, staged);
    if (!err) err = keepAttributes(staged, st);
    if (!err) err = staged.Commit();
    if (err) console::HandleErrorAndExit(fmt::format(cannotCopyMsg, updated, target), err);
    return false;
  }
  if (present && fs::IsSameContent(target, updated)) return false;

  TextMerge merge;
  if (present) {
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

// Merges a text file whose versions lie in the working folder as R.old and
// R.updated; a conflict gets its companions and its entry.
void mergeOrRecord(const std::string& relative, const std::string& target, FailedFiles& failed) {
  if (!mergeTextFile(relative, target)) return;
  copyOrExit(fs::Join(diffDir, relative) + ".old", target + ".old");
  copyOrExit(fs::Join(diffDir, relative) + ".updated", target + ".updated");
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
  copyOrExit(source, fs::Join(diffDir, relative) + ".updated");
  mergeOrRecord(relative, target, failed);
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
  for (const auto& relative : updatedNonBinaryFiles) mergeOrRecord(relative, fs::Join(working, relative), failed);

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

  listPreviousPack(oldDefaultProduct);
  listPack(updatedDefaultProduct);
  return applyChanges();
}

}  // namespace product
