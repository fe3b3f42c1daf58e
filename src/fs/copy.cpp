#include "fs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "console/log.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/path.h"

namespace fs {

using console::Error;
using console::MaybeError;
using console::SystemError;

namespace {

constexpr const char* skippingSpecialMsg = "Skipping special file {}.\n";

MaybeError copyThroughBuffer(int from, int to, const std::string& sourceName) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", sourceName, errno);
    }
    if (n == 0) return std::nullopt;
    if (auto err = WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)), sourceName)) {
      return err;
    }
  }
}

// Creates or truncates the destination, copies the bytes of the open source,
// then gives the destination the source's permission bits.
MaybeError copyOpenFile(int in, const std::string& source, const std::string& destination) {
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) return SystemError("open", destination, errno);
  if (auto err = CopyBytes(in, out.Get(), source)) return err;
  struct stat st {};
  if (::fstat(in, &st) == 0) {
    (void)::fchmod(out.Get(), st.st_mode & 07777);  // a failure here is not the copy's
  }
  return std::nullopt;
}

// A file of a tree that was regular when listed. It is opened without
// waiting and checked again, so one swapped for a FIFO meanwhile is skipped
// rather than waited on.
MaybeError copyTreeFile(const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in.Valid()) return SystemError("open", source, errno);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return SystemError("stat", source, errno);
  if (!S_ISREG(st.st_mode)) {
    console::Logf(skippingSpecialMsg, source);
    return std::nullopt;
  }
  return copyOpenFile(in.Get(), source, destination);
}

}  // namespace

MaybeError CopyBytes(int from, int to, const std::string& sourceName) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Across file systems, or where the kernel cannot do it, copy through a
    // buffer; both offsets already stand past whatever moved so far.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      return copyThroughBuffer(from, to, sourceName);
    }
    return SystemError("copy", sourceName, errno);
  }
}

MaybeError CopyFile(const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return SystemError("open", source, errno);
  return copyOpenFile(in.Get(), source, destination);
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

MaybeError CopyDirectory(const std::string& sourcePath, const std::string& destinationPath) {
  const std::string source = CleanPath(sourcePath);
  const std::string destination = CleanPath(destinationPath);

  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return SystemError("stat", source, errno);
  if (!S_ISDIR(st.st_mode)) return Error{"source is not a directory"};

  struct stat dst {};
  if (::stat(destination.c_str(), &dst) == 0) return Error{"destination already exists"};
  if (errno != ENOENT) return SystemError("stat", destination, errno);

  if (auto err = MakeDirAll(destination, st.st_mode & 07777)) return err;

  Listing listing = ListDir(source);
  if (listing.Error) return listing.Error;
  for (const auto& name : listing.Names) {
    const std::string from = Join(source, name);
    const std::string to = Join(destination, name);
    struct stat entry {};
    if (::lstat(from.c_str(), &entry) != 0) return SystemError("lstat", from, errno);
    MaybeError err;
    if (S_ISDIR(entry.st_mode)) {
      err = CopyDirectory(from, to);
    } else if (S_ISLNK(entry.st_mode)) {
      continue;
    } else if (S_ISREG(entry.st_mode)) {
      err = copyTreeFile(from, to);
    } else {
      // Opening a FIFO waits for a writer, and a device is no file of the
      // product's.
      console::Logf(skippingSpecialMsg, from);
      continue;
    }
    if (err) return err;
  }
  return std::nullopt;
}

}  // namespace fs
