// The local update service as administrators start it: one command, a free
// port printed, one log line per request, and a control file for tests.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "catalog.h"
#include "data.h"
#include "e2e/expected.h"
#include "support/product.h"
#include "support/pty.h"
#include "support/run.h"
#include "support/service.h"

namespace {

using support::Result;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Not;

// The program started with its arguments; stopped when the object goes.
class ServiceProgram {
 public:
  // Sends the program's standard output into a pipe and its standard error into the log file, then
  // waits for the first line of output. Once the constructor returns, that line is known, and with
  // it the port. If the program cannot be started, the pipe closes with nothing in it and
  // FirstLine stays empty.
  ServiceProgram(const std::vector<std::string>& args, const std::string& logPath) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child leaves through _exit when execv fails, because a plain exit would run the test
    // program's own exit handlers a second time.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // Truncated at each start, which the data file test relies on: it uses one log path for all
      // its rounds and compares the whole text.
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      // execv takes pointers to non-const characters but does not change them, so the casts are
      // sound. The list must end in a null pointer.
      std::vector<char*> argv{const_cast<char*>(UPDATE_SERVICE_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(UPDATE_SERVICE_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Read one byte at a time until the line ends or the program closes its output. The end can
    // only be seen because the parent closed its own writing end first.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
    ::close(out[0]);
  }
  // Waiting after the signal means the program is gone before the next one starts. It is also gone
  // before the test's temporary folder, declared earlier, is removed.
  ~ServiceProgram() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& FirstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  std::string firstLine_;
};

// The service writes a request's line once the answer has gone out, so the
// line can come a moment after the client has the answer, and the next
// request's line can come before it: the lines are given sorted.
std::vector<std::string> logOnceItHolds(const std::string& path, long lines) {
  // When the time is up, the lines present so far are returned, so the caller's comparison shows
  // what is missing instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text = support::ReadAll(path);
  // Counts line ends and not lines, so a last line still being written does not count as there.
  while (std::count(text.begin(), text.end(), '\n') < lines && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = support::ReadAll(path);
  }
  std::vector<std::string> sorted;
  // Cuts at each line end and keeps a last line that has none. "b\na\n" gives "b" and "a", with no
  // empty entry after them, and is returned as "a", "b".
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    sorted.push_back(text.substr(start, end - start));
  }
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

TEST(ServiceProgram, StartsWithOneCommandAndAnswersAsTheControlFileSays) {
  support::TempDir dir;
  updatesvc::ServiceData data;
  data.Folder = dir.Path();
  const std::string key = "ZGMbncidDS4zEHCkK0LzjY==";
  // The data holds only hashes of the key and the password. The product must therefore be given
  // this same plain key further down, or its login is refused.
  data.ClientKeyHash = updatesvc::HashSecret(key, 1000);
  data.Users.push_back({"user@example.com", updatesvc::HashSecret("pw", 1000)});
  data.CompatibleToolVersions = {"1.0.0"};
  ASSERT_FALSE(updatesvc::WriteData(data));
  // Only a path so far. The file is written while the program is already running, and must take
  // effect without a restart.
  const std::string control = dir / "control.json";

  // Port 0 lets the system choose a free port, which the test then learns from the first line. The
  // data has to be written before this point, as the program starts from it.
  ServiceProgram program({"--data", dir.Path(), "--port", "0", "--control", control}, dir / "service.log");
  const std::string prefix = "update-service: listening on ";
  // rfind with position 0 only tests whether the line starts this way. It has to hold before the
  // next line, since substr throws when the text is shorter than the prefix.
  ASSERT_EQ(program.FirstLine().rfind(prefix + "http://127.0.0.1:", 0), 0u) << program.FirstLine();
  const std::string url = program.FirstLine().substr(prefix.size());

  support::LocalService unused;  // only for writing the product's config.yaml
  support::TestProduct product;
  unused.PointAt(product, "", "", "", url);
  std::string yaml = support::ReadAll(product.ConfigPath());
  // PointAt used the address of the started program but the client key of the unused service, so
  // the key is swapped for the one whose hash the program holds.
  yaml.replace(yaml.find(unused.ClientKey()), unused.ClientKey().size(), key);
  support::WriteFile(product.ConfigPath(), yaml, 0600);

  EXPECT_EQ(product.Run({"-u", "user@example.com", "-p", "pw"}),
            (Result{"", e2e::Banner + e2e::LoggedIn + e2e::UnknownProduct, 1}));

  // The stored login is renewed next, and the control file makes that fail.
  support::WriteFile(control, R"({"/token": {"status": 503, "body": "busy", "content-type": "text/plain"}})");
  EXPECT_EQ(product.Run({}), (Result{"", e2e::Banner + e2e::ConnectionProblem, 1}));
  // The first run makes three requests and the second only the failed token request, four in all.
  // Sorting puts the GET lines before the POST lines whatever order they were made in.
  EXPECT_EQ(logOnceItHolds(dir / "service.log", 4),
            (std::vector<std::string>{"127.0.0.1 GET /products/3.0.0/list/store-server/5.1.0 404",
                                      "127.0.0.1 GET /tevadmin/3.0.0/version/zu-rerev/1.0.0 200",
                                      "127.0.0.1 POST /token 200", "127.0.0.1 POST /token 503"}));
}

// A data folder the program can start on.
void writeData(const std::string& folder) {
  updatesvc::ServiceData data;
  data.Folder = folder;
  data.ClientKeyHash = updatesvc::HashSecret("ZGMbncidDS4zEHCkK0LzjY==", 1000);
  data.Users.push_back({"user@example.com", updatesvc::HashSecret("pw", 1000)});
  ASSERT_FALSE(updatesvc::WriteData(data));
}

TEST(ServiceProgram, MakesADemoCatalogEntryAndExits) {
  support::TempDir dir;
  writeData(dir.Path());
  const std::string zip = dir / "products/store-server-5.1.0.zip";
  EXPECT_EQ(support::RunProgram(UPDATE_SERVICE_BINARY,
                                {"--data", dir.Path(), "--make-demo-catalog", "store-server-5.1.0", "--seed", "7",
                                 "--kernel-version", "4.9.1"},
                                {}),
            (Result{"update-service: store-server-5.1.0 is in the catalog, its distribution " + zip + "\n", "", 0}));
  // Read back from the folder, so these checks cover what the program stored and not just what it
  // printed.
  updatesvc::ServiceData data;
  ASSERT_FALSE(updatesvc::LoadData(dir.Path(), data));
  // Must hold before the first product is looked at, as indexing an empty list is undefined.
  ASSERT_EQ(data.Products.size(), 1u);
  // The name has a hyphen of its own, so the pattern must be split before the version and not at
  // the first hyphen.
  EXPECT_EQ(data.Products[0].Name, "store-server");
  EXPECT_EQ(data.Products[0].Version, "5.1.0");
  EXPECT_EQ(data.Products[0].KernelVersion, "4.9.1");
  EXPECT_TRUE(data.Products[0].Supported);
  // Stored relative to the data folder, although the program's message shows the full path.
  EXPECT_EQ(data.Products[0].Distribution, "products/store-server-5.1.0.zip");
  // The same pattern and seed must give the same bytes, so a second archive made here can be
  // compared with the one the program made.
  ASSERT_FALSE(updatesvc::MakeDemoDistribution(dir / "expected.zip", "store-server-5.1.0", 7));
  EXPECT_EQ(support::ReadAll(zip), support::ReadAll(dir / "expected.zip"));

  EXPECT_EQ(support::RunProgram(UPDATE_SERVICE_BINARY, {"--data", dir.Path(), "--make-demo-catalog", "store"}, {}),
            (Result{"", "update-service: a product pattern is <name>-<version>, such as store-server-5.1.0\n", 1}));
}

// A data folder whose name holds control characters is shown with them
// escaped when the service cannot start from it.
TEST(ServiceProgram, AFailureToStartShowsTheDataFolderEscaped) {
  support::TempDir dir;
  // The folder is never created, so the start fails on its missing service.yaml and the error has
  // to show the path. The doubled backslash in the expected text stands for a printed \x1b in
  // place of the raw character.
  const std::string folder = dir / "bad\x1b[31mdir";
  const std::string shown = dir / "bad\\x1b[31mdir/service.yaml";
  EXPECT_EQ(support::RunProgram(UPDATE_SERVICE_BINARY, {"--data", folder, "--port", "0"}, {}),
            (Result{"", "update-service: " + shown + ": bad file: " + shown + "\n", 1}));
}

TEST(ServiceProgram, WarnsAndGoesOnWhenOthersMayReadOrWriteTheDataFile) {
  support::TempDir dir;
  writeData(dir.Path());
  const std::string warning = "update-service: warning: " + dir.Path() +
                              "/service.yaml can be read or written by group or others (mode {}); keep it 0600\n";
  // Only the read and write bits of group and others count. 0611 gives them execute alone and
  // passes, while 0602 lets others write and is reported. The mode is shown in four octal digits
  // with the special bits included, so 04644 appears as 4644.
  const std::pair<unsigned, std::string> cases[] = {
      {0600, ""},     {0400, ""},     {0700, ""},     {0611, ""},     {0640, "0640"},
      {0604, "0604"}, {0620, "0620"}, {0602, "0602"}, {0666, "0666"}, {04644, "4644"},
  };
  for (const auto& [mode, shown] : cases) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod((dir / "service.yaml").c_str(), mode), 0);
    const std::string log = dir / "service.log";
    ServiceProgram program({"--data", dir.Path(), "--port", "0"}, log);
    EXPECT_EQ(program.FirstLine().rfind("update-service: listening on http://127.0.0.1:", 0), 0u)
        << program.FirstLine();
    std::string expected = warning;
    if (shown.empty()) {
      expected.clear();
    } else {
      expected.replace(expected.find("{}"), 2, shown);
    }
    // Read without waiting, which relies on the warning being written before the first line of
    // standard output that the constructor waits for.
    EXPECT_EQ(support::ReadAll(log), expected);
  }
}

TEST(ServiceProgram, HashSecretFromAPipeReadsOneLineAsIs) {
  struct Case {
    std::string Input;
    std::string Secret;  // what the printed hash is of; none: refused
  };
  // Only the line end is cut off: the space in "two words" stays, and the line after it is
  // ignored. A lone line end is an empty secret and gets a hash, while no input at all is refused.
  // This is why the loop tests Input and not Secret, which is empty in both cases.
  const Case cases[] = {
      {"secret\n", "secret"},
      {"two words\nnext line\n", "two words"},
      {"no line end", "no line end"},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    support::RunOptions input;
    input.Stdin = c.Input;
    const Result r = support::RunProgram(UPDATE_SERVICE_BINARY, {"--hash-secret", "--iterations", "1000"}, input);
    if (c.Input.empty()) {
      EXPECT_EQ(r, (Result{"", "update-service: no secret on standard input\n", 1}));
      continue;
    }
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Status, 0);
    ASSERT_TRUE(r.Out.ends_with("\n")) << r.Out;
    const std::string hash = r.Out.substr(0, r.Out.size() - 1);
    EXPECT_EQ(updatesvc::HashIterations(hash), 1000) << r.Out;
    EXPECT_TRUE(updatesvc::VerifySecret(c.Secret, hash)) << r.Out;
  }
}

// stty's words for the terminal's settings, as a list.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // The added space ends the last word. Separators in a row give no empty entries, so "-echo;
  // icanon\n" becomes "-echo" and "icanon". Whole words are needed because a plain search for
  // "echo" would also find "-echo".
  for (const char c : text + " ") {
    if (c == ' ' || c == '\n' || c == ';') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

TEST(ServiceProgram, HashSecretAtATerminalHidesTheInputAndSetsTheTerminalBack) {
  support::TempDir dir;
  const std::string prompt = "Secret: ";
  struct Case {
    std::string Name;
    std::string Typed;  // once echo is off
    Result Expected;    // Out "hash": a hash of "s3cret top"
  };
  const Case cases[] = {
      {"typed", "s3cret top\n", {"hash", prompt + "\n", 0}},
      {"end of input", support::TerminalEOF, {"", prompt + "\nupdate-service: no secret on standard input\n", 1}},
      {"Ctrl-C", "s3cret\x03", {"", prompt, 1}},
      // Ctrl-\ quits as it always does; the shell names the signal.
      {"Ctrl-\\", "s3cret\x1c", {"", prompt + "Quit\n", 128 + SIGQUIT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string settings = dir / "stty.txt";
    // Without this, a case whose stty failed could pass on the settings the case before it wrote.
    std::filesystem::remove(settings);
    // The shell outlives the program, Ctrl-C included, and reads the
    // terminal's settings after it.
    const std::string script =
        "ulimit -c 0; trap : INT QUIT; \"$0\" --hash-secret --iterations 1000; status=$?; stty -a >\"$1\"; exit "
        "$status";
    support::RunOptions shell;
    // The script calls stty by name, so the shell needs a search path.
    shell.Env["PATH"] = "/usr/bin:/bin";
    std::string echoed;
    // $0 in the script is the service binary and $1 the settings file. Trapping with ":" keeps the
    // shell alive through the signals, yet the program starts with their default handling; an
    // empty trap would have it ignore them. The status is saved before stty runs, because stty
    // would replace it.
    const Result r = support::RunOnTerminalInTurns("/bin/sh", {"-c", script, UPDATE_SERVICE_BINARY, settings}, shell,
                                                   {{.WaitFor = prompt, .Typed = c.Typed, .EchoOff = true}}, echoed);
    EXPECT_EQ(r.Err, c.Expected.Err);
    EXPECT_EQ(r.Status, c.Expected.Status);
    // "hash" stands for output that cannot be written down beforehand, so it is verified against
    // the secret instead of compared.
    if (c.Expected.Out == "hash") {
      ASSERT_TRUE(r.Out.ends_with("\n")) << r.Out;
      EXPECT_TRUE(updatesvc::VerifySecret("s3cret top", r.Out.substr(0, r.Out.size() - 1))) << r.Out;
    } else {
      EXPECT_EQ(r.Out, c.Expected.Out);
    }
    EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << echoed;
    // Echo on, as the terminal was before.
    EXPECT_THAT(words(support::ReadAll(settings)), AllOf(Contains("echo"), Not(Contains("-echo"))));
  }
}

}  // namespace
