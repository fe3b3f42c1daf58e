/*
 * Reads the metadata of one file, applies it to another, and gives newly made files and folders
 * the owner of the place they land in. Reading and applying each exist for a descriptor and for a
 * path; both forms pass their system calls as lambdas to the shared readAttributes and
 * writeAttributes. While applying, what the process may not set is counted in AttributeGaps and
 * the work goes on, whereas other errors end it. The TakeOwner functions report nothing and simply
 * stop when a step fails; MakeFoldersOwnedAsParent relies on them for each folder it makes.
 */
#include "fs/attributes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "console/exits.h"
#include "fs/digest.h"
#include "fs/fd.h"
#include "fs/path.h"

namespace fs {

using console::MaybeError;
using console::SystemError;

namespace {

// A file system without extended attributes, or one that refuses them on
// this kind of file.
bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENODATA; }

// What the process may not set: an owner as another user, or a trusted.* or
// security.* attribute without the capability.
bool notPermitted(int error) { return error == EPERM || error == EACCES || error == EINVAL; }

// Reads the names and values through the calls given; a size that grows
// between the two calls of a pair is asked for again.
template <typename List, typename Get>
MaybeError readAttributes(const std::string& shownPath, List list, Get get, ExtendedAttributes& attributes) {
  attributes.clear();
  std::string names;
  // A null buffer only asks for the length; the second call then fetches the list. ERANGE means
  // the list grew in between, so both calls run again, and a list that shrank is cut to what
  // arrived.
  for (;;) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) return unsupported(errno) ? std::nullopt : MaybeError(SystemError("listxattr", shownPath, errno));
    if (size == 0) return std::nullopt;
    names.resize(static_cast<size_t>(size));
    const ssize_t got = list(names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return SystemError("listxattr", shownPath, errno);
  }
  // Each name ends in a null byte: for user.a and user.b the list has 14 bytes, so start goes 0,
  // 7, 14 and the loop ends.
  for (size_t start = 0; start < names.size();) {
    const size_t end = names.find('\0', start);
    std::string name = names.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? names.size() : end + 1;
    if (name.empty()) continue;
    std::string value;
    for (;;) {
      const ssize_t size = get(name.c_str(), nullptr, 0);
      if (size < 0 && errno == ENODATA) break;  // gone meanwhile
      if (size < 0) return SystemError("getxattr " + name, shownPath, errno);
      value.resize(static_cast<size_t>(size));
      const ssize_t got = get(name.c_str(), value.data(), value.size());
      if (got >= 0) {
        value.resize(static_cast<size_t>(got));
        attributes.emplace_back(std::move(name), std::move(value));
        break;
      }
      if (errno != ERANGE) return SystemError("getxattr " + name, shownPath, errno);
    }
  }
  // The system promises no order for the list; once sorted, equal sets compare equal and give the
  // same digest.
  std::sort(attributes.begin(), attributes.end());
  return std::nullopt;
}

template <typename Set>
MaybeError writeAttributes(const std::string& shownPath, const ExtendedAttributes& attributes, Set set,
                           AttributeGaps& gaps) {
  // A refused attribute is counted and the rest are still tried; another error stops here with the
  // earlier ones already set. Attributes the file has beyond this set stay.
  for (const auto& [name, value] : attributes) {
    if (set(name.c_str(), value.data(), value.size()) == 0) continue;
    if (notPermitted(errno) || unsupported(errno)) {
      ++gaps.Attributes;
      continue;
    }
    return SystemError("setxattr " + name, shownPath, errno);
  }
  return std::nullopt;
}

const struct timespec* timesOf(const struct stat& source, struct timespec (&times)[2]) {
  times[0] = source.st_atim;
  times[1] = source.st_mtim;
  return times;
}

}  // namespace

MaybeError ReadExtendedAttributes(const std::string& path, ExtendedAttributes& attributes) {
  return readAttributes(
      path, [&](char* list, size_t size) { return ::llistxattr(path.c_str(), list, size); },
      [&](const char* name, void* value, size_t size) { return ::lgetxattr(path.c_str(), name, value, size); },
      attributes);
}

MaybeError ReadExtendedAttributes(int fd, const std::string& shownPath, ExtendedAttributes& attributes) {
  return readAttributes(
      shownPath, [&](char* list, size_t size) { return ::flistxattr(fd, list, size); },
      [&](const char* name, void* value, size_t size) { return ::fgetxattr(fd, name, value, size); }, attributes);
}

// For user.a with the value xy the digest takes "6:user.a2:xy". Without the lengths, ("ab", "c")
// and ("a", "bc") would both give "abc". The order counts too, so the set must come sorted, as
// ReadExtendedAttributes leaves it.
std::string ExtendedAttributesDigest(const ExtendedAttributes& attributes) {
  if (attributes.empty()) return "-";
  Digest digest(DigestAlgorithm::SHA256);
  for (const auto& [name, value] : attributes) {
    // Length-prefixed, so that no two sets give the same bytes.
    digest.Update(std::to_string(name.size()) + ":" + name + std::to_string(value.size()) + ":");
    digest.Update(value);
  }
  return digest.Hex();
}

// The owner goes first also because chown drops file capabilities, which are kept in an extended
// attribute. The attributes go before the bits because user.* ones need write permission, which
// the source's mode may take away.
MaybeError ApplyAttributes(int fd, const std::string& shownPath, const struct stat& source,
                           const ExtendedAttributes& attributes, AttributeGaps& gaps) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return SystemError("stat", shownPath, errno);
  if ((now.st_uid != source.st_uid || now.st_gid != source.st_gid) && ::fchown(fd, source.st_uid, source.st_gid) != 0) {
    if (!notPermitted(errno)) return SystemError("chown", shownPath, errno);
    ++gaps.Owners;
  }
  if (auto err = writeAttributes(
          shownPath, attributes,
          [&](const char* name, const void* value, size_t size) { return ::fsetxattr(fd, name, value, size, 0); },
          gaps)) {
    return err;
  }
  // The mask drops the file type and keeps the set-id and sticky bits: 0104755 becomes 04755.
  if (::fchmod(fd, source.st_mode & 07777) != 0) return SystemError("chmod", shownPath, errno);
  struct timespec times[2];
  if (::futimens(fd, timesOf(source, times)) != 0) return SystemError("utimens", shownPath, errno);
  return std::nullopt;
}

MaybeError ApplyAttributesAt(const std::string& path, const struct stat& source, const ExtendedAttributes& attributes,
                             AttributeGaps& gaps) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return SystemError("lstat", path, errno);
  if ((now.st_uid != source.st_uid || now.st_gid != source.st_gid) &&
      ::lchown(path.c_str(), source.st_uid, source.st_gid) != 0) {
    if (!notPermitted(errno)) return SystemError("chown", path, errno);
    ++gaps.Owners;
  }
  if (auto err = writeAttributes(
          path, attributes,
          [&](const char* name, const void* value, size_t size) {
            return ::lsetxattr(path.c_str(), name, value, size, 0);
          },
          gaps)) {
    return err;
  }
  // chmod follows a link and would change the file it points to.
  if (!S_ISLNK(now.st_mode) && ::chmod(path.c_str(), source.st_mode & 07777) != 0) {
    return SystemError("chmod", path, errno);
  }
  struct timespec times[2];
  if (::utimensat(AT_FDCWD, path.c_str(), timesOf(source, times), AT_SYMLINK_NOFOLLOW) != 0) {
    return SystemError("utimens", path, errno);
  }
  return std::nullopt;
}

MaybeError SetTimes(const std::string& path, int64_t accessedNs, int64_t modifiedNs) {
  struct timespec times[2];
  for (int i = 0; i < 2; ++i) {
    const int64_t ns = i == 0 ? accessedNs : modifiedNs;
    times[i].tv_sec = static_cast<time_t>(ns / 1000000000LL);
    times[i].tv_nsec = static_cast<long>(ns % 1000000000LL);
    // Division truncates towards zero, so -1500000000 gives -1 s and -500000000 ns. The call takes
    // only 0 to 999999999 ns, hence the same moment is written as -2 s and 500000000 ns.
    if (times[i].tv_nsec < 0) {
      times[i].tv_nsec += 1000000000L;
      --times[i].tv_sec;
    }
  }
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return SystemError("utimens", path, errno);
  }
  return std::nullopt;
}

void TakeOwnerOfPlace(int fd, const std::string& target) {
  struct stat place {};
  // lstat, because a rename replaces a link itself and not what it points to; the folder is asked
  // only when this fails.
  if (::lstat(target.c_str(), &place) != 0 && ::stat(DirName(target).c_str(), &place) != 0) return;
  struct stat now {};
  if (::fstat(fd, &now) != 0 || (now.st_uid == place.st_uid && now.st_gid == place.st_gid)) return;
  if (::fchown(fd, place.st_uid, place.st_gid) != 0) return;
  (void)::fchmod(fd, now.st_mode & 07777);
}

void TakeOwnerOfFolder(const std::string& path) {
  // O_NOFOLLOW refuses a link at the path, O_NONBLOCK keeps the open from waiting on a named pipe,
  // and a read-only descriptor is enough for fchown and fchmod.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder {};
  struct stat now {};
  if (!fd.Valid() || ::stat(DirName(path).c_str(), &folder) != 0 || ::fstat(fd.Get(), &now) != 0) return;
  if (now.st_uid == folder.st_uid && now.st_gid == folder.st_gid) return;
  if (::fchown(fd.Get(), folder.st_uid, folder.st_gid) != 0) return;
  (void)::fchmod(fd.Get(), now.st_mode & 07777);
}

namespace {

constexpr std::string_view folderTemporaryEnding = ".tmp-dir";

}  // namespace

// ".data.tmp-dir" has 13 bytes, and 13 - 1 - 8 = 4 leaves "data"; a name with nothing between the
// dot and the ending is refused. TemporaryTargetBase never accepts such a name, as its last six
// bytes, "mp-dir", hold a hyphen.
std::optional<std::string_view> FolderTemporaryTargetBase(std::string_view name) {
  if (!name.starts_with('.') || name.size() <= 1 + folderTemporaryEnding.size() ||
      !name.ends_with(folderTemporaryEnding)) {
    return std::nullopt;
  }
  return name.substr(1, name.size() - 1 - folderTemporaryEnding.size());
}

MaybeError MakeFoldersOwnedAsParent(const std::string& path) {
  struct stat st {};
  // This ends the recursion: for /a/b/c with only /a there, the calls go up to /a, then b is made,
  // then c.
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  const std::string parent = DirName(path);
  if (parent != path) {
    if (auto err = MakeFoldersOwnedAsParent(parent)) return err;
  }
  const std::string base = BaseName(path);
  // The temporary's name is 1 + 8 = 9 bytes longer, so a base of 246 bytes just fits into 255 and
  // one of 247 does not.
  if (base.size() + 1 + folderTemporaryEnding.size() > NAME_MAX) {
    // No room for a second name: made in place, and owned a moment later.
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno == EEXIST) return std::nullopt;
      return SystemError("mkdir", path, errno);
    }
    TakeOwnerOfFolder(path);
    return std::nullopt;
  }
  // Made and owned under a second name, then renamed into place, so that a
  // kill never leaves the folder with the process's owner: the next run
  // would take it as it stands and give the files it adds that owner too.
  // The name is the same every time, so that the run after a kill takes up
  // what it left.
  const std::string temporary = Join(parent, "." + base + std::string(folderTemporaryEnding));
  if (::mkdir(temporary.c_str(), 0755) != 0) {
    // Saved before lstat can overwrite it. A folder already under this name is taken up and used;
    // a link or a file there is an error.
    const int error = errno;
    if (error != EEXIST || ::lstat(temporary.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return SystemError("mkdir", temporary, error);
    }
  }
  TakeOwnerOfFolder(temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // rmdir and stat may change errno, and the error reported must be that of the rename.
    const int error = errno;
    ::rmdir(temporary.c_str());
    // Made meanwhile by another (a folder in place stays as it is).
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return SystemError("rename " + temporary + " to", path, error);
  }
  return std::nullopt;
}

void CreateFolderOwnedAsParentOrExit(const std::string& path) {
  if (auto err = MakeFoldersOwnedAsParent(path)) {
    console::HandleErrorAndExit(fmt::format("unable to create directory '{}'", path), err);
  }
}

}  // namespace fs
