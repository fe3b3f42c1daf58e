// Streams downloads into files as the tool does, so that the benchmark script
// can time them against curl.
// usage: bench-download URL FILE, with the bearer value in BENCH_BEARER
//        bench-download --updates LISTING STORE: the archives of an update
//        listing (the service's JSON answer) into the local store STORE
#include "service/download.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "console/exits.h"
#include "console/interrupts.h"
#include "fs/atomic_file.h"
#include "service/decode.h"
#include "updates/listing.h"
#include "updates/store.h"

namespace {

[[noreturn]] void fail(const console::MaybeError& err) {
  std::cerr << "bench-download: " << (err ? err->Text : "failed") << "\n";
  console::ExitProcess(1);
}

void downloadFile(const char* url, const char* path, const char* bearer) {
  fs::AtomicFile target;
  if (auto err = fs::AtomicFile::Create(path, 0644, target)) fail(err);
  const service::StreamedDownload got =
      service::StreamToFile(service::StreamingDownloadRequest(url, bearer), service::DistributionDownloadLimit, target,
                            service::UnknownSize, "the distribution", [](int64_t) {});
  if (got.Answer.Status / 100 != 2) fail(console::Error{"status " + std::to_string(got.Answer.Status)});
  if (got.TransferError) fail(got.TransferError);
  if (got.WriteError) fail(got.WriteError);
  if (auto err = target.Commit()) fail(err);
  std::cout << got.Bytes << " " << got.MD5 << "\n";
}

void downloadUpdates(const char* listingPath, const char* store) {
  std::ifstream in(listingPath);
  std::stringstream text;
  text << in.rdbuf();
  updates::UpdatesResponse listing;
  try {
    listing = service::Json::parse(text.str()).get<updates::UpdatesResponse>();
  } catch (const std::exception& e) {
    fail(console::Error{std::string("the listing: ") + e.what()});
  }
  updates::SortByLevel(listing);
  updates::UpdateResponse required;
  required.PlatformName = listing.PlatformName;
  required.PlatformVersion = listing.PlatformVersion;
  updates::PopulateRequiredUpdateList(listing, required);
  // A run waits for the archives to reach the disk before it changes the
  // product; the time counts it.
  updates::DownloadUpdates(required.UpdatesList, required.PlatformName, required.PlatformVersion, store).WaitOrExit();
  std::cout << required.UpdatesList.size() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* bearer = std::getenv("BENCH_BEARER");
  const bool updates = argc == 4 && std::string_view(argv[1]) == "--updates";
  if (!updates && (argc != 3 || bearer == nullptr)) {
    std::cerr << "usage: bench-download URL FILE, with the bearer value in BENCH_BEARER\n"
                 "       bench-download --updates LISTING STORE\n";
    return 2;
  }
  // Ctrl-C ends the run through the clean-ups, so no temporary stays.
  auto interrupts = console::HandleInterrupts([] {});
  if (updates) {
    downloadUpdates(argv[2], argv[3]);
  } else {
    downloadFile(argv[1], argv[2], bearer);
  }
  interrupts->End();
  console::RunExitCleanups();
  return 0;
}
