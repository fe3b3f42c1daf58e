// Replays inputs through a fuzz target without libFuzzer, so that a build
// with any compiler, and with the sanitizers, checks every seed on each test
// run (or a finding, given by hand); mutation needs the clang build of
// scripts/fuzz.
//
//   <target> FILE|FOLDER...
//
// A folder stands for the regular files in it, in name order. A broken
// property aborts inside the target, and a sanitizer ends the process, so
// reaching the end means every input passed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace stdfs = std::filesystem;

bool collect(const stdfs::path& argument, std::vector<stdfs::path>& inputs) {
  std::error_code error;
  if (stdfs::is_directory(argument, error)) {
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(argument, error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (error) return false;
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return true;
  }
  if (!stdfs::is_regular_file(argument, error)) return false;
  inputs.push_back(argument);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<stdfs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) {
      std::fprintf(stderr, "replay: '%s' is neither a file nor a folder that can be read\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no input to replay\n");
    return 2;
  }
  for (const auto& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "replay: cannot read '%s'\n", input.c_str());
      return 2;
    }
    // The input gets a heap buffer of exactly its size, as libFuzzer gives
    // it, so that a read past its end is caught; an empty one still points
    // somewhere.
    const auto buffer = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    (void)LLVMFuzzerTestOneInput(buffer.get(), bytes.size());
  }
  std::printf("replay: %zu input(s) passed\n", inputs.size());
  return 0;
}
