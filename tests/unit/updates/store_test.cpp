/*
 * Runs the download of update archives against a local service process and a temporary store, and
 * compares output, exit status, requests and stored files. A test prepares the service with
 * serve() and the disk with store(), describes the wanted updates with listing(), and calls run(),
 * which works in a child because failures end the process. The digests in the listing come from
 * contentOf(), so an archive verifies just when its bytes are the ones made for its number.
 * Recorded requests add up over the runs of a test, so tests that loop take a count before each
 * run or clear the store between cases.
 */
#include "updates/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/bytes.h"
#include "console/log.h"
#include "console/progress.h"
#include "fs/digest.h"
#include "fs/files.h"
#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using support::KeywordLine;
using support::NamesIn;
using support::ReadAll;
using support::Result;
using support::RunInChild;
using support::WriteFile;
using updates::UpdateInfo;
using updates::UpdateResponse;

// The platform as it appears in the folder's path. Archive names carry it in capitals, so
// archiveName() spells it out instead of using this constant.
const std::string Platform = "basalt";
const std::string Version = "4.4.0";

std::string archiveName(const std::string& number) { return "KAVO-BASALT-UPDATE-" + Version + "-" + number + ".zip"; }

// Text only: the test controls travel as JSON. Long enough to take more than
// one piece of a transfer.
std::string contentOf(const std::string& number) {
  std::string content;
  // For a four-character number this makes 8690 bytes: ten lines of 20, ninety of 21 and three
  // hundred of 22. Archives of such numbers therefore have equal sizes and differ in their bytes
  // alone.
  for (int line = 0; line < 400; ++line) content += "archive " + number + " line " + std::to_string(line) + "\n";
  return content;
}

// Gives the digest in the hexadecimal form that the listing carries, from the complete content in
// one update.
std::string md5Of(const std::string& content) {
  fs::Digest digest(fs::DigestAlgorithm::MD5);
  digest.Update(content);
  return digest.Hex();
}

// The counter as written when the output is not a terminal: a full line for each count, with no
// byte figures. counter(2, 3) gives "Downloading updates... [2/3]".
std::string counter(int i, int n) {
  return "Downloading updates... [" + std::to_string(i) + "/" + std::to_string(n) + "]\n";
}
// Closes a batch of downloads that succeeded. Runs that fail end without it, and so does a run
// that finds nothing to download.
const std::string DownloadsDone = "Downloading updates...\n";
// Expected just where the store already held archives for this platform and version; a first run
// goes straight to the counters.
const std::string Verifying = "Verifying downloaded updates...\n";

// Both counts are taken before the digests are checked. A changed archive still counts as stored
// here and is reported afterwards by replacing().
std::string alreadyDownloaded(int stored, int more) {
  return std::to_string(stored) + " update(s) already downloaded, " + std::to_string(more) + " more to download\n";
}

// The count is of stored archives whose digest did not match. They are added to the number to
// download, so one absent and one changed archive give a counter that runs to 2.
std::string replacing(int count) {
  return "[WARNING] Local modifications are not allowed. Replacing " + std::to_string(count) +
         " update(s) containing local modifications.\n";
}

// Each test gets its own service process and its own temporary home, so neither requests nor
// stored archives carry over from one test to another. The store's root does not exist until a
// test or the code under test creates it.
class Store : public testing::Test {
 protected:
  std::string root() const { return home.Path() + "/updates"; }
  std::string folder() const { return root() + "/" + Platform + "/" + Version; }
  std::string stored(const std::string& number) const { return folder() + "/" + archiveName(number); }
  // The path the service sees and records, without host or query, so the same text works for
  // setting an answer and for checking a request.
  static std::string servedPath(const std::string& number) { return "/distributions/updates/" + archiveName(number); }

  // The update as the listing gives it; `query` follows the archive's name in
  // its address, and so in its Filename.
  UpdateInfo update(const std::string& number, const std::string& query = "") const {
    UpdateInfo info;
    info.UpdateNo = number;
    // Taken from contentOf() whatever the service is told to send, so serving other bytes is
    // enough to make a digest mismatch.
    info.MD5 = md5Of(contentOf(number));
    info.UpdateType = "fix";
    info.DownloadURL = service.URL() + servedPath(number) + query;
    // The level is the number itself, "0003" giving 3, so ascending numbers are also in level
    // order. std::stoll throws on text that does not start with a number, which is why tests of
    // bad numbers change UpdateNo afterwards.
    info.Timestamp = std::stoll(number);
    info.Filename = archiveName(number) + query;
    info.JWT = "jwt-" + number;
    return info;
  }

  // Fills the list in the order of the arguments and the map by number with the same entries, the
  // two forms in which a response holds its updates.
  UpdateResponse listing(const std::vector<std::string>& numbers, const std::string& query = "") const {
    UpdateResponse response;
    response.PlatformName = Platform;
    response.PlatformVersion = Version;
    for (const std::string& number : numbers) {
      response.UpdatesList.push_back(update(number, query));
      response.UpdatesMap[number] = response.UpdatesList.back();
    }
    return response;
  }

  // A good answer is set through SetFault as well, so ClearFaults drops it too and a test that
  // clears must call serve() again.
  void serve(const std::string& number, const std::string& content) {
    service.SetFault(servedPath(number), {.Status = 200, .Body = content, .ContentType = "application/zip"});
  }
  void serve(const std::string& number) { serve(number, contentOf(number)); }

  // Creates the platform and version folders first. A test that does not call this starts without
  // a store folder, which is a case of its own.
  void store(const std::string& number, const std::string& content) {
    std::filesystem::create_directories(folder());
    WriteFile(stored(number), content);
  }
  void store(const std::string& number) { store(number, contentOf(number)); }

  // Verbose mode is switched on inside the child, so it does not leak into later runs.
  // productStatus decides where the report on stored archives goes: to standard error when true,
  // to the verbose log when false.
  Result run(const UpdateResponse& response, bool productStatus = true, bool verbose = false) {
    return RunInChild([&] {
      if (verbose) console::EnableVerboseMode();
      updates::DownloadMissingUpdates(response, response.PlatformName, response.PlatformVersion, root(), productStatus);
    });
  }

  // The archives asked for, sorted: several go at once, in no fixed order.
  std::vector<std::string> requested() {
    std::vector<std::string> paths;
    // Takes in the requests of earlier runs too. After the sort, old and new ones can no longer be
    // told apart by position unless they share one path.
    for (const auto& request : service.Requests()) paths.push_back(request.Path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Recording must be on, as the tests read both the paths and the client's ports from it.
  support::LocalServiceProcess service{{.RecordRequests = true}};
  support::TempDir home;
};

// The text must be exactly four bytes: digits, with a sign allowed in the first place. "+123"
// passes as a sign and three digits, while "+-12" and " 123" have the right length but the wrong
// bytes. The NUL case passes its length of 4, since the constructor would otherwise stop at the
// NUL, and splits the literal so that the 3 is not read as part of the octal escape.
TEST(IsUpdateNoValid, FourBytesThatReadAsADecimalNumber) {
  struct Case {
    std::string Text;
    bool Valid;
  };
  const Case cases[] = {
      {"0123", true},
      {"+123", true},
      {"-001", true},
      {"9999", true},
      {"123", false},
      {"12345", false},
      {"12a4", false},
      {"", false},
      {" 123", false},
      {"+-12", false},
      {"++12", false},
      {"0x12", false},
      {"1_23", false},
      {"12.3", false},
      {"../1", false},
      {std::string("12\0"
                   "3",
                   4),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(updates::IsUpdateNoValid(c.Text), c.Valid) << c.Text;
}

// The name must start with the prefix for the given version and end in ".zip" in lower case; what
// lies between the last dash and the ending must be a valid number. With "--001" the last dash is
// the sign itself, which leaves "001", one byte too short.
TEST(GetUpdateNoFromFile, ReadsTheNumberAfterTheLastDash) {
  struct Case {
    std::string Name;
    std::string Number;  // empty: the name is refused
  };
  const Case cases[] = {
      {"KAVO-BASALT-UPDATE-4.4.0-0123.zip", "0123"},
      {"KAVO-BASALT-UPDATE-4.4.0-+123.zip", "+123"},
      {"KAVO-BASALT-UPDATE-4.4.0-12.zip", ""},
      {"KAVO-BASALT-UPDATE-4.4.0-12345.zip", ""},
      {"KAVO-BASALT-UPDATE-4.4.1-0123.zip", ""},
      {"KAVO-BASALT-UPDATE-4.4.0-0123.ZIP", ""},
      {"KAVO-BASALT-UPDATE-4.4.0-0123.zip.zip", ""},
      {"KAVO-BASALT-UPDATE-4.4.0.zip", ""},
      {"kavo-basalt-update-4.4.0-0123.zip", ""},
      // The sign of "-001" is taken for the dash before the number.
      {"KAVO-BASALT-UPDATE-4.4.0--001.zip", ""},
      // Only the start of the name has to be the version's.
      {"KAVO-BASALT-UPDATE-4.4.0-1-0123.zip", "0123"},
  };
  for (const Case& c : cases) {
    // A value that no name can yield, so that a refusal which still wrote to the output argument
    // would show.
    std::string number = "unset";
    const console::MaybeError err = updates::GetUpdateNoFromFile(c.Name, "4.4.0", number);
    if (c.Number.empty()) {
      ASSERT_TRUE(err) << c.Name;
      EXPECT_EQ(err->Text, "invalid update file name '" + c.Name + "'");
      EXPECT_EQ(number, "unset") << c.Name;
    } else {
      EXPECT_FALSE(err) << c.Name;
      EXPECT_EQ(number, c.Number) << c.Name;
    }
  }
}

// A store folder that does not exist counts as an empty store, not as an error, and the report on
// stored archives is left out. The run creates the folder itself.
TEST_F(Store, WithoutAStoreFolderEveryUpdateIsDownloadedAndCountedInOrder) {
  for (const char* number : {"0001", "0002", "0003"}) serve(number);
  EXPECT_EQ(run(listing({"0001", "0002", "0003"})),
            (Result{"", counter(1, 3) + counter(2, 3) + counter(3, 3) + DownloadsDone, 0}));
  EXPECT_EQ(requested(), (std::vector<std::string>{servedPath("0001"), servedPath("0002"), servedPath("0003")}));
  EXPECT_EQ(NamesIn(folder()),
            (std::vector<std::string>{archiveName("0001"), archiveName("0002"), archiveName("0003")}));
  for (const char* number : {"0001", "0002", "0003"}) EXPECT_EQ(ReadAll(stored(number)), contentOf(number));
  // Other users may read the folder and the archives, but just the owner may write to them.
  EXPECT_EQ(support::ModeOf(folder()), 0755u);
  EXPECT_EQ(support::ModeOf(stored("0001")), 0644u);
}

TEST_F(Store, TwoOfThreeStoredFetchesOnlyTheThird) {
  store("0001");
  store("0002");
  // A name unlike an archive's is passed over: it is neither counted among the stored ones nor
  // shown in the map. An archive name with a bad number or another version ends the run instead.
  WriteFile(folder() + "/notes.zip", "not an archive");
  serve("0003");
  UpdateResponse response = listing({"0001", "0002", "0003"});
  // The service's digest in capitals still verifies.
  for (char& c : response.UpdatesList[1].MD5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The 2 counts the archives and not notes.zip; the 1 is 0003, which also makes the counter run
  // from 1 to 1.
  const std::string stderrReport = alreadyDownloaded(2, 1) + Verifying;
  const std::string progress = counter(1, 1) + DownloadsDone;
  const std::string map = "map[0001:" + archiveName("0001") + " 0002:" + archiveName("0002") + "]";
  const std::string verboseReading =
      "Getting the list of update available in the local reposority. Platform name: basalt. Kernel version: "
      "4.4.0.\n" +
      std::string("Update File Name :  ") + archiveName("0001") + "\n" + "Update File Name :  " + archiveName("0002") +
      "\n" + "List of updates available in the local repository: " + map + "\n";
  const std::string verboseDownload =
      "Update to download: " + service.URL() + servedPath("0003") + "\n" + "Status Code: 200 OK\n";
  struct Case {
    std::string Name;
    bool ProductStatus;
    bool Verbose;
    std::string Err;
  };
  // One run's output under three settings. With productStatus false and verbose off the report
  // vanishes, but the counters stay, since they do not depend on either setting. With verbose on,
  // the lines on reading the store come before the report and those on the transfer after its
  // counter.
  const Case cases[] = {
      {"report on standard error", true, false, stderrReport + progress},
      {"report in the verbose log, which is off", false, false, progress},
      {"report in the verbose log", false, true,
       verboseReading + stderrReport + counter(1, 1) + verboseDownload + DownloadsDone},
  };
  for (const Case& c : cases) {
    // The case before has downloaded 0003, so it is removed to give each case the same start of
    // two stored out of three.
    std::filesystem::remove(stored("0003"));
    service.ClearFaults();
    serve("0003");
    const size_t before = requested().size();
    EXPECT_EQ(run(response, c.ProductStatus, c.Verbose), (Result{"", c.Err, 0})) << c.Name;
    const std::vector<std::string> paths = requested();
    // Slicing off the end of a sorted list works here because each request in this test is for
    // 0003; with other paths the new ones could land among the old.
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()),
              std::vector<std::string>{servedPath("0003")})
        << c.Name;
    EXPECT_EQ(ReadAll(stored("0003")), contentOf("0003")) << c.Name;
  }
}

// Two archives are stored and one is absent, hence the report of 2 and 1. The digest of 0002 then
// fails because of the added line, so the counter runs to 2: 0003 and the replacement of 0002.
TEST_F(Store, ATamperedArchiveIsFetchedAgainAfterTheMissingOnes) {
  store("0001");
  store("0002", contentOf("0002") + "changed by hand\n");
  serve("0002");
  serve("0003");
  EXPECT_EQ(
      run(listing({"0001", "0002", "0003"})),
      (Result{"", alreadyDownloaded(2, 1) + Verifying + replacing(1) + counter(1, 2) + counter(2, 2) + DownloadsDone,
              0}));
  EXPECT_EQ(requested(), (std::vector<std::string>{servedPath("0002"), servedPath("0003")}));
  EXPECT_EQ(ReadAll(stored("0002")), contentOf("0002"));
  EXPECT_EQ(NamesIn(folder()),
            (std::vector<std::string>{archiveName("0001"), archiveName("0002"), archiveName("0003")}));
}

// What a power loss leaves of an archive renamed before it reached the
// disk: its name and its size, with bytes that never arrived. Every run
// verifies what it finds, so none of these is used; each is fetched again.
TEST_F(Store, AnArchiveCutByAPowerLossUnderItsNameAndSizeIsFetchedAgain) {
  // Cut damages the archive at path and must leave it with its old size, so that a comparison of
  // sizes cannot reveal the damage.
  struct Case {
    std::string Name;
    std::function<void(const std::string& path, size_t size)> Cut;
  };
  const Case cases[] = {
      {"its second half never written",
       [](const std::string& path, size_t size) {
         // Shortening to half and extending again keeps the first 4345 of the 8690 bytes; the
         // system fills the extended part with zeros.
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size / 2)), 0);
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
       }},
      {"none of it written",
       [](const std::string& path, size_t size) {
         // Cutting to nothing first makes the whole file read as zeros after it is extended.
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
       }},
      {"one block of another file's bytes",
       [](const std::string& path, size_t size) {
         std::string content = ReadAll(path);
         // Overwrites 512 bytes from offset 2896 with as many others, so the length stays at 8690.
         content.replace(size / 3, 512, std::string(512, 'x'));
         WriteFile(path, content);
       }},
  };
  for (const Case& c : cases) {
    // Starts from an empty store, since the case before left all three archives whole.
    std::filesystem::remove_all(root());
    for (const char* number : {"0001", "0002", "0003"}) store(number);
    const size_t size = contentOf("0002").size();
    c.Cut(stored("0002"), size);
    // Makes sure the damage kept the size; otherwise the run could notice the archive by its
    // length and the case would not show that digests are checked.
    ASSERT_EQ(std::filesystem::file_size(stored("0002")), size) << c.Name;
    serve("0002");
    const size_t before = requested().size();
    // All three names are there, so 3 are reported as stored with none to come. The failed digest
    // of 0002 then adds a single download, which gives [1/1].
    EXPECT_EQ(run(listing({"0001", "0002", "0003"})),
              (Result{"", alreadyDownloaded(3, 0) + Verifying + replacing(1) + counter(1, 1) + DownloadsDone, 0}))
        << c.Name;
    EXPECT_EQ(requested().size(), before + 1) << c.Name;
    EXPECT_EQ(ReadAll(stored("0002")), contentOf("0002")) << c.Name;
  }
}

// On a terminal the line counts the bytes of every transfer against the sum
// of the lengths their answers announced, which grows as answers come; an
// answer without a length leaves only the bytes to show.
TEST_F(Store, OnATerminalTheCounterShowsTheBytesOfTheLengthsAnnounced) {
  const std::vector<std::string> numbers = {"0001", "0002", "0003"};
  // The totals that can be shown: the sum over any of the answers.
  std::set<std::string> sums;
  // The bits choose which answers have arrived: mask 5 is 101 in binary and stands for 0001 and
  // 0003. Masks 1 to 7 cover each non-empty choice, so the order of arrival does not matter. As
  // the archives are equally long, the sums are 8690, 17380 and 26070 bytes.
  for (unsigned mask = 1; mask < 8; ++mask) {
    int64_t sum = 0;
    for (size_t i = 0; i < 3; ++i) {
      if ((mask & (1u << i)) != 0) sum += static_cast<int64_t>(contentOf(numbers[i]).size());
    }
    sums.insert(console::ConvertBytesToReadableFormat(sum));
  }
  const std::string all = console::ConvertBytesToReadableFormat(
      static_cast<int64_t>(contentOf("0001").size() + contentOf("0002").size() + contentOf("0003").size()));
  for (const bool announced : {true, false}) {
    const std::string name = announced ? "every length announced" : "0002 sent without a length";
    std::filesystem::remove_all(root());
    for (const std::string& number : numbers) serve(number);
    if (!announced) {
      // Set after serve() so that it takes the place of the plain answer for 0002.
      service.SetFault(
          servedPath("0002"),
          {.Status = 200, .Body = contentOf("0002"), .ContentType = "application/zip", .NoContentLength = true});
    }
    const UpdateResponse response = listing(numbers);
    // Every state is drawn: the clock moves on a second at each look.
    const Result r = RunInChild([&] {
      // The line is told that it writes to a terminal and gets its own writer and clock. It writes
      // to stdout, which keeps its drawing apart from messages on standard error.
      console::ProgressLine line(
          true, 0, [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
          [t = console::ProgressLine::Clock::time_point{}]() mutable { return t += std::chrono::seconds(1); });
      updates::DownloadUpdates(response.UpdatesList, Platform, Version, root(), line).WaitOrExit();
      // stdio may still hold the last states in its buffer; flushing here means they do not depend
      // on how the child ends.
      std::fflush(stdout);
    });
    ASSERT_EQ(r.Status, 0) << name << r;
    EXPECT_EQ(r.Err, "") << name;
    std::vector<std::string> states;
    // The sequence that precedes each redraw: cursor up one line, back to the first column, erase
    // the line. It works because a state ends with a newline.
    const std::string up = "\x1b[1A\r\x1b[2K";
    // Cuts the output at each redraw. The piece before the first sequence is the first state, and
    // the piece after the last one is what stays on the screen.
    for (size_t from = 0;;) {
      const size_t at = r.Out.find(up, from);
      states.push_back(r.Out.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + up.size();
    }
    ASSERT_GE(states.size(), 2u) << name << r.Out;
    EXPECT_EQ(states.front(), counter(1, 3)) << name;
    // The last state stays, with every byte and, when all were announced,
    // the whole sum.
    EXPECT_EQ(states.back(), "Downloading updates... [3/3] [" + all + (announced ? "/" + all : "") + "]\n") << name;
    bool sawNoTotal = false;
    for (const std::string& state : states) {
      // "] [" stands between the count and the byte figures. Looking for the slash from there on
      // skips the one inside "[1/3]".
      const size_t bytes = state.find("] [");
      if (bytes == std::string::npos) continue;
      const size_t slash = state.find('/', bytes);
      if (slash == std::string::npos) {
        sawNoTotal = true;
        continue;
      }
      // Once a length is missing, no total is shown again.
      EXPECT_FALSE(sawNoTotal) << name << ": " << state;
      // Takes the text between the slash and the closing "]\n": of the size - slash - 1 characters
      // after the slash, the last two are left out.
      const std::string total = state.substr(slash + 1, state.size() - slash - 3);
      EXPECT_TRUE(sums.contains(total)) << name << ": " << state;
    }
    // The total has to disappear in the pass where 0002 has no length and must not disappear in
    // the other.
    EXPECT_EQ(sawNoTotal, !announced) << name;
  }
}

TEST_F(Store, AnArchiveAnotherRunStoredMeanwhileIsUsedWhenItVerifies) {
  // Since this run read the store, another run that shares it has stored
  // 0002 whole; 0003 is still a copy changed by hand.
  store("0002");
  store("0003", "changed by hand\n");
  serve("0001");
  serve("0003");
  const UpdateResponse response = listing({"0001", "0002", "0003"});
  // Calls DownloadUpdates directly and so leaves out the reading of the store, which is why no
  // report comes before the counters. 0002 is counted but not requested, because its stored bytes
  // match the digest; 0003 does not match and is fetched.
  EXPECT_EQ(RunInChild([&] { updates::DownloadUpdates(response.UpdatesList, Platform, Version, root()); }),
            (Result{"", counter(1, 3) + counter(2, 3) + counter(3, 3) + DownloadsDone, 0}));
  EXPECT_EQ(requested(), (std::vector<std::string>{servedPath("0001"), servedPath("0003")}));
  for (const char* number : {"0001", "0002", "0003"}) EXPECT_EQ(ReadAll(stored(number)), contentOf(number));
  EXPECT_EQ(NamesIn(folder()),
            (std::vector<std::string>{archiveName("0001"), archiveName("0002"), archiveName("0003")}));
}

// One name has a number that is too short, the other belongs to another version. The run stops
// while reading the store, so 0002 is not requested although it is absent.
TEST_F(Store, AnArchiveNameWithABadNumberEndsTheRun) {
  for (const std::string name : {"KAVO-BASALT-UPDATE-4.4.0-12.zip", "KAVO-BASALT-UPDATE-4.4.1-0123.zip"}) {
    std::filesystem::remove_all(root());
    store("0001");
    WriteFile(folder() + "/" + name, "x");
    EXPECT_EQ(run(listing({"0001", "0002"})), (Result{"", KeywordLine("invalid update file name '" + name + "'"), 1}))
        << name;
  }
  EXPECT_TRUE(requested().empty());
}

// Unlike a folder that does not exist, a path of the wrong kind is an error. The parent folder is
// made first so that the last element alone is at fault.
TEST_F(Store, AStoreFolderThatIsAFileCannotBeRead) {
  std::filesystem::create_directories(root() + "/" + Platform);
  WriteFile(folder(), "a file");
  EXPECT_EQ(
      run(listing({"0001"})),
      (Result{"", KeywordLine("unable to read file '" + folder() + "' reason: open " + folder() + ": Not a directory"),
              1}));
}

// A 404 gives the plain message, while 401 and 403 add the service's answer as a reason. The
// counter reaches 3 because the failing download is announced before its result is known, and the
// closing line is left out.
TEST_F(Store, ARefusalOfTheThirdKeepsTheFirstTwo) {
  struct Case {
    int Status;
    std::string Reason;
  };
  const Case cases[] = {
      {404, ""},
      {403, " reason: the update service answered 403 Forbidden"},
      {401, " reason: the update service answered 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root());
    serve("0001");
    serve("0002");
    service.SetFault(servedPath("0003"), {.Status = c.Status, .Body = "<html>no</html>", .ContentType = "text/html"});
    EXPECT_EQ(run(listing({"0001", "0002", "0003"})),
              (Result{"",
                      counter(1, 3) + counter(2, 3) + counter(3, 3) +
                          KeywordLine("update is not avaialable in KAVO Update: " + archiveName("0003") + c.Reason),
                      1}))
        << c.Status;
    EXPECT_EQ(NamesIn(folder()), (std::vector<std::string>{archiveName("0001"), archiveName("0002")})) << c.Status;
  }
}

TEST_F(Store, AFreshDownloadThatFailsItsDigestIsNotStored) {
  // The service answers 200 and the first 1000 bytes are right, so it takes the digest to tell
  // that this is not the archive.
  serve("0001", contentOf("0001").substr(0, 1000) + "an error page the request layer passed on");
  EXPECT_EQ(run(listing({"0001"})),
            (Result{"",
                    counter(1, 1) + KeywordLine("the downloaded update '" + archiveName("0001") +
                                                "' does not match the MD5 sum given by KAVO Update; it was not stored"),
                    1}));
  EXPECT_EQ(NamesIn(folder()), std::vector<std::string>{});
}

// The service breaks off after 1000 of the 8690 bytes. Just the start of the message is compared,
// as the rest depends on how the transfer failed.
TEST_F(Store, ATransferCutShortIsNotStored) {
  const std::string content = contentOf("0001");
  service.SetFault(servedPath("0001"),
                   {.Status = 200, .Body = content, .ContentType = "application/zip", .CutBodyAt = 1000});
  const Result r = run(listing({"0001"}));
  EXPECT_TRUE(r.Err.starts_with(counter(1, 1) + "kavo-update: unable to download updates reason: ")) << r.Err;
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(NamesIn(folder()), std::vector<std::string>{});
}

TEST_F(Store, AnInterruptDuringTheSecondRemovesThePartialFileOfEveryTransfer) {
  serve("0001");
  for (const char* number : {"0002", "0003"}) {
    // 0002 and 0003 stop after 1000 bytes and stay open, so their temporary files are still there
    // when the signal comes.
    service.SetFault(servedPath(number),
                     {.Status = 200, .Body = contentOf(number), .ContentType = "application/zip", .StallAfter = 1000});
  }
  const UpdateResponse response = listing({"0001", "0002", "0003"});
  const Result r = RunInChild([&] {
    console::EnableVerboseMode();
    // Presses Ctrl-C once the first archive is stored and the temporaries
    // of the other two are there (their first bytes wait in memory for a
    // whole piece).
    std::thread([&] {
      auto partialOf = [&](const std::string& number) {
        // A temporary file lies in the store folder under a hidden name made from the archive's;
        // its ending varies, so the prefix is matched.
        const std::string prefix = "." + archiveName(number) + ".tmp-";
        for (const std::string& name : fs::ListDir(folder()).Names) {
          if (name.starts_with(prefix)) return true;
        }
        return false;
      };
      // The order of the conditions matters: partialOf() lists the folder, and it is first called
      // when 0001 is stored and the folder therefore exists.
      while (!fs::IsFileExistOrExit(stored("0001")) || !partialOf("0002") || !partialOf("0003")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The counter of the second follows the rename at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(::getpid(), SIGINT);
    }).detach();
    updates::DownloadMissingUpdates(response, Platform, Version, root(), true);
  });
  const std::string reading =
      "Getting the list of update available in the local reposority. Platform name: basalt. Kernel version: "
      "4.4.0.\n"
      "List of updates available in the local repository: map[]\n";
  // The three transfers are announced in list order before the first answer is logged, since they
  // start together. The answers of 0002 and 0003 do not appear, because their transfers do not
  // end.
  std::string started;
  for (const UpdateInfo& update : response.UpdatesList) started += "Update to download: " + update.DownloadURL + "\n";
  // The messages name the final paths of 0002 and 0003, though what gets deleted are their
  // temporary files. 0001 was complete before the signal and is kept.
  EXPECT_EQ(r, (Result{"",
                       reading + counter(1, 3) + started + "Status Code: 200 OK\n" + counter(2, 3) +
                           "Interrupt signal received. Deleting the temp files...\n\n" +
                           "Interrupt signal received while downloaing update: " + stored("0002") +
                           ". Deleting the update file.\n" + "Interrupt signal received while downloaing update: " +
                           stored("0003") + ". Deleting the update file.\n",
                       1}));
  EXPECT_EQ(NamesIn(folder()), std::vector<std::string>{archiveName("0001")});
  EXPECT_EQ(ReadAll(stored("0001")), contentOf("0001"));
}

TEST_F(Store, AtMostFourGoAtOnceAndNothingAfterAFailureIsStored) {
  // The first archives never send a byte. Those after them are asked for
  // as long as fewer than four run and they lie within sixteen of the
  // first; they end well, but are not stored.
  struct Case {
    std::string Name;
    size_t Stalled;  // the first this many
    size_t Count;
    size_t Asked;
  };
  // With four stalled, the limit on running transfers is reached and 0005 is not asked for. With
  // one stalled, three places stay free and the others move on until 0016, so 0017 and 0018 are
  // not asked for.
  const Case cases[] = {
      {"four stall: the fifth waits", 4, 5, 4},
      {"one stalls: the others go past it, up to the sixteenth", 1, 18, 16},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root());
    service.ClearFaults();
    const size_t before = service.Requests().size();
    std::vector<std::string> numbers;
    // Four digits with leading zeros make text order equal to list order, so the sorted requests
    // can be compared with the numbers as they were made.
    for (size_t i = 1; i <= c.Count; ++i) numbers.push_back(fmt::format("{:04d}", i));
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (i < c.Stalled) {
        service.SetFault(
            servedPath(numbers[i]),
            {.Status = 200, .Body = contentOf(numbers[i]), .ContentType = "application/zip", .StallAfter = 0});
      } else {
        serve(numbers[i]);
      }
    }
    // The stall limit is set in the child's environment, where it shortens the wait to one second
    // without touching this process.
    const Result r = RunInChild([&] {
      ::setenv("UPDATE_STALL_SECONDS", "1", 1);
      updates::DownloadMissingUpdates(listing(numbers), Platform, Version, root(), true);
    });
    // A log gets the count once it has grown by a tenth.
    EXPECT_EQ(r, (Result{"",
                         (c.Count < 10 ? counter(1, static_cast<int>(c.Count)) : "") +
                             KeywordLine("unable to download updates reason: the transfer from '127.0.0.1' "
                                         "stalled: no data for 1 seconds."),
                         1}))
        << c.Name;
    std::vector<std::string> asked;
    for (size_t i = 0; i < c.Asked; ++i) asked.push_back(servedPath(numbers[i]));
    std::vector<std::string> seen;
    const auto all = service.Requests();
    for (size_t i = before; i < all.size(); ++i) seen.push_back(all[i].Path);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, asked) << c.Name;
    // In the second case 0002 to 0016 arrive whole, yet none is stored: archives are stored in
    // list order, and the first one failed.
    EXPECT_EQ(NamesIn(folder()), std::vector<std::string>{}) << c.Name;
  }
}

// 0003 fails at once, 0002 300 milliseconds later. The message must still be that of 0002, so the
// outcome does not depend on timing. 0004 is served well but comes after the failure and is not
// stored.
TEST_F(Store, TheFailureReportedIsTheFirstInListOrderWhicheverEndsFirst) {
  struct Case {
    std::string Name;
    updatesvc::Fault Second;  // slow to fail
    updatesvc::Fault Third;   // fails at once
    std::string Message;
  };
  const Case cases[] = {
      {"refusal before a busy service",
       {.Status = 404, .Body = "<html>no</html>", .ContentType = "text/html", .DelayMs = 300},
       {.Status = 429, .Body = "<html>busy</html>", .ContentType = "text/html"},
       "update is not avaialable in KAVO Update: " + archiveName("0002")},
      {"digest mismatch before a cut transfer",
       {.Status = 200, .Body = "not the archive", .ContentType = "application/zip", .DelayMs = 300},
       {.Status = 200, .Body = contentOf("0003"), .ContentType = "application/zip", .CutBodyAt = 100},
       "the downloaded update '" + archiveName("0002") +
           "' does not match the MD5 sum given by KAVO Update; it was not stored"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root());
    service.ClearFaults();
    serve("0001");
    service.SetFault(servedPath("0002"), c.Second);
    service.SetFault(servedPath("0003"), c.Third);
    serve("0004");
    // The counter stops at 2 because the failure of 0002 ends the run there, although 0003 had
    // already failed by then.
    EXPECT_EQ(run(listing({"0001", "0002", "0003", "0004"})),
              (Result{"", counter(1, 4) + counter(2, 4) + KeywordLine(c.Message), 1}))
        << c.Name;
    EXPECT_EQ(NamesIn(folder()), std::vector<std::string>{archiveName("0001")}) << c.Name;
  }
}

TEST_F(Store, ConnectionsOutlastOneBatchOfDownloads) {
  for (const char* number : {"0001", "0002", "0003", "0004"}) serve(number);
  // As a run fetches the updates up to its level, then the new ones.
  EXPECT_EQ(RunInChild([&] {
              updates::DownloadUpdates(listing({"0001", "0002"}).UpdatesList, Platform, Version, root());
              updates::DownloadUpdates(listing({"0003", "0004"}).UpdatesList, Platform, Version, root());
            }).Status,
            0);
  std::set<int> first;
  std::set<int> all;
  for (const auto& request : service.Requests()) {
    // The client's port identifies a connection. The ports of the first batch are collected apart;
    // if the set of all ports is no larger, the second batch opened no connection of its own.
    if (request.Path == servedPath("0001") || request.Path == servedPath("0002")) first.insert(request.RemotePort);
    all.insert(request.RemotePort);
  }
  EXPECT_EQ(all, first);
}

TEST_F(Store, ConnectionsAreReusedFromOneArchiveToTheNext) {
  std::vector<std::string> numbers;
  for (int i = 1; i <= 12; ++i) numbers.push_back(fmt::format("{:04}", i));
  for (const std::string& number : numbers) serve(number);
  EXPECT_EQ(run(listing(numbers)).Status, 0);
  std::set<int> ports;
  for (const auto& request : service.Requests()) ports.insert(request.RemotePort);
  EXPECT_EQ(service.Requests().size(), numbers.size());
  // Four at once, each connection carrying several archives.
  EXPECT_LE(ports.size(), 8u);
  for (const std::string& number : numbers) EXPECT_EQ(ReadAll(stored(number)), contentOf(number)) << number;
}

TEST_F(Store, AnAddressWithAQueryStoresTheArchiveUnderItsOwnName) {
  serve("0001");
  // The query becomes part of the Filename as well, so the stored path must not be taken from that
  // field as it stands.
  const UpdateResponse response = listing({"0001"}, "?signature=abc&expires=1");
  EXPECT_EQ(run(response), (Result{"", counter(1, 1) + DownloadsDone, 0}));
  EXPECT_EQ(updates::StoredUpdatePath(root(), Platform, Version, response.UpdatesList[0]), stored("0001"));
  EXPECT_EQ(ReadAll(stored("0001")), contentOf("0001"));
  // The next run finds and verifies it there.
  EXPECT_EQ(run(response), (Result{"", alreadyDownloaded(1, 0) + Verifying, 0}));
  EXPECT_EQ(requested(), std::vector<std::string>{servedPath("0001")});
}

TEST_F(Store, NamesFromTheServiceThatAreNotOneFileNameAreRefused) {
  struct Case {
    std::string Name;
    std::string Platform;
    std::string Version;
    std::string Number;
    std::string Message;
  };
  // The length is given because the constructor would otherwise end the text at the NUL and leave
  // "bas".
  const std::string withNul("bas\0alt", 7);
  // Each case spoils one name that would become part of a path. In the messages a NUL or control
  // character appears as "?", so it does not reach the terminal. The literal with the escape is
  // split because "\x1b1" would be read as one longer escape.
  const Case cases[] = {
      {"parent platform", "..", "4.4.0", "0001", "the platform name '..' given by KAVO Update cannot name a file"},
      {"absolute platform", "/etc", "4.4.0", "0001",
       "the platform name '/etc' given by KAVO Update cannot name a file"},
      {"platform with a NUL", withNul, "4.4.0", "0001",
       "the platform name 'bas?alt' given by KAVO Update cannot name a file"},
      {"empty version", "basalt", "", "0001", "the platform version '' given by KAVO Update cannot name a file"},
      {"version climbing out", "basalt", "../../x", "0001",
       "the platform version '../../x' given by KAVO Update cannot name a file"},
      {"version with a slash", "basalt", "4.4/0", "0001",
       "the platform version '4.4/0' given by KAVO Update cannot name a file"},
      {"number climbing out", "basalt", "4.4.0", "../1",
       "the update number '../1' given by KAVO Update cannot name a file"},
      {"number with a control character", "basalt", "4.4.0",
       "00\x1b"
       "1",
       "the update number '00?1' given by KAVO Update cannot name a file"},
  };
  for (const Case& c : cases) {
    UpdateResponse response = listing({"0001"});
    response.PlatformName = c.Platform;
    response.PlatformVersion = c.Version;
    response.UpdatesList[0].UpdateNo = c.Number;
    EXPECT_EQ(run(response), (Result{"", KeywordLine(c.Message), 1})) << c.Name;
    // The root must not exist after the refusal: the names are checked before a folder is created
    // or a request is sent.
    EXPECT_FALSE(std::filesystem::exists(root())) << c.Name;
  }
  EXPECT_TRUE(requested().empty());
}

}  // namespace
