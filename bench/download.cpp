// Streams one download into a file as the tool does, so that the benchmark
// script can time it against curl.
// usage: bench-download URL FILE, with the bearer value in BENCH_BEARER
#include "service/download.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "console/exits.h"
#include "console/interrupts.h"
#include "fs/atomic_file.h"

namespace {

[[noreturn]] void fail(const console::MaybeError& err) {
  std::cerr << "bench-download: " << (err ? err->Text : "failed") << "\n";
  console::ExitProcess(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* bearer = std::getenv("BENCH_BEARER");
  if (argc != 3 || bearer == nullptr) {
    std::cerr << "usage: bench-download URL FILE, with the bearer value in BENCH_BEARER\n";
    return 2;
  }
  // Ctrl-C ends the run through the clean-ups, so no temporary stays.
  auto interrupts = console::HandleInterrupts([] {});
  fs::AtomicFile target;
  if (auto err = fs::AtomicFile::Create(argv[2], 0644, target)) fail(err);
  const service::StreamedDownload got =
      service::StreamToFile(service::StreamingDownloadRequest(argv[1], bearer), service::DistributionDownloadLimit,
                            target, service::UnknownSize, "the distribution", [](int64_t) {});
  if (got.Answer.Status / 100 != 2) fail(console::Error{"status " + std::to_string(got.Answer.Status)});
  if (got.TransferError) fail(got.TransferError);
  if (got.WriteError) fail(got.WriteError);
  if (auto err = target.Commit()) fail(err);
  std::cout << got.Bytes << " " << got.MD5 << "\n";
  interrupts->End();
  console::RunExitCleanups();
  return 0;
}
