/*
 * Fetches a product's distribution from the update service, stores it once its MD5 matches, and
 * puts it in place for one installation. The path runs from the product details through a
 * headers-only size request and a disk space check to the streamed download, and ends with a link
 * or copy into the installation's work folder. Failures end the process through the console exits
 * instead of being returned, so each step may assume that the ones before it succeeded. The
 * download goes into a temporary file that takes the target's name only after the digest check.
 */
#include "product/pristine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "config/paths.h"
#include "console/bytes.h"
#include "console/exits.h"
#include "console/interrupts.h"
#include "console/log.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/atomic_file.h"
#include "fs/copy.h"
#include "fs/digest.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/path.h"
#include "service/download.h"
#include "service/request.h"

namespace product {

// Sizes from GetProductSize go to service::StreamToFile untranslated, so both sides must mean the
// same value by an unknown size.
static_assert(unknownSize == service::UnknownSize);

namespace {

constexpr const char* notAvailableMsg = "unable to download as the distribution is not available.";
constexpr const char* cannotDeleteMsg = "unable to delete the file, '{}'. Please delete the file manually.";

// "name-version" of the description, safe for the terminal.
std::string shownName(const ProductInfo& info) {
  return console::SafeText(info.PName) + "-" + console::SafeText(info.PVersion);
}

// A refusal of either request: 404 as the service means it, anything else
// the request layer lets through (a refused download token) with its status.
void requireDistribution(const service::Response& response) {
  // The service's status text is left out for a 404 only. A 403, say, ends with the same message
  // but carries its status as the cause, while 200 to 299 pass.
  if (response.Status == 404) console::HandleErrorAndExit(notAvailableMsg);
  if (response.Status < 200 || response.Status >= 300) {
    console::HandleErrorAndExit(notAvailableMsg, console::Error{"the update service answered " + response.StatusText});
  }
}

// A file that is already gone counts as deleted, so callers need not know whether the temporary
// still exists. Any other unlink failure ends the process, asking for deletion by hand.
void deleteOrExit(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    console::HandleErrorAndExit(fmt::format(cannotDeleteMsg, path), console::SystemError("unlink", path, errno));
  }
}

}  // namespace

// Makes a download request and reads the length from its headers. The result may be unknownSize,
// which callers must test for before comparing or printing it.
int64_t GetProductSize(const ProductInfo& info) {
  console::Logf("Getting the size of the product {}...\n", shownName(info));
  service::Request request = service::StreamingDownloadRequest(info.DownloadURL, info.JWT);
  // Only the headers are wanted: the first piece of the body ends the
  // transfer.
  request.BodySink = [](long, std::string_view) { return false; };
  const service::Response response = service::InvokeRequest(request, service::DistributionSizeLimit);
  requireDistribution(response);

  // A missing or empty header is an ordinary case and goes unlogged; only a value that does not
  // parse is logged. Both give unknownSize, so the download can still go ahead.
  if (!response.ContentLength || response.ContentLength->empty()) return unknownSize;
  if (auto size = service::ParseContentLength(*response.ContentLength)) return *size;
  console::Logf("Unable to determine size of the product from {}\n", console::SafeText(*response.ContentLength));
  return unknownSize;
}

std::string DownloadProduct(const ProductInfo& info, const std::string& target, int64_t sizeInBytes) {
  // Empty stands for an unknown total; the progress text then shows only the amount received,
  // without a "/total" part.
  const std::string totalExpected =
      sizeInBytes == unknownSize ? "" : console::ConvertBytesToReadableFormat(sizeInBytes);
  const std::string name = shownName(info);

  // Beside the temporaries of other runs that store the same distribution
  // now; what killed runs left, the next run alone in the home removes.
  fs::AtomicFile file;
  if (auto err = fs::AtomicFile::Create(target, 0644, file)) {
    console::HandleErrorAndExit(fmt::format("unable to create file '{}'", target), err);
  }
  const std::string partial = file.TempPath();

  console::ProgressLine progress;
  // The handler holds `progress` and `name` by reference, so both must outlive it, but has its own
  // copy of the temporary's path. It halts the progress line before writing, then deletes the
  // partial file.
  auto interrupts = console::HandleInterrupts([&progress, &name, partial] {
    progress.Halt();
    console::WriteErr(console::interruptLineMsg);
    console::Logf("Interrupt signal received while downloading product: {}. Deleteting the product file.\n", name);
    deleteOrExit(partial);
  });

  service::Request request = service::StreamingDownloadRequest(info.DownloadURL, info.JWT);
  request.Tick = [&progress] { progress.Tick(); };
  const service::StreamedDownload got = service::StreamToFile(
      std::move(request), service::DistributionDownloadLimit, file, sizeInBytes, "the distribution",
      [&](int64_t total) {
        const std::string done = console::ConvertBytesToReadableFormat(total);
        progress.Show(totalExpected.empty()
                          ? fmt::format("Downloading product {}... [{}]\n", name, done)
                          : fmt::format("Downloading product {}... [{}/{}]\n", name, done, totalExpected),
                      total, sizeInBytes, progressInterval);
      });
  // Comes before the write and transfer errors are looked at, so a refused request is reported as
  // an unavailable distribution and not as a connection problem.
  requireDistribution(got.Answer);

  const console::MaybeError& writeError = got.WriteError;
  const console::MaybeError& transferError = got.TransferError;
  if (writeError || transferError) {
    progress.Halt();
    // When both errors are set the write error wins, here and in the choice of exit below.
    const console::Error& cause = writeError ? *writeError : *transferError;
    if (!writeError) console::Logln(service::readingResponseMsg);
    console::Logf("Unable to store the downloaded product to the file : {}. Reason: {}\n", target, cause.Text);
    deleteOrExit(partial);
    // A full disk or a file system that refuses the write is no matter of
    // the connection: say where it could not be stored.
    if (writeError) {
      console::HandleErrorAndExit(fmt::format("unable to store the downloaded product to the file '{}'", target),
                                  writeError);
    }
    // The connection advice would hide that the service went silent.
    if (got.Answer.Stalled) console::HandleErrorAndExit(transferError->Text);
    console::HandleUnableToConnectErrorAndExit(transferError);
  }

  progress.Finish(fmt::format("Downloading product {}...", name));
  (void)console::WriteOut("\n");  // spacing only: the download goes on

  // Must stay ahead of Commit: a file with the wrong digest never gets the target's name.
  if (!fs::SameDigest(got.MD5, info.MD5)) {
    console::HandleErrorAndExit(
        {fmt::format("your product distribution '{}' contains local modifications. MD5 check failed.", target),
         "Please use the original product distribution."});
  }
  if (auto err = file.Commit()) {
    console::HandleErrorAndExit(fmt::format("unable to store the downloaded product to the file '{}'", target), err);
  }
  // Ended only after the commit, so an interrupt during the digest check or the commit still goes
  // through the handler. If the temporary has been renamed by then, deleteOrExit accepts that it
  // is gone.
  interrupts->End();
  return got.MD5;
}

// Returns the MD5 of the stored file, which DownloadProduct has already matched against the
// description.
std::string DownloadPristineDistribution(const config::Installation& installation, const std::string& pattern,
                                         const ProductInfo& info) {
  const int64_t sizeInBytes = GetProductSize(info);
  const std::string folder = config::PatternFolder(installation, pattern);
  fs::CreateDirIfNotExistsOrExit(folder);
  // The folder is created first because the free space is measured on it. An unknown size skips
  // the check, and space exactly equal to the size is enough.
  if (sizeInBytes != unknownSize && fs::GetAvailableSpace(folder) < sizeInBytes) {
    console::PrintErrorMessageAndExit("insufficient disk space.");
  }
  return DownloadProduct(info, config::DistributionZip(installation, pattern), sizeInBytes);
}

// Needs the distribution zip already stored under the pattern's folder; only the work folder is
// created here.
void CopyToInstallation(const config::Installation& installation, const std::string& pattern) {
  fs::CreateDirIfNotExistsOrExit(config::WorkFolder(installation, pattern));
  if (auto err = fs::LinkOrCopyFile(config::DistributionZip(installation, pattern),
                                    config::InstallationZip(installation, pattern))) {
    console::HandleErrorAndExit("unable to copy file.", err);
  }
}

void DownloadPristineForInstallation(const config::Installation& installation, const std::string& pattern,
                                     const service::Exchange& exchange) {
  // Comes before the first request, so a refusal here would stop the run before anything is
  // fetched.
  exchange.RequireDownload("distribution");
  console::WriteErrf("Downloading {} ...\n", pattern);
  const ProductInfo info =
      GetProductDetails(installation.Repository, installation.Product.Name, installation.Product.Version);
  // The returned digest can be dropped, since a mismatch would already have ended the process.
  DownloadPristineDistribution(installation, pattern, info);
  CopyToInstallation(installation, pattern);
  console::WriteErrf("\nSuccessfully downloaded {} to : {}\n", pattern, config::PatternFolder(installation, pattern));
}

}  // namespace product
