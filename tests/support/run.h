#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace support {

// What a process left behind: both streams and how it ended (the exit
// status, or 128 plus the signal number when a signal ended it).
struct Result {
  std::string Out;
  std::string Err;
  int Status = -1;
  bool operator==(const Result&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Result& r);

// Runs the function in a forked child with its standard output and error
// captured; a function that returns ends the child with status 0. Refuses
// (throws) while this process has another thread: the child could wait
// forever for a lock that thread held at the fork, the allocator's under the
// sanitizers. A test that needs a server runs it in a ServerProcess.
Result RunInChild(const std::function<void()>& body);

// Writes the text to standard output through the tool's writer, for a body
// run by RunInChild; a failed write ends the child with status 99, which no
// expected result has.
void SayInChild(const std::string& text);

// What the body writes to standard error, run in this process: for code
// that prints as the tool does and returns.
std::string StandardErrorOf(const std::function<void()>& body);

// Throws, naming the caller, unless this process has a single thread. A
// thread that was just joined gets a moment to leave /proc/self/task.
void RequireSingleThread(const std::string& caller);

struct RunOptions {
  std::string Cwd;                         // working folder; empty keeps ours
  std::map<std::string, std::string> Env;  // the whole environment
  std::string Stdin;                       // fed to standard input
  // When not zero, a program still running after this long is killed
  // (SIGKILL, status 137): a test of something that must not wait forever
  // ends instead of hanging.
  std::chrono::milliseconds Timeout{0};
  // When not zero, the program's RLIMIT_FSIZE, with SIGXFSZ ignored, so a
  // write past it fails with EFBIG as on a full disk.
  uint64_t FileSizeLimit = 0;
  // When true, the program starts with a SIGINT waiting for it, blocked, as
  // one that arrived at its first instruction would: it takes effect when
  // the program first lets the signal through.
  bool InterruptAtStart = false;
};

// A temporary file for capturing a child's stream, as a descriptor.
int CaptureFile();
// Everything written to a capture file; closes it.
std::string ReadCapture(int fd);

// A program with its arguments and environment, laid out before fork so
// that the child has only to call Exec.
class ProgramImage {
 public:
  ProgramImage(const std::string& path, const std::vector<std::string>& args, const RunOptions& options);
  // In the child: changes to the working folder and executes the program;
  // never returns (126: no working folder, 127: no program).
  [[noreturn]] void Exec();

 private:
  std::string cwd_;
  uint64_t fileSizeLimit_ = 0;
  bool interruptAtStart_ = false;
  std::vector<std::string> texts_;  // the arguments, then the environment entries
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Executes the program by exactly this path (as a shell would for a path
// with a slash), with the arguments after it.
Result RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options);

struct ProgramRun {
  std::string Path;
  std::vector<std::string> Args;
  RunOptions Options;
};
// Starts every program before it waits for any, so that they run at the
// same time; their results in the order given.
std::vector<Result> RunProgramsTogether(const std::vector<ProgramRun>& runs);

}  // namespace support
