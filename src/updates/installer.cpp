#include "updates/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "config/paths.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/copy.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/path.h"
#include "settings/settings.h"
#include "updates/licence.h"
#include "updates/mime_sniff.h"

namespace updates {

namespace {

using console::Error;
using console::MaybeError;
using console::SafeText;
using console::SystemError;

constexpr const char* noBasaltHomeMsg = "Cannot find basalt.home in the update file: {}.\n";
constexpr const char* outsideProductMsg = "the update '{}' names a file outside the product: '{}'";
constexpr const char* toolOwnFileMsg = "the update '{}' names a file of the tool itself: '{}'";
constexpr const char* outsideArchiveMsg = "the update '{}' names a file outside its archive: '{}'";
constexpr const char* deleteRemovedMsg = "unable to delete the file as adviced in the update '{}'";
constexpr const char* deleteReaddedMsg = "unable to delete existing file inorder to add the new file '{}'";
constexpr const char* unlistableMsg = "unable to list the folder of '{}'; no installed version of it is deleted: {}";
constexpr const char* applyFailedMsg = "error when applying updates\n";
constexpr const char* processFailedMsg = "unable to process update file '{}': {}";
constexpr const char* notInUpdateMsg = "File not found in update.";
constexpr const char* reportToMakerMsg = "if you continue to have this problem, please report to KAVO at ";
constexpr const char* readFailedMsg = "unable to read file '{}'";
constexpr const char* mkdirFailedMsg = "unable to create directory '{}'";
constexpr const char* licenceFailedMsg = "unable to update LICENSE.txt of the product";
constexpr const char* pdfNameFormat = "update-summary-{}.pdf";

constexpr std::string_view libraryMark = ".jar";
constexpr std::string_view pluginsMark = "plugins";
// Text files there are deployed artefacts, not configuration to merge.
constexpr std::string_view deploymentMark = "repository/deployment";
constexpr const char* licenceFile = "LICENSE.txt";

// A first line this long or longer counts as empty.
constexpr size_t maxFirstLine = size_t{64} * 1024;

// Paths below the product hold names from the service; they reach the
// terminal only through this.
Error safeError(const Error& error) { return Error{SafeText(error.Text)}; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool isMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the path exists, following links; a status that cannot be read
// ends the run.
bool exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int saved = errno;
  if (saved == ENOENT) return false;
  console::HandleErrorAndExit(fmt::format(readFailedMsg, SafeText(path)), safeError(SystemError("stat", path, saved)));
}

void createParentFolders(const std::string& path) {
  const std::string parent = fs::DirName(path);
  if (exists(parent)) return;
  if (auto err = fs::MakeDirAll(parent, 0755)) {
    console::HandleErrorAndExit(fmt::format(mkdirFailedMsg, SafeText(parent)), safeError(*err));
  }
}

// Deletes the file (or empty folder) unless its status says it is not there.
MaybeError deleteUnlessMissing(const std::string& path) {
  if (isMissing(path)) return std::nullopt;
  if (::remove(path.c_str()) != 0) return SystemError("remove", path, errno);
  return std::nullopt;
}

// Binary search of a sorted list.
bool stringInSlice(const std::vector<std::string>& sorted, const std::string& name) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), name);
  return it != sorted.end() && *it == name;
}

void appendSorted(std::vector<std::string>& list, const std::vector<std::string>& names) {
  list.insert(list.end(), names.begin(), names.end());
  std::sort(list.begin(), list.end());
}

// A name from the service becomes a path below the product, and a file
// brought by the update is read below its own folder: every name is checked
// against both before the update changes anything. The tool's own files are
// no product files: what an update put there would forge the product's
// level or its records, or remove the tool itself, once merged.
void refuseForbiddenNames(const UpdateDescriptor& descriptor, const std::string& productHome) {
  auto refuse = [&](const char* message, const std::string& name) {
    console::HandleErrorAndExit(fmt::format(fmt::runtime(message), SafeText(descriptor.UpdateNumber), SafeText(name)));
  };
  auto refuseInProduct = [&](const std::string& name) {
    if (!fs::StaysInside(productHome, name)) refuse(outsideProductMsg, name);
    if (config::IsToolOwnFile(name)) refuse(toolOwnFileMsg, name);
  };
  for (const std::string& name : descriptor.removedFiles) refuseInProduct(name);
  for (const auto* list : {&descriptor.addedFiles, &descriptor.updatedFiles}) {
    for (const std::string& name : *list) {
      refuseInProduct(name);
      if (!fs::StaysInside(descriptor.UpdateBaseDir, name)) refuse(outsideArchiveMsg, name);
    }
  }
}

// The failure of a file the update brings: a short line, the cause in the
// verbose log, then where to report it.
[[noreturn]] void endUnprocessable(const std::string& name, const std::string& source, const Error& error) {
  console::WriteErr(applyFailedMsg);
  console::Logln(
      fmt::format(processFailedMsg, SafeText(name), isMissing(source) ? notInUpdateMsg : SafeText(error.Text)));
  console::HandleErrorAndExit(std::string(reportToMakerMsg) + settings::ContactPageURL);
}

// Whether the file's first line sniffs as a text type. The line ends at the
// first line feed or at the end of the file.
MaybeError isText(const std::string& path, bool& text) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return SystemError("open", path, errno);
  std::string line;
  char buffer[8192];
  while (line.size() < maxFirstLine) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<size_t>(n));
    const size_t lineFeed = chunk.find('\n');
    line.append(chunk.substr(0, lineFeed));
    if (lineFeed != std::string_view::npos) break;
  }
  if (line.size() >= maxFirstLine) line.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  text = SniffContentType(line).starts_with("text/");
  return std::nullopt;
}

bool isUpdateFileText(const UpdateDescriptor& descriptor, const std::string& name) {
  const std::string source = fs::Join(descriptor.UpdateBaseDir, name);
  bool text = false;
  if (auto err = isText(source, text)) endUnprocessable(name, source, *err);
  return text;
}

// Copies srcBase/srcFile to targetBase/srcFile, creating the folders it
// needs. The target is replaced through a temporary beside it, so it is
// never half-written.
MaybeError copyFileToDirectory(const std::string& srcFile, const std::string& srcBase, const std::string& targetBase) {
  const std::string target = fs::Join(targetBase, srcFile);
  createParentFolders(target);
  return fs::CopyFileAtomically(fs::Join(srcBase, srcFile), target);
}

void copyOrEnd(const std::string& name, const std::string& from, const std::string& to) {
  if (auto err = copyFileToDirectory(name, from, to)) endUnprocessable(name, fs::Join(from, name), *err);
}

struct ExactFile {
  std::string Name;  // empty: no installed version
  MaybeError Error;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The installed version of a library archive, in the archive's folder: the
// name itself when it is there, else the first name in byte order that is
// the same library at another version, "<prefix>-<digit>...jar" where the
// prefix is the name cut before its last "-". A name without such a prefix,
// or one that is no ".jar", is only looked for as it is.
ExactFile getExactFile(const std::string& path) {
  const std::string base = fs::BaseName(path);
  const fs::Listing listing = fs::ListDir(fs::DirName(path));
  if (listing.Error) return {"", listing.Error};
  if (std::binary_search(listing.Names.begin(), listing.Names.end(), base)) return {base, std::nullopt};
  const size_t dash = base.rfind('-');
  if (dash == std::string::npos || dash == 0 || !base.ends_with(libraryMark)) return {};
  const std::string_view stem(base.data(), dash + 1);
  for (const std::string& name : listing.Names) {
    if (name.size() > stem.size() && name.starts_with(stem) && isDigit(name[stem.size()]) &&
        name.ends_with(libraryMark)) {
      return {name, std::nullopt};
    }
  }
  return {};
}

// The file to delete for a removed name: the name itself, or for a library
// archive outside "plugins" its installed version, whichever version the
// product holds. None when there is nothing to delete.
std::optional<std::string> fileToDelete(const std::string& productHome, const std::string& name) {
  const std::string file = fs::Join(productHome, name);
  if (!contains(file, libraryMark) || contains(file, pluginsMark)) return file;
  const ExactFile found = getExactFile(file);
  if (found.Error) {
    console::Logln(fmt::format(unlistableMsg, SafeText(file), SafeText(found.Error->Text)));
    return std::nullopt;
  }
  if (found.Name.empty()) return std::nullopt;
  return fs::Join(fs::DirName(file), found.Name);
}

void handleDeletedFiles(const UpdateDescriptor& descriptor, UpdateSummary& summary, const std::string& productHome) {
  for (const std::string& name : descriptor.removedFiles) {
    if (const auto file = fileToDelete(productHome, name)) {
      if (auto err = deleteUnlessMissing(*file)) {
        console::HandleErrorAndExit(fmt::format(deleteRemovedMsg, SafeText(*file)), safeError(*err));
      }
    }
    summary.RemovedFiles.push_back(name);
  }
}

void handleAddedFiles(const UpdateDescriptor& descriptor, UpdateSummary& summary, const std::string& productHome) {
  std::vector<std::string> noted;
  for (const std::string& name : descriptor.addedFiles) {
    // An earlier update of the batch added it too: its copy goes first.
    if (stringInSlice(summary.AddedFiles, name)) {
      const std::string earlier = fs::Join(productHome, name);
      if (auto err = deleteUnlessMissing(earlier)) {
        console::HandleErrorAndExit(fmt::format(deleteReaddedMsg, SafeText(earlier)), safeError(*err));
      }
    }
    noted.push_back(name);
    if (isUpdateFileText(descriptor, name) && !contains(name, deploymentMark)) {
      summary.UpdatedTextFiles[name] = summary.BackupConfFDir;
    }
    copyOrEnd(name, descriptor.UpdateBaseDir, productHome);
  }
  appendSorted(summary.AddedFiles, noted);
}

void handleUpdated(const UpdateDescriptor& descriptor, UpdateSummary& summary, const std::string& productHome) {
  std::vector<std::string> noted;
  for (const std::string& name : descriptor.updatedFiles) {
    // An earlier update of the batch brought it: the summary and the backup
    // already hold what the batch started from.
    if (stringInSlice(summary.AddedFiles, name) || stringInSlice(summary.UpdatedFiles, name)) {
      copyOrEnd(name, descriptor.UpdateBaseDir, productHome);
      continue;
    }
    noted.push_back(name);
    if (isUpdateFileText(descriptor, name) && !contains(name, deploymentMark) && exists(fs::Join(productHome, name))) {
      copyOrEnd(name, productHome, summary.BackupConfFDir);
      summary.UpdatedTextFiles[name] = summary.BackupConfFDir;
    }
    copyOrEnd(name, descriptor.UpdateBaseDir, productHome);
  }
  appendSorted(summary.UpdatedFiles, noted);
}

// One element of a path that is safe to store and to print.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !console::HasControlCharacters(name);
}

}  // namespace

UpdateDescriptor GetUpdateDescriptor(const std::string& platformName, const std::string& platformVersion,
                                     const std::string& basaltHomePath, const UpdatesInfo& info) {
  UpdateDescriptor descriptor{
      .UpdateNumber = info.UpdateNo,
      .PlatformName = platformName,
      .PlatformVersion = platformVersion,
      .updatedFiles = info.ValidModifiedFiles,
      .addedFiles = info.ValidAddedFiles,
      .removedFiles = info.ValidRemovedFiles,
      .UpdateBaseDir = basaltHomePath,
  };
  if (!exists(basaltHomePath)) console::Logf(noBasaltHomeMsg, SafeText(info.UpdateNo));
  return descriptor;
}

void InstallUpdate(const UpdateDescriptor& descriptor, UpdateSummary& summary, const std::string& productHome) {
  refuseForbiddenNames(descriptor, productHome);
  handleDeletedFiles(descriptor, summary, productHome);
  handleAddedFiles(descriptor, summary, productHome);
  handleUpdated(descriptor, summary, productHome);
}

void UpdateProductLicense(const std::string& productHome) {
  if (auto err = fs::WriteFileAtomically(fs::Join(productHome, licenceFile), UpdateLicenseText, 0644)) {
    console::HandleErrorAndExit(licenceFailedMsg, err);
  }
}

std::string GetPdfFileName(const std::map<std::string, std::string>& dispositionParams, int64_t endLevel) {
  const auto filename = dispositionParams.find("filename");
  if (filename != dispositionParams.end()) {
    // Only the last element of a path names the file, so that the summary
    // stays in its folder.
    std::string_view name = filename->second;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // A name the file system cannot hold would fail every run's summary.
    if (isPlainFileName(std::string(name)) && name.size() <= fs::MaxAtomicTargetName) return std::string(name);
  }
  return fmt::format(pdfNameFormat, endLevel);
}

}  // namespace updates
