/*
 * Puts files, folders and process settings into the awkward states that tests need, and describes
 * folders as text that can be compared. Directory iteration has no fixed order, so the listings
 * are sorted before they are returned. A tree filled by AddEveryKindOfEntry can be passed to
 * AdministratorsListing before and after an operation, and equal strings then mean that the listed
 * properties survived. UmaskScope and WithFileSizeLimit change settings of the whole process, so
 * other threads feel them too.
 */
#include "support/fs_helpers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"

namespace support {

std::string BinaryContent(size_t size) {
  std::string text(size, '\0');
  // i * 131 alone would repeat every 256 bytes; i / 7 shifts the pattern by one more every seven
  // bytes. Byte 7, for example, is 917 + 1 = 918, stored as 150.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return text;
}

std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    names.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// umask sets the new mask and returns the one before it, so nested scopes must end in reverse
// order.
UmaskScope::UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(saved_); }

std::string TextOf(const console::MaybeError& err) { return err ? err->Text : ""; }

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void MakeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the copy below includes the
  // terminating zero.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // close may overwrite errno, so bind's reason is kept first. The socket file itself stays after
  // the descriptor is closed.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("bind " + path + ": " + std::strerror(saved));
}

std::string TooLongPath(const std::string& base) {
  // The added components are short, so it is the total length that breaks the limit and not a
  // single name.
  std::string path = base;
  while (path.size() <= PATH_MAX) path += "/deep";
  return path;
}

void WithFileSizeLimit(uint64_t bytes, const std::function<void()>& body) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered. Keeping the hard limit is what allows an unprivileged process
  // to raise the soft one again after the body.
  const rlimit small{bytes, saved.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  body();
  ::setrlimit(RLIMIT_FSIZE, &saved);
}

namespace {

void setTimes(const std::string& path, int64_t ns) {
  // Splits the count into seconds and the rest: 1700000000123456789 becomes 1700000000 s and
  // 123456789 ns. A negative count would give a negative rest, which utimensat rejects.
  const struct timespec t = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const struct timespec times[2] = {t, t};
  // Sets the time of a symbolic link itself; following it would fail on a dangling link and touch
  // the target of the others.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
  }
}

void must(bool done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// Needs the right to give files away, normally root, since lchown throws otherwise. The hard links
// cannot be made twice, so it works once for each root.
bool AddEveryKindOfEntry(const std::string& root, const std::string& outside) {
  namespace stdfs = std::filesystem;
  constexpr uid_t nobody = 65534;
  constexpr gid_t nogroup = 65534;
  WriteFile(root + "/conf/server.conf", "port=8080\nuser=nobody\n", 0640);
  WriteFile(root + "/conf/root-owned.conf", "owned by root\n", 0600);
  WriteFile(root + "/bin/setuid-helper", "#!/bin/sh\n", 04755);
  WriteFile(root + "/bin/setgid-helper", "#!/bin/sh\n", 02750);
  WriteFile(root + "/lib/v1/core.jar", "core 1", 0644);
  WriteFile(root + "/lib/v2/core.jar", "core 2", 0644);
  WriteFile(root + "/shared/drop/readme.txt", "drop files here\n", 0444);
  ::chmod((root + "/shared/drop").c_str(), 01777);
  stdfs::create_directories(root + "/empty");
  stdfs::create_directories(outside + "/log");
  // Two names in one folder, and names in two folders.
  must(::link((root + "/lib/v2/core.jar").c_str(), (root + "/lib/v2/core-latest.jar").c_str()) == 0, "link");
  WriteFile(root + "/conf/shared.key", "secret\n", 0600);
  must(::link((root + "/conf/shared.key").c_str(), (root + "/shared/shared.key").c_str()) == 0, "link");
  stdfs::create_symlink("v2", root + "/lib/current");
  stdfs::create_symlink("../lib/v2/core.jar", root + "/bin/core.jar");
  stdfs::create_symlink(outside + "/log", root + "/log");
  stdfs::create_symlink(root + "/conf/server.conf", root + "/conf/absolute.conf");
  stdfs::create_symlink("missing.conf", root + "/conf/dangling.conf");
  // Failure is no error here: it becomes the return value and also skips the ACL. A missing
  // setfacl skips the ACL as well, so a true result does not promise one.
  const bool attributes = ::lsetxattr((root + "/conf/server.conf").c_str(), "user.kavo.note", "kept", 4, 0) == 0;
  if (attributes && ::access("/usr/bin/setfacl", X_OK) == 0) {
    Result acl = RunProgram("/usr/bin/setfacl", {"-m", "u:nobody:r", root + "/conf/server.conf"}, RunOptions{});
    if (acl.Status != 0) throw std::runtime_error("setfacl: " + acl.Err);
  }
  // Owners and distinct times, deepest entries first, so that a folder's
  // time is set after what is written into it.
  std::vector<std::string> paths;
  // The iterator does not enter linked folders, so the link root/log is listed but what lies in
  // its target is not.
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) paths.push_back(entry.path().string());
  // A folder's path is a prefix of the paths below it and sorts before them, so descending order
  // gives lib/v2/core.jar, then lib/v2, then lib. The root is added last for the same reason.
  std::sort(paths.rbegin(), paths.rend());
  paths.push_back(root);
  int64_t ns = 1700000000123456789;
  for (const std::string& path : paths) {
    const bool byRoot = path == root + "/conf/root-owned.conf";
    must(::lchown(path.c_str(), byRoot ? 0 : nobody, byRoot ? 0 : nogroup) == 0, "lchown " + path);
    // The step moves both the milliseconds and the last digits: the first entry gets a fraction of
    // 124456792 ns. Hard-linked names share one time, so the name visited later decides it.
    ns += 1000003;
    setTimes(path, ns);
  }
  // A new owner clears the set-id bits.
  ::chmod((root + "/bin/setuid-helper").c_str(), 04755);
  ::chmod((root + "/bin/setgid-helper").c_str(), 02750);
  // ns still holds the root folder's time, the latest given out, so these offsets keep both times
  // distinct from the others.
  setTimes(root + "/bin/setuid-helper", ns + 7);
  setTimes(root + "/bin/setgid-helper", ns + 11);
  return attributes;
}

std::string AdministratorsListing(const std::string& root, const std::vector<std::string>& leaveOut) {
  RunOptions options;
  options.Cwd = root;
  options.Env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  const Result found = RunProgram("/usr/bin/find", {".", "-printf", "%y %M %U %G %T@ %s %l %p\\n"}, options);
  if (found.Status != 0) throw std::runtime_error("find: " + found.Err);
  auto leftOut = [&](const std::string& path) {
    return std::any_of(leaveOut.begin(), leaveOut.end(), [&path](const std::string& out) {
      return out == path || (out.ends_with("/*") && path.starts_with(out.substr(0, out.size() - 1)));
    });
  };
  std::vector<std::string> lines;
  for (size_t start = 0; start < found.Out.size();) {
    const size_t end = found.Out.find('\n', start);
    std::string line = found.Out.substr(start, end - start);
    start = end == std::string::npos ? found.Out.size() : end + 1;
    // Searches from the right because a link's target is printed before the path and may itself
    // contain " ./". The line of the root folder ends in a bare "." and has no match.
    const size_t at = line.rfind(" ./");
    const std::string path = at == std::string::npos ? std::string(".") : line.substr(at + 1);
    if (!leftOut(path)) lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string listing;
  for (const std::string& line : lines) listing += line + "\n";
  // The marker makes a listing without attributes differ visibly from one where they were read.
  if (::access("/usr/bin/getfattr", X_OK) != 0) return listing + "(no getfattr)\n";
  // The pattern "-" takes in attributes outside the user namespace, which is how ACLs get into the
  // listing.
  const Result attributes = RunProgram("/usr/bin/getfattr", {"-R", "-P", "-h", "-d", "-m", "-", "."}, options);
  if (attributes.Status != 0) throw std::runtime_error("getfattr: " + attributes.Err);
  std::vector<std::string> blocks;
  for (size_t start = 0; start < attributes.Out.size();) {
    size_t end = attributes.Out.find("\n\n", start);
    if (end == std::string::npos) end = attributes.Out.size();
    const std::string block = attributes.Out.substr(start, end - start);
    // Skips the blank line between two blocks; after the last block this passes the end of the
    // text and stops the loop.
    start = end + 2;
    if (!block.empty()) blocks.push_back(block);
  }
  std::sort(blocks.begin(), blocks.end());
  for (const std::string& block : blocks) listing += block + "\n\n";
  return listing;
}

}  // namespace support
