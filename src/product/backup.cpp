#include "product/backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/atomic_file.h"
#include "fs/attributes.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/temporaries.h"
#include "product/manifest.h"

namespace product {

namespace {

constexpr const char* backingUpMsg = "\nBacking up product...";
constexpr const char* backedUpMsg = "\nSuccessfully backed up to : {}\n\n";
constexpr const char* noSpaceMsg = "insufficient space in {} to create a backup";
constexpr const char* cannotCopyMsg = "unable to copy file '{}' to '{}'";
constexpr const char* sizeFailedMsg = "unable to get size of directory {}";
constexpr const char* sizeMismatchMsg = "error while creating backup";
constexpr const char* prunedMsg = "Removed the backup '{}': only the newest {} are kept.\n";
constexpr const char* cannotPruneMsg = "unable to remove the older backup '{}'.";
constexpr const char* linkedRecordsMsg =
    "the product's updates folder '{}' is a symbolic link, which a backup keeps as a link: a revert could not "
    "bring back the tool's records. Make it a folder and run update again.";

// The hidden name a backup is copied under: "." + the backup's name +
// ".partial-" + the installation's UUID. The UUID tells the partial copies
// of this installation, which only a run holding its lock makes, from those
// of another installation sharing the home.
constexpr std::string_view partialInfix = ".partial-";
// A backup being removed first goes under the hidden name "." + its name +
// ".removed-" + the UUID, so a kill while it is removed never leaves a
// folder under a backup's name that lacks some of its files.
constexpr std::string_view removedInfix = ".removed-";

// Removes the partial copies a killed backup of this installation left, and
// what a killed removal of one of its backups left.
void removePartialLeftovers(const std::string& store, const std::string& uuid) {
  if (uuid.empty()) return;
  const fs::Listing listing = fs::ListDir(store);
  for (const std::string& name : listing.Names) {
    if (!name.starts_with(".")) continue;
    for (const std::string_view infix : {partialInfix, removedInfix}) {
      if (name.ends_with(std::string(infix) + uuid)) fs::DeleteDirectoriesOrExit(fs::Join(store, name));
    }
  }
}

}  // namespace

void RemoveStoreLeftovers(const config::Installation& installation) {
  const std::string store = config::BackupStore(installation.Home);
  struct stat st {};
  if (installation.Home.empty() || ::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  removePartialLeftovers(store, installation.UUID);
}

namespace {

int64_t nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

constexpr const char* linkedMsg = "Linked {} unchanged file(s) from the backup {}.\n";
constexpr const char* leftOutMsg =
    "[WARNING] '{}' is a FIFO, socket or device, which is no product data: the backup "
    "leaves it out.\n";
constexpr const char* ownersNotSetMsg =
    "[WARNING] {} entries of '{}' could not be given their owner and group, which only root may set: they belong "
    "to the user running the tool.\n";
constexpr const char* attributesNotSetMsg =
    "[WARNING] {} extended attribute(s) could not be set in '{}': the process may not set them, or the file system "
    "does not hold them.\n";

// The file system's own clock right before the product is listed: the change
// time of the run's lock file, touched then. A file whose change time is
// older than that, on the same file system, changes it to at least that
// with any later write, whatever the clock's tick (a second on some file
// systems, a kernel tick on others) or its distance from this host's clock
// (a network file system). Without it, no file's identity is trusted.
struct ClockReading {
  dev_t Device = 0;
  int64_t ChangedNs = 0;
};

std::optional<ClockReading> readFileSystemClock(const std::string& productRoot) {
  const std::string lock = config::LockFilePath(productRoot);
  struct stat st {};
  if (::utimensat(AT_FDCWD, lock.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0 || ::lstat(lock.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return ClockReading{st.st_dev, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// The newest complete backup of this installation, when it has a manifest to
// link unchanged files by.
struct PreviousBackup {
  std::string Path;
  std::unordered_map<std::string, ManifestEntry> Files = {};
};

std::optional<PreviousBackup> previousBackupOf(const config::Installation& installation) {
  const std::vector<StoredBackup> backups = BackupsOf(installation);
  if (backups.empty()) return std::nullopt;
  Manifest manifest;
  bool found = false;
  // An earlier tool's backup holds neither owners nor times: its files are
  // not the product's as they are.
  if (ReadManifest(backups.back().Path, manifest, found) || !found || manifest.Version < 2) return std::nullopt;
  PreviousBackup previous{.Path = backups.back().Path, .Files = {}};
  for (ManifestEntry& entry : manifest.Entries) {
    if (entry.Type == 'f' && entry.Source) previous.Files.emplace(entry.Relative, std::move(entry));
  }
  return previous;
}

FileSource sourceOf(const fs::TreeListing::Entry& entry) {
  return FileSource{.Device = static_cast<uint64_t>(entry.Device),
                    .Inode = static_cast<uint64_t>(entry.Inode),
                    .ModifiedNs = entry.ModifiedNs,
                    .ChangedNs = entry.ChangedNs};
}

// The manifest of the finished copy: its folders, files and links as they
// are in it, each file's digest as the copy took it (or as the previous
// backup's manifest has it, for a linked file), and the run that took it.
console::MaybeError describeCopy(const fs::TreeListing& product, const fs::TreeCopyPlan& plan,
                                 const std::vector<const ManifestEntry*>& reused,
                                 const std::optional<ClockReading>& clock, const std::string& copy,
                                 const BackupRun& run, fs::TreeListing& copied, Manifest& manifest) {
  // The manifest's own folder is in the copy before the copy is described.
  if (auto err = fs::MakeDirAll(fs::DirName(ManifestPath(copy)), 0755)) return err;
  if (auto err = fs::ListTree(copy, copied)) return err;
  std::unordered_map<std::string_view, size_t> productIndex;
  for (size_t i = 0; i < product.Entries.size(); ++i) productIndex.emplace(product.Entries[i].Relative, i);
  manifest = Manifest{.Version = 2, .Run = run, .Entries = DescribeTree(copied)};
  // Views into the manifest's own entries, which stay where they are.
  std::unordered_map<std::string_view, std::string_view> digests;
  for (ManifestEntry& described : manifest.Entries) {
    if (described.Type != 'f') continue;
    const auto at = productIndex.find(described.Relative);
    if (at != productIndex.end() && product.Entries[at->second].Type == DT_REG) {
      const size_t i = at->second;
      described.Digest = plan.Linked[i] && reused[i] ? reused[i]->Digest : plan.Digests[i];
      const fs::TreeListing::Entry& source = product.Entries[i];
      if (clock && source.Device == clock->Device && source.ChangedNs < clock->ChangedNs) {
        described.Source = sourceOf(source);
      }
    }
    // A further name of a file has the digest of its first.
    if (described.Digest.empty() && !described.SameAs.empty()) {
      if (const auto first = digests.find(described.SameAs); first != digests.end()) described.Digest = first->second;
    }
    if (described.Digest.empty()) {
      return console::Error{"the copy holds '" + described.Relative + "', which it did not copy"};
    }
    digests.emplace(described.Relative, described.Digest);
  }
  return std::nullopt;
}

// Writing the manifest changed the time of the folder that holds it; it gets
// back the time the manifest records.
console::MaybeError writeManifestKeepingTimes(const std::string& copy, const fs::TreeListing& copied,
                                              const Manifest& manifest) {
  if (auto err = WriteManifest(copy, manifest)) return err;
  const std::string folder = fs::DirName(ManifestPath(copy));
  const std::string relative = folder.substr(fs::CleanPath(copy).size());
  for (const fs::TreeListing::Entry& entry : copied.Entries) {
    if (entry.Relative == relative) return fs::SetTimes(folder, entry.AccessedNs, entry.ModifiedNs);
  }
  return std::nullopt;
}

}  // namespace

std::vector<StoredBackup> BackupsOf(const config::Installation& installation) {
  std::vector<StoredBackup> found;
  const std::string store = config::BackupStore(installation.Home);
  // After a revert the product record is empty until the next run registers
  // the product again: each backup is then named by the product its own
  // config.yaml records.
  const std::string& pattern = installation.Product.Pattern;
  struct stat st {};
  if (installation.UUID.empty() || ::stat(store.c_str(), &st) != 0) return found;
  for (const std::string& name : fs::ListDir(store).Names) {
    const std::string path = fs::Join(store, name);
    const size_t dash = name.rfind('-');
    const std::string stamp = dash == std::string::npos ? std::string() : name.substr(dash + 1);
    if (dash == std::string::npos || (!pattern.empty() && name.substr(0, dash) != pattern) || stamp.empty() ||
        stamp.size() > 18 || stamp.find_first_not_of("0123456789") != std::string::npos ||
        !InBackupStore(installation.Home, path)) {
      continue;
    }
    const std::string config = config::ConfigFilePath(path);
    std::string content;
    config::InPlaceConfig taken;
    if (::stat(config.c_str(), &st) != 0 || st.st_size > fs::MaxConfigFileSize) continue;
    if (fs::ReadContent(config, content) || config::ParseInPlaceConfig(content, taken)) continue;
    if (taken.UUID.empty() || taken.UUID != installation.UUID) continue;
    if (pattern.empty() && (taken.Product.Pattern.empty() || taken.Product.Pattern != name.substr(0, dash))) continue;
    found.push_back({path, std::stoll(stamp)});
  }
  std::sort(found.begin(), found.end(),
            [](const StoredBackup& a, const StoredBackup& b) { return a.Created < b.Created; });
  return found;
}

void PruneBackups(const config::Installation& installation) {
  const int64_t keep = std::max<int64_t>(1, installation.BackupsKept.value_or(config::DefaultBackupsKept));
  const std::vector<StoredBackup> backups = BackupsOf(installation);
  if (static_cast<int64_t>(backups.size()) <= keep) return;
  const std::string last = fs::CleanPath(installation.Product.LastBackUpFolder);
  const size_t older = backups.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < older; ++i) {
    const std::string& path = backups[i].Path;
    if (fs::CleanPath(path) == last) continue;
    const std::string removed =
        fs::Join(fs::DirName(path), "." + fs::BaseName(path) + std::string(removedInfix) + installation.UUID);
    std::error_code ec;
    if (::rename(path.c_str(), removed.c_str()) != 0) {
      ec = std::error_code(errno, std::generic_category());
    } else {
      std::filesystem::remove_all(removed, ec);
    }
    if (ec) {
      console::WriteErr(console::KeywordLine(fmt::format(cannotPruneMsg, path), console::Error{ec.message()}));
    } else {
      console::WriteErrf(prunedMsg, path, keep);
    }
  }
}

bool InBackupStore(const std::string& inPlaceHome, const std::string& folder) {
  if (folder.empty() || inPlaceHome.empty()) return false;
  const std::string cleaned = fs::CleanPath(folder);
  const std::string name = fs::BaseName(cleaned);
  if (name.empty() || name.starts_with(".")) return false;
  if (fs::DirName(cleaned) != fs::CleanPath(config::BackupStore(inPlaceHome))) return false;
  // A link in the store could lead anywhere.
  struct stat st {};
  return ::lstat(cleaned.c_str(), &st) != 0 || !S_ISLNK(st.st_mode);
}

void RequireBackupCanHoldRecords(const std::string& productRoot) {
  const std::string updates = config::ProductUpdatesFolder(productRoot);
  struct stat st {};
  if (::lstat(updates.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    console::PrintErrorMessageAndExit(fmt::format(linkedRecordsMsg, updates));
  }
}

config::TakenBackup Backup(const config::Installation& installation, const BackupRun& run) {
  config::CreateInPlaceHomeAndFolders(installation.Home);
  const config::Product& product = installation.Product;
  console::WriteErr(backingUpMsg);

  const std::string& pathToProduct = installation.ProductRoot;
  const std::string pathToBackUp = config::BackupStore(installation.Home);
  // One walk of the product gives the size for the space check and the
  // list the copy follows.
  fs::TreeListing tree;
  const std::optional<ClockReading> clock = readFileSystemClock(pathToProduct);
  if (auto err = fs::ListTree(pathToProduct, tree)) {
    console::HandleErrorAndExit(fmt::format(sizeFailedMsg, pathToProduct), err);
  }
  // A file under the manifest's name in the product is none of the
  // product's: the backup's own manifest takes its place. Nor is the journal
  // of a run, which a revert must never bring back.
  LeaveOutManifest(tree);
  LeaveOutRunScratch(tree);
  // A product reached through a link lists as the link alone; its copy
  // would be empty, so it fails as a copy whose size does not match would.
  if (!tree.RootIsFolder) console::PrintErrorMessageAndExit(sizeMismatchMsg);
  if (fs::GetAvailableSpace(pathToBackUp) < tree.Size) {
    console::PrintErrorMessageAndExit(fmt::format(noSpaceMsg, pathToBackUp));
  }

  const int64_t takenAt = nowMilliseconds();
  const std::string backupPackName = product.Pattern + "-" + std::to_string(takenAt);
  std::string targetPFPath = fs::Join(pathToBackUp, backupPackName);
  // A folder under a backup's name is always a whole backup: the copy is
  // made under a hidden name, which every way out but a kill removes.
  const std::string partial =
      fs::Join(pathToBackUp, "." + backupPackName + std::string(partialInfix) + installation.UUID);
  // A file that is still the one the previous backup took, with the owner,
  // bits, time and attributes that backup gave it, is linked from there
  // instead of copied: its identity, recorded in that backup's manifest, is
  // what no edit in place can keep.
  std::optional<PreviousBackup> previous = previousBackupOf(installation);
  fs::TreeCopyPlan plan;
  plan.Digest = true;
  std::vector<const ManifestEntry*> reused(tree.Entries.size(), nullptr);
  if (previous) {
    plan.LinkFrom.resize(tree.Entries.size());
    for (size_t i = 0; i < tree.Entries.size(); ++i) {
      const fs::TreeListing::Entry& entry = tree.Entries[i];
      if (entry.Type != DT_REG) continue;
      const auto found = previous->Files.find(entry.Relative);
      if (found == previous->Files.end()) continue;
      const ManifestEntry& taken = found->second;
      if (*taken.Source != sourceOf(entry) || taken.Size != entry.Size || taken.Mode != (entry.Mode & 07777) ||
          taken.Owner != entry.Owner || taken.Group != entry.Group || taken.ModifiedNs != entry.ModifiedNs ||
          taken.Attributes != fs::ExtendedAttributesDigest(entry.Attributes)) {
        continue;
      }
      plan.LinkFrom[i] = previous->Path + entry.Relative;
      reused[i] = &taken;
    }
  }
  fs::TemporaryFolder partialCopy(partial);
  int64_t sizeOfCopy = 0;
  if (auto err = fs::CopyListedTree(
          pathToProduct, tree, partial, sizeOfCopy, &plan,
          console::StepProgress("Copying the product...", console::StepProgress::Unit::Bytes, backingUpMsg).Hook())) {
    console::HandleErrorAndExit(fmt::format(cannotCopyMsg, pathToProduct, targetPFPath), err);
  }
  // The warnings stand on lines of their own below the step's.
  std::string warnings;
  for (const std::string& left : plan.Skipped) warnings += console::Shown(leftOutMsg, pathToProduct + left);
  warnings += AttributeGapsText(plan.Gaps, targetPFPath);
  if (!warnings.empty()) console::WriteErr("\n" + warnings);
  // FIFOs, sockets and devices are left out of both counts; any other
  // difference means the product changed while it was copied.
  if (sizeOfCopy != tree.CopiedSize) console::PrintErrorMessageAndExit(sizeMismatchMsg);
  if (previous) {
    console::Logf(linkedMsg, std::count(plan.Linked.begin(), plan.Linked.end(), 1), previous->Path);
  }
  // The paths to link from served the copy alone; the peak of the run comes
  // while the manifest is built below.
  std::vector<std::string>().swap(plan.LinkFrom);
  // A folder under a backup's name always has its manifest: it is written
  // into the copy before the copy is renamed.
  Manifest manifest;
  fs::TreeListing copied;
  console::MaybeError described = describeCopy(tree, plan, reused, clock, partial, run, copied, manifest);
  // The product's listing and the previous backup's manifest are done with
  // once the copy is described: they go before the manifest is written.
  decltype(tree.Entries)().swap(tree.Entries);
  std::vector<const ManifestEntry*>().swap(reused);
  previous.reset();
  if (!described) described = writeManifestKeepingTimes(partial, copied, manifest);
  struct stat manifestStat {};
  if (!described && ::lstat(ManifestPath(partial).c_str(), &manifestStat) != 0) {
    described = console::SystemError("stat", ManifestPath(partial), errno);
  }
  if (described) console::HandleErrorAndExit(fmt::format(cannotCopyMsg, pathToProduct, targetPFPath), described);
  // Installations of one product share the home and may back up in the
  // same millisecond: a name another one took goes to it, and this backup
  // takes the next millisecond's. A rename never replaces a folder that
  // holds anything.
  for (int64_t at = takenAt; ::rename(partial.c_str(), targetPFPath.c_str()) != 0;) {
    if (errno != EEXIST && errno != ENOTEMPTY) {
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, pathToProduct, targetPFPath),
                                  console::SystemError("rename " + partial + " to", targetPFPath, errno));
    }
    targetPFPath = fs::Join(pathToBackUp, product.Pattern + "-" + std::to_string(++at));
  }
  partialCopy.Keep();
  // Until the run records it, the backup is only this run's: a run that
  // ends before it changes the product gives it up.
  fs::TrackTemporary(targetPFPath);
  if (auto err = fs::SyncFolder(pathToBackUp)) {
    console::HandleErrorAndExit(fmt::format(cannotCopyMsg, pathToProduct, targetPFPath), err);
  }
  console::WriteErrf(backedUpMsg, targetPFPath);
  // The size of the folder as the size walk counts it, manifest included.
  return config::TakenBackup{.Path = targetPFPath, .Size = copied.Size + manifestStat.st_size};
}

config::Installation RecordBackup(config::ConfigWriter& writer, const config::TakenBackup& backup) {
  config::Installation recorded = writer.StoreBackup(backup);
  fs::ForgetTemporary(backup.Path);
  return recorded;
}

bool BackupSizeMatches(const std::string& backup, int64_t recorded) {
  const int64_t size = fs::DirSizeOrExit(backup);
  if (size == recorded) return true;
  // The tool before recorded the size without the manifest.
  struct stat st {};
  return ::lstat(ManifestPath(backup).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && size - st.st_size == recorded;
}

std::string AttributeGapsText(const fs::AttributeGaps& gaps, const std::string& copy) {
  std::string text;
  if (gaps.Owners > 0) text += console::Shown(ownersNotSetMsg, gaps.Owners, copy);
  if (gaps.Attributes > 0) text += console::Shown(attributesNotSetMsg, gaps.Attributes, copy);
  return text;
}

}  // namespace product
