#include "fs/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/log.h"
#include "console/output.h"
#include "fs/digest.h"
#include "fs/workers.h"
#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace fs {
namespace {

using support::MakeSocket;
using support::ModeOf;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::TempDir;
using support::TextOf;
using support::UmaskScope;
using support::WriteFile;

class CopyTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(CopyTest, CopyFileGivesTheSourceModeWhateverTheMask) {
  struct Case {
    unsigned Mode;
    mode_t Mask;
  };
  // The mask would show in several cases: 0750 under 077 would become 0700. The set-user,
  // set-group and sticky bits have to survive too, and 0400 shows that a mode without write
  // permission does not stop the content from being written.
  const Case cases[] = {{0750, 077}, {0750, 022}, {04755, 022}, {02750, 077}, {01644, 0}, {0400, 077}};
  int n = 0;
  for (const auto& c : cases) {
    // Fresh names in each round, so the destination is always created and no earlier mode can
    // linger.
    const std::string src = tmp / ("src" + std::to_string(n));
    const std::string dst = tmp / ("dst" + std::to_string(n));
    ++n;
    WriteFile(src, "payload " + std::to_string(n), c.Mode);
    // Set after the source is written, so it applies to the copy alone.
    UmaskScope mask(c.Mask);
    ASSERT_EQ(TextOf(CopyFile(src, dst)), "");
    EXPECT_EQ(ModeOf(dst), c.Mode) << std::oct << "mode " << c.Mode << " mask " << c.Mask;
    EXPECT_EQ(ReadAll(dst), ReadAll(src));
  }
}

TEST_F(CopyTest, CopyFileReplacesALongerExistingFile) {
  const std::string content = support::BinaryContent(3 * 1024 * 1024 + 7);
  WriteFile(tmp / "src", content, 0644);
  // Longer than the source by almost 1 MiB; without truncation a tail of 'o' would remain after
  // the copied bytes.
  WriteFile(tmp / "dst", std::string(4 * 1024 * 1024, 'o'), 0600);
  ASSERT_EQ(TextOf(CopyFile(tmp / "src", tmp / "dst")), "");
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
  EXPECT_TRUE(ReadAll(tmp / "dst") == content) << "content differs";
  EXPECT_EQ(ModeOf(tmp / "dst"), 0644u);
}

TEST_F(CopyTest, CopyFileReturnsFailuresWithoutPrinting) {
  WriteFile(tmp / "src", "x");
  MakeSocket(tmp / "sock");
  std::filesystem::create_directory(tmp / "folder");
  struct Case {
    std::string Source;
    std::string Destination;
    std::string Want;
  };
  const Case cases[] = {
      {tmp / "missing", tmp / "out1", "open " + tmp / "missing" + ": No such file or directory"},
      {tmp / "sock", tmp / "out2", "open " + tmp / "sock" + ": No such device or address"},
      {tmp / "folder", tmp / "out3", "copy " + tmp / "folder" + ": Is a directory"},
      {tmp / "src", tmp / "nowhere/out4", "open " + tmp / "nowhere/out4" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // Only the returned text is printed here, so anything CopyFile wrote by itself would show as a
    // difference in either stream.
    Result r = RunInChild([&] { std::fputs(TextOf(CopyFile(c.Source, c.Destination)).c_str(), stdout); });
    EXPECT_EQ(r, (Result{c.Want, "", 0}));
  }
  // The source has to be opened before the destination is created, otherwise a failed open would
  // leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(tmp / "out1"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "out2"));
}

TEST_F(CopyTest, CopyFileReportsAFullDisk) {
  WriteFile(tmp / "src", std::string(8192, 'x'));
  const std::string src = tmp / "src";
  Result r = RunInChild([&] {
    std::string text;
    support::WithFileSizeLimit(1000, [&] { text = TextOf(CopyFile(src, src + ".copy")); });
    std::fputs(text.c_str(), stdout);
  });
  // The limit of 1000 bytes stops the writing of the copy, yet the message names the source.
  EXPECT_EQ(r, (Result{"copy " + src + ": File too large", "", 0}));
}

TEST_F(CopyTest, CopyFileAtomicallyReplacesWholeOrNotAtAll) {
  WriteFile(tmp / "new", "new content", 0750);
  WriteFile(tmp / "target", "old content that is longer", 0600);
  EXPECT_EQ(TextOf(CopyFileAtomically(tmp / "new", tmp / "target")), "");
  EXPECT_EQ(ReadAll(tmp / "target"), "new content");
  EXPECT_EQ(ModeOf(tmp / "target"), 0750u);

  // An unreadable source or a full disk leaves the old file and no temporary.
  MakeSocket(tmp / "socket");
  EXPECT_EQ(TextOf(CopyFileAtomically(tmp / "socket", tmp / "target")),
            "open " + tmp / "socket" + ": No such device or address");
  // A FIFO is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(TextOf(CopyFileAtomically(tmp / "fifo", tmp / "target")), "read " + tmp / "fifo" + ": not a regular file");
  // Removed so that the list of names at the end holds only what should stay.
  std::filesystem::remove(tmp / "fifo");
  WriteFile(tmp / "big", std::string(8192, 'x'));
  const std::string big = tmp / "big";
  const std::string target = tmp / "target";
  Result r = RunInChild([&] {
    std::string text;
    support::WithFileSizeLimit(1000, [&] { text = TextOf(CopyFileAtomically(big, target)); });
    std::fputs(text.c_str(), stdout);
  });
  EXPECT_EQ(r, (Result{"copy " + big + ": File too large", "", 0}));
  // Still the result of the first, successful copy: none of the three failures since then touched
  // it.
  EXPECT_EQ(ReadAll(tmp / "target"), "new content");
  EXPECT_EQ(support::NamesIn(tmp.Path()), (std::vector<std::string>{"big", "new", "socket", "target"}));
}

// Whether two paths name one file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat x {};
  struct stat y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

TEST_F(CopyTest, LinkOrCopyFileNamesTheSameFileAndReplacesAnOldTarget) {
  WriteFile(tmp / "zip", "the distribution", 0644);
  WriteFile(tmp / "target", "an older copy that is longer", 0600);
  EXPECT_EQ(TextOf(LinkOrCopyFile(tmp / "zip", tmp / "target")), "");
  EXPECT_TRUE(SameFile(tmp / "zip", tmp / "target"));
  EXPECT_EQ(ReadAll(tmp / "target"), "the distribution");
  // Once more: the link it already is stays.
  EXPECT_EQ(TextOf(LinkOrCopyFile(tmp / "zip", tmp / "target")), "");
  EXPECT_TRUE(SameFile(tmp / "zip", tmp / "target"));
  // The source replaced by a rename, as the store replaces it, leaves the
  // target with the bytes it had.
  WriteFile(tmp / "zip.new", "a newer distribution");
  std::filesystem::rename(tmp / "zip.new", tmp / "zip");
  EXPECT_EQ(ReadAll(tmp / "target"), "the distribution");
  // A missing source leaves the target as it was.
  EXPECT_EQ(TextOf(LinkOrCopyFile(tmp / "absent", tmp / "target")),
            "stat " + tmp / "absent" + ": No such file or directory");
  EXPECT_EQ(ReadAll(tmp / "target"), "the distribution");
  EXPECT_EQ(support::NamesIn(tmp.Path()), (std::vector<std::string>{"target", "zip"}));
}

// Another installation's run may store the distribution again while this
// one links it: a rename over the source between the name's lookup and the
// link leaves the file it found without a name, which link() reports as
// missing. The name still leads to a whole distribution, so the link stands.
TEST_F(CopyTest, LinkOrCopyFileLinksWhileAnotherRunReplacesTheSource) {
  WriteFile(tmp / "zip", "the distribution", 0644);
  std::atomic<bool> done = false;
  std::thread other([&] {
    for (int i = 0; i < 1000000 && !done; ++i) {
      WriteFile(tmp / "zip.new", "the distribution", 0644);
      std::filesystem::rename(tmp / "zip.new", tmp / "zip");
    }
  });
  std::vector<std::string> failures;
  for (int i = 0; i < 50000; ++i) {
    if (auto err = LinkOrCopyFile(tmp / "zip", tmp / "target")) failures.push_back(err->Text);
  }
  done = true;
  other.join();
  EXPECT_EQ(failures.size(), 0u) << failures.front();
  EXPECT_EQ(ReadAll(tmp / "target"), "the distribution");
}

TEST_F(CopyTest, LinkOrCopyFileCopiesAcrossFileSystems) {
  struct stat shm {};
  struct stat here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.Path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string source = "/dev/shm/link-or-copy-" + std::to_string(::getpid());
  WriteFile(source, "the distribution", 0640);
  EXPECT_EQ(TextOf(LinkOrCopyFile(source, tmp / "target")), "");
  EXPECT_FALSE(SameFile(source, tmp / "target"));
  EXPECT_EQ(ReadAll(tmp / "target"), "the distribution");
  EXPECT_EQ(ModeOf(tmp / "target"), 0640u);
  std::filesystem::remove(source);
  EXPECT_EQ(support::NamesIn(tmp.Path()), (std::vector<std::string>{"target"}));
}

TEST_F(CopyTest, CopyBytesStartsAtTheCurrentOffsets) {
  WriteFile(tmp / "from", "0123456789");
  WriteFile(tmp / "to", "ab");
  int from = ::open((tmp / "from").c_str(), O_RDONLY);
  // Opened without O_TRUNC, so the "ab" already there stays. Reading from offset 4 gives "456789",
  // and writing at offset 2 puts it right behind, which makes "ab456789".
  int to = ::open((tmp / "to").c_str(), O_WRONLY);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  ::lseek(from, 4, SEEK_SET);
  ::lseek(to, 2, SEEK_SET);
  EXPECT_EQ(TextOf(CopyBytes(from, to, "from")), "");
  ::close(from);
  ::close(to);
  EXPECT_EQ(ReadAll(tmp / "to"), "ab456789");
}

TEST_F(CopyTest, CopyBytesMovesEverythingThroughPipes) {
  // The kernel copy refuses pipes, so both directions take the buffered way.
  const std::string content = support::BinaryContent(3 * 1024 * 1024 + 11);
  WriteFile(tmp / "in", content);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string drained;
  // The pipe holds far less than 3 MiB, so something must drain it while CopyBytes writes, or the
  // copy would block for good.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) drained.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  });
  int in = ::open((tmp / "in").c_str(), O_RDONLY);
  EXPECT_EQ(TextOf(CopyBytes(in, fds[1], "in")), "");
  ::close(in);
  ::close(fds[1]);
  // The write end has to be closed before this join, because the reader's loop ends only when it
  // sees the end of the stream.
  reader.join();
  EXPECT_TRUE(drained == content) << "file to pipe: " << drained.size() << " bytes";

  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < content.size()) {
      // A write to a pipe may take only part of the data, so the loop goes on from what was
      // accepted.
      ssize_t n = ::write(fds[1], content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  int out = ::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Returns only once the writer has closed its end, as that is how a pipe reports its end.
  EXPECT_EQ(TextOf(CopyBytes(fds[0], out, "pipe")), "");
  ::close(out);
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(ReadAll(tmp / "out") == content) << "pipe to file differs";
}

// The copy is the tree, as `cp -a` makes it: whatever the mask, every entry
// has its owner, bits, times and attributes, links are links, and the names
// of one file are one file in the copy too, not the source's.
TEST_F(CopyTest, CopyDirectoryCopiesTheTreeAsItIs) {
  const std::string src = tmp / "src";
  WriteFile(src + "/.hidden", "H", 0600);
  const bool attributes = support::AddEveryKindOfEntry(src, tmp / "outside");

  UmaskScope mask(027);
  const std::string dst = tmp / "dst";
  ASSERT_EQ(TextOf(CopyDirectory(src + "/", dst)), "");

  const std::string listing = support::AdministratorsListing(src);
  EXPECT_EQ(support::AdministratorsListing(dst), listing);
  EXPECT_NE(listing.find("l lrwxrwxrwx 65534 65534 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rwsr-xr-x 65534 65534"), std::string::npos) << listing;
  EXPECT_NE(listing.find("d drwxrwxrwt 65534 65534"), std::string::npos) << listing;
  struct stat first {};
  struct stat second {};
  struct stat original {};
  ASSERT_EQ(::lstat((dst + "/lib/v2/core.jar").c_str(), &first), 0);
  ASSERT_EQ(::lstat((dst + "/lib/v2/core-latest.jar").c_str(), &second), 0);
  ASSERT_EQ(::lstat((src + "/lib/v2/core.jar").c_str(), &original), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_NE(first.st_ino, original.st_ino);
  ASSERT_EQ(::lstat((dst + "/conf/shared.key").c_str(), &first), 0);
  ASSERT_EQ(::lstat((dst + "/shared/shared.key").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  if (!attributes) GTEST_SKIP() << "the file system of " << tmp.Path() << " holds no extended attributes";
  EXPECT_NE(listing.find("user.kavo.note=\"kept\""), std::string::npos) << listing;
}

// As another user than root, the owners it may not set are left as they
// come and counted; everything else is copied.
TEST_F(CopyTest, AsAnotherUserOwnersThatCannotBeSetAreCounted) {
  const std::string src = tmp / "src";
  WriteFile(src + "/mine.txt", "mine", 0644);
  WriteFile(src + "/theirs.txt", "theirs", 0644);
  ASSERT_EQ(::chown((src + "/theirs.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((src + "/mine.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(src.c_str(), 65534, 65534), 0);
  ::chmod(tmp.Path().c_str(), 0777);
  const std::string dst = tmp / "dst";
  const Result r = RunInChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
    TreeListing tree;
    if (ListTree(src, tree)) std::_Exit(4);
    TreeCopyPlan plan;
    int64_t copied = 0;
    const std::string copy = TextOf(CopyListedTree(src, tree, dst, copied, &plan));
    support::SayInChild(copy + " owners not set: " + std::to_string(plan.Gaps.Owners));
  });
  EXPECT_EQ(r, (Result{" owners not set: 1", "", 0}));
  struct stat st {};
  ASSERT_EQ(::lstat((dst + "/theirs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(ReadAll(dst + "/theirs.txt"), "theirs");
}

// Where the system refuses a new thread, the copy goes on on the calling
// thread. A user allowed no more processes than it has cannot start one;
// the limit binds every user but root, so root's child becomes nobody.
TEST_F(CopyTest, CopyDirectoryGoesOnAloneWhereNoThreadCanBeStarted) {
  const std::string src = tmp / "src";
  const std::string dst = tmp / "dst";
  for (int i = 0; i < 8; ++i) WriteFile(src + "/f" + std::to_string(i), std::string(4096, static_cast<char>('a' + i)));
  ::chmod(tmp.Path().c_str(), 0777);
  const Result r = RunInChild([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
    std::vector<std::thread> started = StartWorkers(2, [] {});
    support::SayInChild("threads started: " + std::to_string(started.size()) + "\n");
    for (auto& thread : started) thread.join();
    support::SayInChild("copy: " + TextOf(CopyDirectory(src, dst)) + "\n");
  });
  EXPECT_EQ(r, (Result{"threads started: 0\ncopy: \n", "", 0}));
  for (int i = 0; i < 8; ++i) {
    const std::string name = "/f" + std::to_string(i);
    EXPECT_EQ(ReadAll(dst + name), ReadAll(src + name)) << name;
  }
}

TEST_F(CopyTest, CopyDirectoryTellsItsHookTheBytesCopiedOfAll) {
  const std::string src = tmp / "src";
  std::filesystem::create_directories(src + "/sub");
  WriteFile(src + "/a", std::string(3000, 'a'));
  WriteFile(src + "/sub/b", std::string(5000, 'b'));
  WriteFile(src + "/sub/c", "");
  std::mutex mutex;
  std::vector<int64_t> done;
  int64_t total = 0;
  ASSERT_EQ(TextOf(CopyDirectory(src, tmp / "dst",
                                 [&](int64_t d, int64_t t) {
                                   std::lock_guard lock(mutex);
                                   done.push_back(d);
                                   total = t;
                                 })),
            "");
  // One call a piece of a file, from whichever thread copied it; an empty
  // file has none.
  ASSERT_EQ(done.size(), 2u);
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done.back(), 8000);
  EXPECT_EQ(total, 8000);
}

// A large file counts within itself: its bytes are told as they move, not
// once it is copied.
TEST_F(CopyTest, CopyDirectoryTellsItsHookTheBytesOfALargeFileAsTheyMove) {
  const std::string src = tmp / "src";
  std::filesystem::create_directories(src);
  constexpr int64_t size = (int64_t{130} << 20) + 5;
  // Sparse: nothing is written to make it.
  std::filesystem::resize_file((WriteFile(src + "/big", ""), src + "/big"), size);
  std::vector<int64_t> done;
  ASSERT_EQ(TextOf(CopyDirectory(src, tmp / "dst",
                                 [&](int64_t d, int64_t t) {
                                   EXPECT_EQ(t, size);
                                   done.push_back(d);
                                 })),
            "");
  ASSERT_GT(done.size(), 1u);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_LT(done.front(), size);
  EXPECT_EQ(done.back(), size);
}

TEST_F(CopyTest, CopyDirectoryRefusesAnExistingDestination) {
  WriteFile(tmp / "src/a.txt", "A");
  std::filesystem::create_directory(tmp / "folder");
  WriteFile(tmp / "file", "keep");
  for (const char* name : {"folder", "file"}) {
    EXPECT_EQ(TextOf(CopyDirectory(tmp / "src", tmp / name)), "destination already exists") << name;
  }
  // The refusal must come before anything is written into the folder.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "folder"));
  EXPECT_EQ(ReadAll(tmp / "file"), "keep");
}

TEST_F(CopyTest, CopyDirectoryNeedsAFolderAsSource) {
  WriteFile(tmp / "file", "x");
  EXPECT_EQ(TextOf(CopyDirectory(tmp / "file", tmp / "dst")), "source is not a directory");
  EXPECT_EQ(TextOf(CopyDirectory(tmp / "missing", tmp / "dst")),
            "stat " + tmp / "missing" + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(tmp / "dst"));
}

// Files are copied on several threads, so a later file may fail first; the
// failure reported is still the first in name order, and what comes before
// it is copied.
TEST_F(CopyTest, CopyDirectoryReportsTheFirstFailureInNameOrder) {
  WriteFile(tmp / "src/a.txt", "A");
  // Counting from 100 gives all the names the same length, so name order and number order agree
  // and b100 is the first to fail.
  for (int i = 0; i < 20; ++i) WriteFile(tmp / ("src/b" + std::to_string(100 + i) + ".big"), std::string(8192, 'b'));
  WriteFile(tmp / "src/c.txt", "C");
  const std::string src = tmp / "src";
  const std::string dst = tmp / "dst";
  Result r = RunInChild([&] {
    std::string text;
    // The single byte of a.txt fits under the limit, while each of the 8192-byte files exceeds it.
    // Several may fail at once on different threads.
    support::WithFileSizeLimit(1000, [&] { text = TextOf(CopyDirectory(src, dst)); });
    std::fputs(text.c_str(), stdout);
  });
  // Only one failure is returned, although all twenty big files are over the limit.
  EXPECT_EQ(r, (Result{"copy " + src + "/b100.big: File too large", "", 0}));
  EXPECT_EQ(ReadAll(tmp / "dst/a.txt"), "A");
}

// A FIFO would hold the copy until some writer came; a socket cannot be
// opened; a device is no file of the tree. None is opened: each is left out
// and named in the verbose log, and the copy goes on.
TEST_F(CopyTest, CopyDirectorySkipsSpecialFilesWithAVerboseLine) {
  const std::string src = tmp / "src";
  WriteFile(src + "/a.txt", "A");
  WriteFile(src + "/sub/z.txt", "Z");
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((src + "/sub/fifo").c_str(), 0600), 0);
  MakeSocket(src + "/sock");
  // Making a device node needs privilege, so this line fails for an ordinary user.
  ASSERT_EQ(::mknod((src + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  const std::string dst = tmp / "dst";
  for (bool verbose : {false, true}) {
    // The copy refuses an existing destination, so the first round's result has to go before the
    // second.
    std::filesystem::remove_all(dst);
    Result r = RunInChild([&] {
      if (verbose) console::EnableVerboseMode();
      std::fputs(TextOf(CopyDirectory(src, dst)).c_str(), stdout);
    });
    // The lines are expected in name order, with those of a subfolder at its place: sub comes
    // after sock.
    const std::string logged = "Skipping special file " + src + "/null.\nSkipping special file " + src +
                               "/pipe.\nSkipping special file " + src + "/sock.\nSkipping special file " + src +
                               "/sub/fifo.\n";
    EXPECT_EQ(r, (Result{"", verbose ? logged : "", 0})) << verbose;
    EXPECT_EQ(support::TreeOf(dst), (std::vector<std::string>{"a.txt", "sub", "sub/z.txt"}));
  }
}

// A planned link is made only to a regular file of the entry's size,
// permission bits, owner, group and time; anything else is copied after
// all, and every copied file's digest is taken from the bytes written.
TEST_F(CopyTest, APlannedLinkIsMadeOnlyToTheFileExpectedAndCopiedFilesAreDigested) {
  const std::string src = tmp / "src";
  const std::string earlier = tmp / "earlier";
  struct Case {
    std::string Name;
    std::string Earlier;  // what the link would be made to; empty: nothing there
    mode_t EarlierMode;
    bool Linked;
    uid_t EarlierOwner = 0;
    bool EarlierTime = true;  // the source's modification time
  };
  const Case cases[] = {
      {"same.jar", "content", 0644, true},
      {"resized.jar", "content, longer", 0644, false},
      {"chmodded.jar", "content", 0600, false},
      {"chowned.jar", "content", 0644, false, 65534},
      {"touched.jar", "content", 0644, false, 0, false},
      {"missing.jar", "", 0644, false},
  };
  for (const Case& c : cases) {
    WriteFile(src + "/" + c.Name, "content", 0644);
    if (c.Earlier.empty()) continue;
    const std::string path = earlier + "/" + c.Name;
    WriteFile(path, c.Earlier, c.EarlierMode);
    ASSERT_EQ(::chown(path.c_str(), c.EarlierOwner, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat((src + "/" + c.Name).c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - (c.EarlierTime ? 0 : 1), st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  TreeListing tree;
  ASSERT_EQ(TextOf(ListTree(src, tree)), "");
  TreeCopyPlan plan;
  plan.Digest = true;
  for (const auto& entry : tree.Entries) plan.LinkFrom.push_back(earlier + entry.Relative);
  int64_t copied = 0;
  ASSERT_EQ(TextOf(CopyListedTree(src, tree, tmp / "dst", copied, &plan)), "");
  EXPECT_EQ(copied, 6 * 7);
  const std::string contentDigest = "ed7002b439e9ac845f22357d822bac1444730fbdb6016d3ec9432297b9ec9f73";
  for (size_t i = 0; i < tree.Entries.size(); ++i) {
    const std::string name = tree.Entries[i].Relative.substr(1);
    const Case& c = *std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return k.Name == name; });
    struct stat copy {};
    ASSERT_EQ(::lstat((tmp / "dst/" + name).c_str(), &copy), 0);
    EXPECT_EQ(bool(plan.Linked[i]), c.Linked) << name;
    EXPECT_EQ(copy.st_nlink, c.Linked ? 2u : 1u) << name;
    EXPECT_EQ(plan.Digests[i], c.Linked ? "" : contentDigest) << name;
    EXPECT_EQ(ReadAll(tmp / "dst/" + name), "content") << name;
  }
  // What the link was not made to is as it was.
  EXPECT_EQ(ReadAll(earlier + "/resized.jar"), "content, longer");
}

TEST_F(CopyTest, ADigestedCopyOfFilesOfEverySizeAroundItsBufferIsWholeAndItsDigestIsTheSources) {
  // The buffer is sized to each file, up to a MiB: files just under, at and
  // past both of its bounds, and one of several MiB.
  const std::string src = tmp / "src";
  const size_t mib = size_t{1} << 20;
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, mib - 1, mib, mib + 1, 3 * mib + 7};
  for (size_t size : sizes) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) % 251);
    WriteFile(src + "/" + std::to_string(size), content, 0644);
  }
  TreeListing tree;
  ASSERT_EQ(TextOf(ListTree(src, tree)), "");
  TreeCopyPlan plan;
  plan.Digest = true;
  int64_t copied = 0;
  ASSERT_EQ(TextOf(CopyListedTree(src, tree, tmp / "dst", copied, &plan)), "");
  int64_t total = 0;
  for (size_t size : sizes) total += static_cast<int64_t>(size);
  EXPECT_EQ(copied, total);
  for (size_t i = 0; i < tree.Entries.size(); ++i) {
    if (tree.Entries[i].Type != DT_REG) continue;
    const std::string name = tree.Entries[i].Relative;
    EXPECT_EQ(ReadAll(tmp / ("dst" + name)), ReadAll(src + name)) << name;
    std::string expected;
    ASSERT_EQ(TextOf(CalculateDigest(src + name, DigestAlgorithm::SHA256, expected)), "");
    EXPECT_EQ(plan.Digests[i], expected) << name;
  }
}

TEST_F(CopyTest, ListTreeSizesTheTreeAndTheCopyCountsWhatItWrote) {
  const std::string src = tmp / "src";
  WriteFile(src + "/a.txt", std::string(10, 'a'));
  WriteFile(src + "/sub/b.txt", std::string(200, 'b'));
  std::filesystem::create_directory(src + "/sub/empty");
  const std::string target = src + "/a.txt";
  std::filesystem::create_symlink(target, src + "/sub/link");
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);

  TreeListing tree;
  ASSERT_EQ(TextOf(ListTree(src, tree)), "");
  std::vector<std::pair<std::string, int>> entries;
  for (const auto& e : tree.Entries) entries.emplace_back(e.Relative, e.Type);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"/a.txt", DT_REG},
                                                               {"/fifo", DT_FIFO},
                                                               {"/sub", DT_DIR},
                                                               {"/sub/b.txt", DT_REG},
                                                               {"/sub/empty", DT_DIR},
                                                               {"/sub/link", DT_LNK}}));
  EXPECT_EQ(tree.Size, static_cast<int64_t>(210 + target.size()));
  EXPECT_EQ(tree.CopiedSize, static_cast<int64_t>(210 + target.size()));
  EXPECT_EQ(tree.Entries.back().Target, target);

  // A file that grew after the listing is copied whole: the count shows it.
  WriteFile(src + "/sub/b.txt", std::string(300, 'b'));
  int64_t copied = -1;
  ASSERT_EQ(TextOf(CopyListedTree(src, tree, tmp / "dst", copied)), "");
  EXPECT_EQ(copied, static_cast<int64_t>(310 + target.size()));
  EXPECT_EQ(support::NamesIn(tmp / "dst"), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(support::NamesIn(tmp / "dst/sub"), (std::vector<std::string>{"b.txt", "empty", "link"}));
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "dst/sub/link").string(), target);
  EXPECT_EQ(TextOf(CopyListedTree(src, tree, tmp / "dst", copied)), "destination already exists");

  struct Case {
    std::string Path;
    std::string Err;
  };
  const Case failures[] = {{tmp / "missing", "lstat " + tmp / "missing" + ": No such file or directory"},
                           {src + "/a.txt/x", "lstat " + src + "/a.txt/x: Not a directory"}};
  for (const auto& c : failures) EXPECT_EQ(TextOf(ListTree(c.Path, tree)), c.Err) << c.Path;
  ASSERT_EQ(TextOf(ListTree(src + "/a.txt", tree)), "");
  EXPECT_TRUE(tree.Entries.empty());
  EXPECT_EQ(tree.Size, 10);
}

}  // namespace
}  // namespace fs
