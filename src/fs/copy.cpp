#include "fs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "console/log.h"
#include "fs/attributes.h"
#include "fs/digest.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/workers.h"

namespace fs {

using console::Error;
using console::MaybeError;
using console::SystemError;

namespace {

constexpr const char* skippingSpecialMsg = "Skipping special file {}.\n";

// Hears the bytes of each piece of a file copied, as they move: the
// progress of a large file counts within it.
using PieceHook = std::function<void(int64_t bytes)>;

// At most this much is handed to the kernel at once, so that a large file
// reports its progress as it goes.
constexpr size_t kernelPiece = size_t{64} << 20;

MaybeError copyThroughBuffer(int from, int to, const std::string& sourceName, int64_t& moved, Digest* digest = nullptr,
                             const PieceHook* onPiece = nullptr) {
  // A small file needs no buffer of a MiB: most of a product's files are
  // far smaller, and many threads copy at once.
  size_t size = size_t{1} << 20;
  struct stat st {};
  if (::fstat(from, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    size = std::clamp<size_t>(static_cast<size_t>(st.st_size) + 1, size_t{4} << 10, size);
  }
  std::vector<char> buffer(size);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", sourceName, errno);
    }
    if (n == 0) return std::nullopt;
    std::string_view piece(buffer.data(), static_cast<size_t>(n));
    if (digest) digest->Update(piece);
    // A failed write reads as the failed copy of the file, as it does when
    // the kernel copies.
    while (!piece.empty()) {
      const ssize_t written = ::write(to, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return SystemError("copy", sourceName, errno);
      piece.remove_prefix(static_cast<size_t>(written));
    }
    moved += n;
    if (onPiece) (*onPiece)(n);
  }
}

// CopyBytes, adding the bytes moved to `moved`.
MaybeError copyBytesCounted(int from, int to, const std::string& sourceName, int64_t& moved,
                            const PieceHook* onPiece = nullptr) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kernelPiece, 0);
    if (n > 0) {
      moved += n;
      if (onPiece) (*onPiece)(n);
      continue;
    }
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Across file systems, or where the kernel cannot do it, copy through a
    // buffer; both offsets already stand past whatever moved so far.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      return copyThroughBuffer(from, to, sourceName, moved, nullptr, onPiece);
    }
    return SystemError("copy", sourceName, errno);
  }
}

// Creates or truncates the destination, copies the bytes of the open source,
// then gives the destination the source's permission bits, or with `gaps`
// all of its attributes (owner, extended attributes, times). With a digest
// the bytes go through a buffer, so that it sees each of them once.
MaybeError copyOpenFile(int in, const std::string& source, const std::string& destination, int64_t& moved,
                        Digest* digest = nullptr, AttributeGaps* gaps = nullptr, const PieceHook* onPiece = nullptr) {
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) return SystemError("open", destination, errno);
  if (auto err = digest ? copyThroughBuffer(in, out.Get(), source, moved, digest, onPiece)
                        : copyBytesCounted(in, out.Get(), source, moved, onPiece)) {
    return err;
  }
  struct stat st {};
  if (gaps) {
    ExtendedAttributes attributes;
    if (::fstat(in, &st) != 0) return SystemError("stat", source, errno);
    if (auto err = ReadExtendedAttributes(in, source, attributes)) return err;
    if (auto err = ApplyAttributes(out.Get(), destination, st, attributes, *gaps)) return err;
  } else if (::fstat(in, &st) == 0) {
    (void)::fchmod(out.Get(), st.st_mode & 07777);  // a failure here is not the copy's
  }
  // Where writes are cached (a network file system, a quota), the last of
  // them may fail only here.
  if (out.Reset() != 0) return SystemError("close", destination, errno);
  return std::nullopt;
}

// A file of a tree that was regular when listed. It is opened without
// waiting and checked again, so one swapped for a FIFO meanwhile is skipped
// rather than waited on; `skipped` says so.
MaybeError copyTreeFile(const std::string& source, const std::string& destination, int64_t& moved, bool& skipped,
                        std::string* digestHex, AttributeGaps& gaps, const PieceHook* onPiece = nullptr) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in.Valid()) return SystemError("open", source, errno);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return SystemError("stat", source, errno);
  if (!S_ISREG(st.st_mode)) {
    skipped = true;
    return std::nullopt;
  }
  if (!digestHex) return copyOpenFile(in.Get(), source, destination, moved, nullptr, &gaps, onPiece);
  Digest digest(DigestAlgorithm::SHA256);
  if (auto err = copyOpenFile(in.Get(), source, destination, moved, &digest, &gaps, onPiece)) return err;
  *digestHex = digest.Hex();
  return std::nullopt;
}

int64_t nanoseconds(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

struct timespec timespecOf(int64_t ns) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  t.tv_nsec = static_cast<long>(ns % 1000000000LL);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000L;
    --t.tv_sec;
  }
  return t;
}

// The attributes a listed entry had, in the form the calls that set them take.
struct stat statOf(const TreeListing::Entry& entry) {
  struct stat st {};
  st.st_mode = entry.Mode;
  st.st_uid = entry.Owner;
  st.st_gid = entry.Group;
  st.st_atim = timespecOf(entry.AccessedNs);
  st.st_mtim = timespecOf(entry.ModifiedNs);
  return st;
}

// Hard-links a file that holds the entry's content already. Whatever keeps
// the link from being made, or makes the linked file not the one expected,
// leaves no link: the caller copies instead.
bool linkTreeFile(const std::string& from, const std::string& destination, const TreeListing::Entry& entry,
                  int64_t& moved) {
  if (::link(from.c_str(), destination.c_str()) != 0) return false;
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == entry.Size &&
      (st.st_mode & 07777) == (entry.Mode & 07777) && st.st_uid == entry.Owner && st.st_gid == entry.Group &&
      nanoseconds(st.st_mtim) == entry.ModifiedNs) {
    moved += st.st_size;
    return true;
  }
  (void)::unlink(destination.c_str());
  return false;
}

// A folder of the tree copy: one that exists already is refused, whatever
// it is. It is made writable for its owner until its content is in, and
// gets its own bits at the end.
MaybeError startFolder(const std::string& destination, mode_t mode) {
  struct stat dst {};
  if (::stat(destination.c_str(), &dst) == 0) return Error{"destination already exists"};
  if (errno != ENOENT) return SystemError("stat", destination, errno);
  return MakeDirAll(destination, (mode & 07777) | S_IRWXU);
}

MaybeError startTreeCopy(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return SystemError("stat", source, errno);
  if (!S_ISDIR(st.st_mode)) return Error{"source is not a directory"};
  return startFolder(destination, st.st_mode);
}

// One file of a tree copy and what became of it.
struct FileCopy {
  size_t Entry = 0;
  bool Skipped = false;
  bool Linked = false;
  std::string Digest;
  int64_t Moved = 0;
  AttributeGaps Gaps;
  MaybeError Error;
};

// Copies the files on as many threads as there are processors (up to four),
// taking them in listing order; once one fails, none after it is started.
void copyFiles(const std::string& source, const TreeListing& tree, const std::string& destination,
               std::vector<FileCopy>& files, const TreeCopyPlan* plan, const console::ProgressHook& progress) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailed{files.size()};
  int64_t total = 0;
  if (progress) {
    for (const FileCopy& file : files) total += file.Skipped ? 0 : tree.Entries[file.Entry].Size;
  }
  std::atomic<int64_t> done{0};
  const auto failedAt = [&firstFailed](size_t i) {
    size_t failed = firstFailed.load();
    while (i < failed && !firstFailed.compare_exchange_weak(failed, i)) {
    }
  };
  auto work = [&] {
    // For the digests of linked files, one buffer a thread.
    std::vector<char> digestBuffer;
    for (size_t i = next++; i < files.size() && i < firstFailed.load(); i = next++) {
      FileCopy& file = files[i];
      if (file.Skipped) continue;
      const TreeListing::Entry& entry = tree.Entries[file.Entry];
      const std::string target = destination + entry.Relative;
      const bool linkable =
          plan && (plan->LinkSource || (file.Entry < plan->LinkFrom.size() && !plan->LinkFrom[file.Entry].empty()));
      if (linkable && linkTreeFile(plan->LinkSource ? source + entry.Relative : plan->LinkFrom[file.Entry], target,
                                   entry, file.Moved)) {
        file.Linked = true;
        if (plan->Digest && plan->DigestLinked) {
          if (digestBuffer.empty()) digestBuffer.resize(size_t{256} << 10);
          file.Error = CalculateDigest(target, DigestAlgorithm::SHA256, digestBuffer, file.Digest);
          if (file.Error) failedAt(i);
        }
        if (progress) progress(done += file.Moved, total);
        continue;
      }
      // The bytes count as they move, within the file too.
      const PieceHook onPiece = [&](int64_t bytes) { progress(done += bytes, total); };
      file.Error =
          copyTreeFile(source + entry.Relative, target, file.Moved, file.Skipped,
                       plan && plan->Digest ? &file.Digest : nullptr, file.Gaps, progress ? &onPiece : nullptr);
      if (file.Error) failedAt(i);
    }
  };
  const size_t count = std::min<size_t>(WorkerCount(), files.size());
  std::vector<std::thread> helpers = StartWorkers(count > 0 ? count - 1 : 0, work);
  work();
  for (auto& helper : helpers) helper.join();
}

bool isSpecial(const TreeListing::Entry& entry) {
  return entry.Type != DT_DIR && entry.Type != DT_REG && entry.Type != DT_LNK;
}

// A further name of a file met before in the listing: the same file where
// the first name was copied.
MaybeError linkFurtherName(const std::string& source, const TreeListing& tree, const std::string& destination,
                           size_t entry, size_t first, const FileCopy& firstCopy, int64_t& copied, TreeCopyPlan* plan) {
  const std::string& relative = tree.Entries[entry].Relative;
  if (!firstCopy.Skipped &&
      ::link((destination + tree.Entries[first].Relative).c_str(), (destination + relative).c_str()) == 0) {
    copied += tree.Entries[entry].Size;
    if (plan) {
      plan->Digests[entry] = plan->Digests[first];
      plan->Linked[entry] = plan->Linked[first];
    }
    return std::nullopt;
  }
  // Too many links, or a first name that was no file any more: a copy of
  // its own.
  FileCopy own;
  own.Error = copyTreeFile(source + relative, destination + relative, own.Moved, own.Skipped,
                           plan && plan->Digest ? &own.Digest : nullptr, own.Gaps);
  if (own.Error) return own.Error;
  copied += own.Moved;
  if (!plan) return std::nullopt;
  plan->Gaps.Add(own.Gaps);
  if (own.Skipped) plan->Skipped.push_back(relative);
  plan->Digests[entry] = std::move(own.Digest);
  return std::nullopt;
}

// Every folder is made first, in listing order, and then the files are
// copied in any order; then the further names of hard-linked files and the
// symbolic links; and last the folders' own attributes, deepest first, so
// that nothing written into a folder changes its times afterwards. What the
// copy reports is still that of a copy done entry by entry: the first
// failure in listing order, and the files skipped before it logged in that
// order.
MaybeError copyEntries(const std::string& source, const TreeListing& tree, const std::string& destination,
                       int64_t& copied, TreeCopyPlan* plan, const console::ProgressHook& progress) {
  TreeCopyPlan unplanned;
  TreeCopyPlan& record = plan ? *plan : unplanned;
  record.Digests.assign(tree.Entries.size(), std::string());
  record.Linked.assign(tree.Entries.size(), 0);
  record.Skipped.clear();
  record.Gaps = AttributeGaps{};
  std::vector<FileCopy> files;
  // The entry index of a further name, and that of the file's first name.
  std::vector<std::pair<size_t, size_t>> furtherNames;
  std::map<std::pair<dev_t, ino_t>, size_t> firstNames;
  std::vector<size_t> fileOf(tree.Entries.size(), 0);
  MaybeError folderError;
  for (size_t i = 0; i < tree.Entries.size() && !folderError; ++i) {
    const auto& entry = tree.Entries[i];
    if (entry.Type == DT_DIR) {
      folderError = startFolder(destination + entry.Relative, entry.Mode);
    } else if (entry.Type == DT_REG) {
      if (entry.Links > 1) {
        const auto [at, first] = firstNames.emplace(std::make_pair(entry.Device, entry.Inode), i);
        if (!first) {
          furtherNames.emplace_back(i, at->second);
          continue;
        }
      }
      fileOf[i] = files.size();
      files.emplace_back().Entry = i;
    } else if (isSpecial(entry)) {
      // Opening a FIFO waits for a writer, and a device is no file of the
      // product's.
      FileCopy& special = files.emplace_back();
      special.Entry = i;
      special.Skipped = true;
    }
  }
  copyFiles(source, tree, destination, files, plan, progress);
  for (FileCopy& file : files) {
    if (file.Error) return file.Error;
    if (file.Skipped) {
      console::Logf(skippingSpecialMsg, source + tree.Entries[file.Entry].Relative);
      record.Skipped.push_back(tree.Entries[file.Entry].Relative);
    }
    copied += file.Moved;
    record.Gaps.Add(file.Gaps);
    record.Digests[file.Entry] = std::move(file.Digest);
    record.Linked[file.Entry] = file.Linked ? 1 : 0;
  }
  if (folderError) return folderError;
  for (const auto& [entry, first] : furtherNames) {
    if (auto err = linkFurtherName(source, tree, destination, entry, first, files[fileOf[first]], copied, &record)) {
      return err;
    }
  }
  for (const TreeListing::Entry& entry : tree.Entries) {
    if (entry.Type != DT_LNK) continue;
    const std::string target = destination + entry.Relative;
    if (::symlink(entry.Target.c_str(), target.c_str()) != 0) return SystemError("symlink", target, errno);
    if (auto err = ApplyAttributesAt(target, statOf(entry), entry.Attributes, record.Gaps)) return err;
    copied += entry.Size;
  }
  for (auto it = tree.Entries.rbegin(); it != tree.Entries.rend(); ++it) {
    if (it->Type != DT_DIR) continue;
    if (auto err = ApplyAttributesAt(destination + it->Relative, statOf(*it), it->Attributes, record.Gaps)) {
      return err;
    }
  }
  return ApplyAttributesAt(destination, statOf(tree.Root), tree.Root.Attributes, record.Gaps);
}

// The entry of the path `name` inside the open folder `parent`, not followed.
MaybeError describeEntry(int parent, const std::string& name, const std::string& path, const std::string& relative,
                         TreeListing::Entry& entry) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SystemError("lstat", path, errno);
  entry = TreeListing::Entry{.Relative = relative,
                             .Type = static_cast<unsigned char>(IFTODT(st.st_mode)),
                             .Mode = st.st_mode,
                             .Size = st.st_size,
                             .Device = st.st_dev,
                             .Inode = st.st_ino,
                             .ModifiedNs = nanoseconds(st.st_mtim),
                             .ChangedNs = nanoseconds(st.st_ctim),
                             .AccessedNs = nanoseconds(st.st_atim),
                             .Owner = st.st_uid,
                             .Group = st.st_gid,
                             .Links = st.st_nlink};
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
    const ssize_t n = ::readlinkat(parent, name.c_str(), target.data(), target.size());
    if (n < 0) return SystemError("readlink", path, errno);
    target.resize(static_cast<size_t>(n));
    entry.Target = std::move(target);
  }
  return ReadExtendedAttributes(path, entry.Attributes);
}

MaybeError listFolder(int parent, const std::string& name, const std::string& path, const std::string& relative,
                      TreeListing& tree) {
  FolderListing listing = ListDirAt(parent, name, path, true, parent != AT_FDCWD);
  if (listing.Error) return listing.Error;
  for (const auto& folderEntry : listing.Entries) {
    const std::string child = relative + "/" + folderEntry.Name;
    const std::string childPath = path + "/" + folderEntry.Name;
    TreeListing::Entry entry;
    if (auto err = describeEntry(listing.Fd(), folderEntry.Name, childPath, child, entry)) return err;
    const bool folder = entry.Type == DT_DIR;
    if (!folder) {
      tree.Size += entry.Size;
      if (!isSpecial(entry)) tree.CopiedSize += entry.Size;
    }
    tree.Entries.push_back(std::move(entry));
    if (folder) {
      if (auto err = listFolder(listing.Fd(), folderEntry.Name, childPath, child, tree)) return err;
    }
  }
  return std::nullopt;
}

}  // namespace

MaybeError CopyBytes(int from, int to, const std::string& sourceName) {
  int64_t moved = 0;
  return copyBytesCounted(from, to, sourceName, moved);
}

MaybeError CopyFile(const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return SystemError("open", source, errno);
  int64_t moved = 0;
  return copyOpenFile(in.Get(), source, destination, moved);
}

MaybeError StageCopy(const std::string& source, const std::string& target, AtomicFile& staged) {
  // Opened without waiting, so that a FIFO in place of the file is refused
  // instead of holding the run until a writer comes.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.Valid()) return SystemError("open", source, errno);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return SystemError("stat", source, errno);
  if (!S_ISREG(st.st_mode)) return Error{"read " + source + ": not a regular file"};
  if (auto err = AtomicFile::Create(target, st.st_mode & 07777, staged)) return err;
  return CopyBytes(in.Get(), staged.Fd(), source);
}

MaybeError CopyFileAtomically(const std::string& source, const std::string& target) {
  AtomicFile staged;
  if (auto err = StageCopy(source, target, staged)) return err;
  return staged.Commit();
}

// How often a link is tried while the source keeps being replaced: each
// try loses only to a rename in the few instructions of its own window.
constexpr int linkAttempts = 100;

MaybeError LinkOrCopyFile(const std::string& source, const std::string& target) {
  struct stat from {};
  if (::stat(source.c_str(), &from) != 0) return SystemError("stat", source, errno);
  struct stat to {};
  if (::lstat(target.c_str(), &to) == 0) {
    if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) return std::nullopt;
    // link() never replaces a name: the old target goes first, which leaves
    // it absent, never partly written, should the process end between.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return SystemError("unlink", target, errno);
  } else if (errno != ENOENT) {
    return SystemError("stat", target, errno);
  }
  // Another installation's run may rename a newer copy over the source
  // between link()'s lookup of the name and the link itself: the file it
  // found then has no name left, and link() says ENOENT although the name
  // stands, leading to a whole file. Looked up again, it links.
  int linkErrno = 0;
  for (int attempt = 0; attempt < linkAttempts; ++attempt) {
    if (::link(source.c_str(), target.c_str()) == 0) return std::nullopt;
    linkErrno = errno;
    struct stat again {};
    if (linkErrno != ENOENT || ::stat(source.c_str(), &again) != 0) break;
  }
  // Another file system, too many names, hard links refused (protected
  // links, a file system without them): a copy serves as well.
  if (linkErrno != EXDEV && linkErrno != EMLINK && linkErrno != EPERM && linkErrno != ENOTSUP) {
    return SystemError("link", target, linkErrno);
  }
  return CopyFileAtomically(source, target);
}

MaybeError ListTree(const std::string& path, TreeListing& tree) {
  tree = TreeListing{};
  if (auto err = describeEntry(AT_FDCWD, path, path, "", tree.Root)) return err;
  if (tree.Root.Type == DT_DIR) {
    tree.RootIsFolder = true;
    return listFolder(AT_FDCWD, path, path, "", tree);
  }
  tree.Size = tree.Root.Size;
  if (!isSpecial(tree.Root)) tree.CopiedSize = tree.Root.Size;
  return std::nullopt;
}

MaybeError CopyListedTree(const std::string& sourcePath, const TreeListing& tree, const std::string& destinationPath,
                          int64_t& copied, TreeCopyPlan* plan, const console::ProgressHook& progress) {
  const std::string source = CleanPath(sourcePath);
  const std::string destination = CleanPath(destinationPath);
  copied = 0;
  if (auto err = startTreeCopy(source, destination)) return err;
  return copyEntries(source, tree, destination, copied, plan, progress);
}

MaybeError CopyDirectory(const std::string& sourcePath, const std::string& destinationPath,
                         const console::ProgressHook& progress) {
  const std::string source = CleanPath(sourcePath);
  const std::string destination = CleanPath(destinationPath);
  if (auto err = startTreeCopy(source, destination)) return err;
  // The source itself may be a link to the folder, as its check above allows:
  // the copy's root takes the folder's attributes.
  TreeListing tree;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return SystemError("stat", source, errno);
  tree.Root = TreeListing::Entry{.Relative = "",
                                 .Type = DT_DIR,
                                 .Mode = st.st_mode,
                                 .ModifiedNs = nanoseconds(st.st_mtim),
                                 .AccessedNs = nanoseconds(st.st_atim),
                                 .Owner = st.st_uid,
                                 .Group = st.st_gid};
  if (auto err = listFolder(AT_FDCWD, source, source, "", tree)) return err;
  int64_t copied = 0;
  return copyEntries(source, tree, destination, copied, nullptr, progress);
}

}  // namespace fs
