#include "product/merge.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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

// The state of the one merge of a run.
std::string oldDefaultProduct;
std::string updatedDefaultProduct;
std::string diffDir;
std::vector<std::string> removedFiles;
std::vector<std::string> addedFiles;
std::vector<std::string> updatedBinaryFiles;
std::vector<std::string> updatedWarFiles;
std::vector<std::string> updatedNonBinaryFiles;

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

void copyOrExit(const std::string& from, const std::string& to) {
  if (auto err = fs::CopyFile(from, to)) console::HandleErrorAndExit(fmt::format(cannotCopyMsg, from, to), err);
}

void copyAtomicallyOrExit(const std::string& from, const std::string& to) {
  if (auto err = fs::CopyFileAtomically(from, to)) {
    console::HandleErrorAndExit(fmt::format(cannotCopyMsg, from, to), err);
  }
}

// Depth first, in byte order of the names; symbolic links are not followed
// and not analysed. A folder that cannot be listed is passed over.
void walk(const std::string& folder, const std::string& root, const std::function<void(const std::string&)>& analyse) {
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
      walk(path, root, analyse);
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
  if (!canStat(fs::Join(oldDefaultProduct, relative))) addedFiles.push_back(relative);
}

void listPreviousPack(const std::string& folder) { walk(folder, oldDefaultProduct, analyseUpdatedDeletedFiles); }

void listPack(const std::string& folder) { walk(folder, updatedDefaultProduct, analyseAddedFiles); }

void printDetails() {
  std::string text = detailsHeading;
  for (const auto& r : removedFiles) text += removedPiece + r;
  for (const auto& r : addedFiles) text += addedPiece + r;
  for (const auto* list : {&updatedBinaryFiles, &updatedWarFiles, &updatedNonBinaryFiles}) {
    for (const auto& r : *list) text += updatedPiece + r;
  }
  console::WriteErr(text + "\n");
}

void removeFiles(const std::string& working) {
  for (const auto& relative : removedFiles) {
    const std::string target = fs::Join(working, relative);
    if (::unlink(target.c_str()) == 0) continue;
    // Already gone from the product: the update wanted nothing else.
    if (errno == ENOENT || errno == ENOTDIR) {
      console::Logln("Already removed from the product: " + target);
      continue;
    }
    console::HandleErrorAndExit(fmt::format(cannotDeleteMsg, target), console::SystemError("remove", target, errno));
  }
}

void addFiles(const std::string& working) {
  for (const auto& relative : addedFiles) {
    const std::string target = fs::Join(working, relative);
    fs::CreateDirIfNotExists(fs::DirName(target));
    copyAtomicallyOrExit(fs::Join(updatedDefaultProduct, relative), target);
  }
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

int applyChanges() {
  const std::string working = config::GetInPlaceConfig().ActiveProdFolder;
  if (ShowDetails) printDetails();
  console::WriteErr(mergingMsg);

  removeFiles(working);
  addFiles(working);
  replaceArchives(working);

  FailedFiles failed;
  for (const auto& relative : updatedNonBinaryFiles) {
    const std::string target = fs::Join(working, relative);
    if (!mergeTextFile(relative, target)) continue;
    copyOrExit(fs::Join(diffDir, relative) + ".old", target + ".old");
    copyOrExit(fs::Join(diffDir, relative) + ".updated", target + ".updated");
    failed.PatchFileMap[relative] =
        patchFile{target + ".old", target + ".updated", target + ".diff", target + std::string(finalSuffix)};
  }

  if (failed.PatchFileMap.empty()) {
    console::WriteErr(mergedMsg);
    fs::DeleteDirectories(diffDir);
    return 0;
  }
  console::WriteErr(mergeFailedMsg);
  console::WriteErr(conflictsFoundMsg);
  createAndWriteToConflictFle(fs::Join(fs::DirName(diffDir), config::conflictsFileName), failed);
  std::string listing;
  for (const auto& [relative, entry] : failed.PatchFileMap) listing += fs::Join(working, relative) + "\n";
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

  listPreviousPack(oldDefaultProduct);
  listPack(updatedDefaultProduct);
  return applyChanges();
}

}  // namespace product
