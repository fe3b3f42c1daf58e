#include "run/kept_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/atomic_file.h"
#include "fs/copy.h"
#include "fs/digest.h"
#include "fs/fd.h"
#include "fs/files.h"

namespace run {

namespace {

constexpr std::string_view recordHeader = "kept-copy 1\n";
constexpr std::string_view manifestLine = "manifest\n";
constexpr int64_t maxRecordSize = int64_t{256} << 20;
constexpr const char* rebuildingMsg = "Rebuilding the previous copy: {}.\n";
constexpr const char* copyFolderMsg = "unable to copy file '{}' to '{}'";

// A value a record line holds as one word.
bool plainWord(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

product::FileSource sourceOf(const fs::TreeListing::Entry& entry) {
  return product::FileSource{.Device = static_cast<uint64_t>(entry.Device),
                             .Inode = static_cast<uint64_t>(entry.Inode),
                             .ModifiedNs = entry.ModifiedNs,
                             .ChangedNs = entry.ChangedNs};
}

// The manifest of a listed tree with the given digests of its files, by
// listing index, and, when `identities`, each file's identity.
product::Manifest manifestOf(const fs::TreeListing& tree, const std::vector<std::string>& digests, bool identities) {
  product::Manifest manifest;
  manifest.Entries = product::DescribeTree(tree);
  for (size_t i = 0; i < tree.Entries.size(); ++i) {
    const fs::TreeListing::Entry& entry = tree.Entries[i];
    if (entry.Type != DT_REG) continue;
    product::ManifestEntry& described = manifest.Entries[i + 1];
    described.Digest = digests[i];
    if (identities) described.Source = sourceOf(entry);
  }
  return manifest;
}

// The first file of the listed tree whose identity is not the manifest's:
// a write, a chmod or another file in its place since it was kept. The
// manifest's entries are known to stand for the listing's, one for one.
std::optional<std::string> firstChangedIdentity(const product::Manifest& manifest, const fs::TreeListing& tree) {
  for (size_t i = 0; i < tree.Entries.size(); ++i) {
    const fs::TreeListing::Entry& entry = tree.Entries[i];
    if (entry.Type != DT_REG) continue;
    const std::optional<product::FileSource>& recorded = manifest.Entries[i + 1].Source;
    if (!recorded || *recorded != sourceOf(entry)) {
      return fmt::format("'{}' is not the file its record names", entry.Relative);
    }
  }
  return std::nullopt;
}

console::MaybeError digestsOf(const std::string& root, const fs::TreeListing& tree, std::vector<std::string>& digests) {
  digests.assign(tree.Entries.size(), std::string());
  for (size_t i = 0; i < tree.Entries.size(); ++i) {
    if (tree.Entries[i].Type != DT_REG) continue;
    if (auto err = fs::CalculateDigest(root + tree.Entries[i].Relative, fs::DigestAlgorithm::SHA256, digests[i])) {
      return err;
    }
  }
  return std::nullopt;
}

// The record's lines before its manifest; `text` is left at the manifest.
console::MaybeError parseHeader(std::string_view& text, KeptRecord& record) {
  record = KeptRecord{};
  if (!text.starts_with(recordHeader)) return console::Error{"no kept-copy header"};
  text.remove_prefix(recordHeader.size());
  bool distribution = false;
  bool boot = false;
  bool finished = false;
  for (;;) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return console::Error{"no manifest"};
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line == "manifest") break;
    const std::vector<std::string_view> words = wordsOf(line);
    if (words.size() == 2 && words[0] == "distribution" && plainWord(words[1]) && !distribution) {
      record.DistributionMD5 = std::string(words[1]);
      distribution = true;
    } else if (words.size() == 2 && words[0] == "boot" && plainWord(words[1]) && !boot) {
      record.BootId = words[1] == "-" ? std::string() : std::string(words[1]);
      boot = true;
    } else if (words.size() == 2 && words[0] == "finished" && (words[1] == "yes" || words[1] == "no") && !finished) {
      record.Finished = words[1] == "yes";
      finished = true;
    } else if (words.size() == 3 && words[0] == "update" && plainWord(words[1]) && plainWord(words[2])) {
      record.Updates.push_back({std::string(words[1]), std::string(words[2])});
    } else {
      return console::Error{fmt::format("unexpected line '{}'", console::SafeText(line))};
    }
  }
  if (!distribution || !boot || !finished) return console::Error{"a line is missing"};
  return std::nullopt;
}

// The record's text up to its manifest line, read in pieces: the manifest
// that follows runs to megabytes, which a look at the header need not hold.
console::MaybeError readHeaderText(const std::string& path, std::string& text) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return console::SystemError("open", path, errno);
  constexpr size_t piece = 16 << 10;
  text.clear();
  while (text.find("\nmanifest\n") == std::string::npos && text.size() < static_cast<size_t>(maxRecordSize)) {
    const size_t had = text.size();
    text.resize(had + piece);
    const ssize_t n = ::read(fd.Get(), text.data() + had, piece);
    if (n < 0 && errno == EINTR) {
      text.resize(had);
      continue;
    }
    if (n < 0) return console::SystemError("read", path, errno);
    text.resize(had + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return std::nullopt;
}

// The kept copy's record, or why there is none; with `headerOnly`, its
// lines before the manifest alone.
std::optional<std::string> readRecord(const config::RunPaths& paths, KeptRecord& record, bool headerOnly = false) {
  struct stat st {};
  if (::lstat(paths.KeptRecord.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string("no pristine copy is kept") : "its record cannot be read";
  }
  if (!S_ISREG(st.st_mode) || st.st_size > maxRecordSize) return "its record is not a record";
  std::string text;
  if (headerOnly ? readHeaderText(paths.KeptRecord, text) : fs::ReadContent(paths.KeptRecord, text)) {
    return "its record cannot be read";
  }
  std::string_view rest = text;
  if (headerOnly ? parseHeader(rest, record) : ParseKeptRecord(text, record)) return "its record cannot be read";
  return std::nullopt;
}

// Why the kept copy cannot serve as the previous copy; nothing when it can.
std::optional<std::string> whyNotUsable(const config::RunPaths& paths, const std::string& distributionMD5,
                                        const ListedUpdates& upToLevel, fs::TreeListing& tree, KeptRecord& record) {
  if (auto why = readRecord(paths, record)) return why;
  if (record.DistributionMD5 != distributionMD5) return "the kept copy was made from another distribution";
  if (record.Updates != KeptUpdatesOf(upToLevel)) return "the kept copy stands at another level";
  if (fs::ListTree(paths.Kept, tree) || !tree.RootIsFolder) return "the kept copy is missing";
  if (auto difference = product::FirstDifference(record.Tree, tree)) {
    return "the kept copy differs from its record: " + *difference;
  }
  const std::string boot = CurrentBootId();
  if (record.Finished && !boot.empty() && boot == record.BootId) {
    if (auto changed = firstChangedIdentity(record.Tree, tree))
      return "the kept copy differs from its record: " + *changed;
    return std::nullopt;
  }
  std::vector<std::string> digests;
  if (digestsOf(paths.Kept, tree, digests)) return "the kept copy cannot be read";
  if (auto changed = product::FirstChangedContent(record.Tree, tree, digests)) {
    return "the kept copy differs from its record: " + *changed;
  }
  return std::nullopt;
}

// Whether a file of the pristine copy is still the one the clone made: the
// installer replaces a file by a rename, never writing into it, so a file it
// replaced has another inode or time. Its change time is left out: it moves
// with the link count, as the other copy's name of the file comes or goes.
bool sameFileSinceClone(const product::FileSource& cloned, const product::FileSource& now) {
  return cloned.Device == now.Device && cloned.Inode == now.Inode && cloned.ModifiedNs == now.ModifiedNs;
}

void removeRecord(const config::RunPaths& paths) {
  if (::unlink(paths.KeptRecord.c_str()) != 0 && errno != ENOENT) {
    console::Logf("Unable to remove the record of the kept copy {}: {}\n", paths.KeptRecord, std::strerror(errno));
  }
}

// What the record holds before its manifest.
std::string recordHeadText(const KeptRecord& record) {
  std::string text(recordHeader);
  text += fmt::format("distribution {}\nboot {}\nfinished {}\n", record.DistributionMD5,
                      record.BootId.empty() ? "-" : record.BootId, record.Finished ? "yes" : "no");
  for (const KeptUpdate& update : record.Updates) text += fmt::format("update {} {}\n", update.Number, update.MD5);
  text += manifestLine;
  return text;
}

// KeptRecordText written atomically, its manifest in bounded pieces.
console::MaybeError writeKeptRecord(const std::string& path, const KeptRecord& record) {
  fs::AtomicFile file;
  if (auto err = fs::AtomicFile::Create(path, 0600, file)) return err;
  if (auto err = file.Write(recordHeadText(record))) return err;
  if (auto err = product::WriteManifestText(file, record.Tree)) return err;
  return file.Commit();
}

}  // namespace

std::string KeptRecordText(const KeptRecord& record) {
  return recordHeadText(record) + product::ManifestText(record.Tree);
}

console::MaybeError ParseKeptRecord(std::string_view text, KeptRecord& record) {
  if (auto err = parseHeader(text, record)) return err;
  return product::ParseManifest(text, record.Tree);
}

std::vector<KeptUpdate> KeptUpdatesOf(const ListedUpdates& listed) {
  std::vector<KeptUpdate> updates;
  for (const updates::UpdateInfo& update : listed.Required.UpdatesList)
    updates.push_back({update.UpdateNo, update.MD5});
  return updates;
}

std::string CurrentBootId() {
  std::string id;
  if (fs::ReadContent("/proc/sys/kernel/random/boot_id", id)) return "";
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return plainWord(id) ? id : "";
}

bool KeptCopyServes(const config::RunPaths& paths, const std::string& distributionMD5, const ListedUpdates& upToLevel,
                    KeptCopy& kept) {
  if (auto why = whyNotUsable(paths, distributionMD5, upToLevel, kept.Tree, kept.Record)) {
    console::Logf(rebuildingMsg, console::SafeText(*why));
    return false;
  }
  return true;
}

bool KeptCopyNamed(const config::RunPaths& paths, const std::string& distributionMD5,
                   const std::optional<ListedUpdates>& upToLevel) {
  if (!upToLevel) return false;
  KeptRecord record;
  return !readRecord(paths, record, true) && record.DistributionMD5 == distributionMD5 &&
         record.Updates == KeptUpdatesOf(*upToLevel);
}

bool TakeKeptCopy(const config::RunPaths& paths, bool move) {
  if (!move) {
    // A copy of its own, not a clone: a link to a file of the kept copy
    // would move the change time its record holds.
    fs::TreeListing tree;
    int64_t copied = 0;
    console::MaybeError err = fs::ListTree(paths.Kept, tree);
    if (!err) {
      err = fs::CopyListedTree(
          paths.Kept, tree, paths.Pristine, copied, nullptr,
          console::StepProgress("Copying the pristine copy...", console::StepProgress::Unit::Bytes).Hook());
    }
    if (err) console::HandleErrorAndExit(fmt::format(copyFolderMsg, paths.Kept, paths.Pristine), err);
    return true;
  }
  // Without its record the tree is no longer a kept copy: a run that ends
  // from here on leaves none, whatever it got to.
  removeRecord(paths);
  if (::rename(paths.Kept.c_str(), paths.Previous.c_str()) != 0) {
    console::Logf(rebuildingMsg, fmt::format("the kept copy cannot be moved: {}", std::strerror(errno)));
    return false;
  }
  return true;
}

CopiedDigests ClonePristineTree(const config::RunPaths& paths, const std::string& from, const std::string& to,
                                const KeptCopy* known) {
  fs::TreeListing listed;
  if (known == nullptr) {
    if (auto err = fs::ListTree(from, listed)) console::HandleErrorAndExit(fmt::format(copyFolderMsg, from, to), err);
  }
  const fs::TreeListing& source = known != nullptr ? known->Tree : listed;
  // The digests the record holds stand for the listed tree when it names the
  // same entries in the same order, as it does for the kept copy it was
  // checked against; any other file is read.
  const bool recorded = known != nullptr && known->Record.Tree.Entries.size() == source.Entries.size() + 1;
  fs::TreeCopyPlan plan;
  plan.Digest = true;
  plan.DigestLinked = !recorded;
  plan.LinkSource = true;
  int64_t copied = 0;
  if (auto err = fs::CopyListedTree(
          from, source, to, copied, &plan,
          console::StepProgress("Copying the pristine copy...", console::StepProgress::Unit::Bytes).Hook())) {
    console::HandleErrorAndExit(fmt::format(copyFolderMsg, from, to), err);
  }
  for (size_t i = 0; recorded && i < source.Entries.size(); ++i) {
    const product::ManifestEntry& entry = known->Record.Tree.Entries[i + 1];
    if (plan.Digests[i].empty() && entry.Relative == source.Entries[i].Relative) plan.Digests[i] = entry.Digest;
  }
  // A file of paths.Pristine is the listed one: the file itself when the
  // clone is made from it, a link to it when the clone is paths.Pristine
  // (a file copied instead has an identity of its own, and is read again
  // when the copy is kept).
  const bool fromPristine = from == paths.Pristine;
  CopiedDigests digests;
  for (size_t i = 0; i < source.Entries.size(); ++i) {
    const fs::TreeListing::Entry& entry = source.Entries[i];
    if (entry.Type != DT_REG || plan.Digests[i].empty() || !(fromPristine || plan.Linked[i])) continue;
    digests.Files.emplace(entry.Relative, CopiedDigests::File{.Source = sourceOf(entry), .Digest = plan.Digests[i]});
  }
  return digests;
}

void KeepPristineCopy(const config::RunPaths& paths, const std::string& distributionMD5,
                      const std::vector<KeptUpdate>& installed, const CopiedDigests& copied) {
  const auto giveUp = [&](const std::string& why) {
    removeRecord(paths);
    console::Logf("Keeping no pristine copy for the next run: {}.\n", console::SafeText(why));
  };
  if (!plainWord(distributionMD5)) return giveUp("the distribution has no digest");
  for (const KeptUpdate& update : installed) {
    if (!plainWord(update.Number) || !plainWord(update.MD5)) return giveUp("an update has no plain number or digest");
  }
  // The previous copy shares the files the updates left alone: their change
  // times settle, with their link counts, once it is gone. It goes while the
  // new copy is listed and recorded, and before the identities are taken.
  console::MaybeError previousRemoved;
  std::jthread removing;
  try {
    removing = std::jthread([&previousRemoved, &paths] { previousRemoved = fs::RemoveTree(paths.Previous); });
  } catch (const std::system_error&) {
    previousRemoved = fs::RemoveTree(paths.Previous);
  }
  fs::TreeListing tree;
  if (auto err = fs::ListTree(paths.Pristine, tree)) return giveUp(err->Text);
  // A file the installer left as the copy made it has the digest the copy
  // took; the rest are read.
  std::vector<std::string> digests(tree.Entries.size());
  for (size_t i = 0; i < tree.Entries.size(); ++i) {
    const fs::TreeListing::Entry& entry = tree.Entries[i];
    if (entry.Type != DT_REG) continue;
    const auto found = copied.Files.find(entry.Relative);
    if (found != copied.Files.end() && sameFileSinceClone(found->second.Source, sourceOf(entry))) {
      digests[i] = found->second.Digest;
    } else if (auto err =
                   fs::CalculateDigest(paths.Pristine + entry.Relative, fs::DigestAlgorithm::SHA256, digests[i])) {
      return giveUp(err->Text);
    }
  }

  // The copy kept before goes first, its record before its tree.
  removeRecord(paths);
  if (auto err = fs::RemoveTree(paths.KeptFolder)) return giveUp(err->Text);
  std::error_code ec;
  std::filesystem::create_directories(paths.KeptFolder, ec);
  if (ec) return giveUp(fmt::format("unable to make '{}' anew: {}", paths.KeptFolder, ec.message()));
  KeptRecord record{.DistributionMD5 = distributionMD5,
                    .Updates = installed,
                    .Finished = false,
                    .BootId = CurrentBootId(),
                    .Tree = manifestOf(tree, digests, false)};
  if (auto err = writeKeptRecord(paths.KeptRecord, record)) return giveUp(err->Text);
  if (::rename(paths.Pristine.c_str(), paths.Kept.c_str()) != 0) {
    return giveUp(fmt::format("unable to move '{}': {}", paths.Pristine, std::strerror(errno)));
  }
  if (removing.joinable()) removing.join();
  if (previousRemoved) return giveUp(previousRemoved->Text);
  fs::TreeListing kept;
  if (auto err = fs::ListTree(paths.Kept, kept)) return giveUp(err->Text);
  if (kept.Entries.size() != tree.Entries.size()) return giveUp("the pristine copy changed while it was kept");
  record.Finished = true;
  record.Tree = manifestOf(kept, digests, true);
  if (auto err = writeKeptRecord(paths.KeptRecord, record)) return giveUp(err->Text);
}

}  // namespace run
