// Archives from the update service: the update archives and the tool's new
// version (fs::UnzipFile), the product distribution (fs::Unzip). Whatever the
// archive holds, nothing may be written outside the destination, and no
// symbolic link may be made.
#include "fs/unzip.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sandbox.h"

namespace {

namespace stdfs = std::filesystem;

// Everything below the sandbox but the archive, the destination's parents
// and what lies in the destination is a write that escaped.
void requireNothingOutside(const std::string& sandbox, const std::string& archive, const std::string& destination) {
  const std::string inside = destination + "/";
  for (const auto& entry : stdfs::recursive_directory_iterator(sandbox)) {
    const std::string path = entry.path().string();
    if (entry.is_symlink()) std::abort();
    if (path == archive || path == destination || path.starts_with(inside)) continue;
    if (destination.starts_with(path + "/") && entry.is_directory()) continue;
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& sandbox = fuzz::Sandbox();
  const std::string archive = sandbox + "/in.zip";
  const std::string destination = sandbox + "/a/b/dest";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) std::abort();
  }
  ::umask(022);
  for (auto* unpack : {&fs::UnzipFile, &fs::Unzip}) {
    stdfs::create_directories(sandbox + "/a/b");
    (void)unpack(archive, destination);
    requireNothingOutside(sandbox, archive, destination);
    stdfs::remove_all(sandbox + "/a");
  }
  return 0;
}
