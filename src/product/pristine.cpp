#include "product/pristine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "config/paths.h"
#include "console/bytes.h"
#include "console/exits.h"
#include "console/interrupts.h"
#include "console/log.h"
#include "console/output.h"
#include "console/progress.h"
#include "fs/atomic_file.h"
#include "fs/copy.h"
#include "fs/disk.h"
#include "fs/files.h"
#include "fs/md5.h"
#include "fs/path.h"
#include "service/request.h"

namespace product {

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
  if (response.Status == 404) console::HandleErrorAndExit(notAvailableMsg);
  if (response.Status < 200 || response.Status >= 300) {
    console::HandleErrorAndExit(notAvailableMsg, console::Error{"the update service answered " + response.StatusText});
  }
}

// A size is a non-empty run of decimal digits that fits.
std::optional<int64_t> parseSize(const std::string& text) {
  int64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Either request for the distribution. Its Content-Length is read here
// rather than checked by the transfer, so that a value that is not a number
// only makes the size unknown; the end of the body is then where the
// connection ends, so the service is asked to close it after the answer.
service::Request distributionRequest(const ProductInfo& info) {
  service::Request request = service::DownloadRequest(info.DownloadURL, info.JWT);
  request.IgnoreContentLength = true;
  request.Headers.emplace_back("Connection", "close");
  return request;
}

void deleteOrExit(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    console::HandleErrorAndExit(fmt::format(cannotDeleteMsg, path), console::SystemError("unlink", path, errno));
  }
}

// Temporaries of downloads that a kill ended before they could be removed.
void removeStaleTemporaries(const std::string& target) {
  const std::string prefix = "." + fs::BaseName(target) + ".tmp-";
  const std::string folder = fs::DirName(target);
  for (const std::string& name : fs::ListDir(folder).Names) {
    if (name.starts_with(prefix)) ::unlink(fs::Join(folder, name).c_str());
  }
}

}  // namespace

int64_t GetProductSize(const ProductInfo& info) {
  console::Logf("Getting the size of the product {}...\n", shownName(info));
  service::Request request = distributionRequest(info);
  // Only the headers are wanted: the first piece of the body ends the
  // transfer.
  request.BodySink = [](long, std::string_view) { return false; };
  const service::Response response = service::invokeRequest(request, service::DistributionSizeLimit);
  requireDistribution(response);

  if (!response.ContentLength || response.ContentLength->empty()) return unknownSize;
  if (auto size = parseSize(*response.ContentLength)) return *size;
  console::Logf("Unable to determine size of the product from {}\n", console::SafeText(*response.ContentLength));
  return unknownSize;
}

void DownloadProductMini(const ProductInfo& info, const std::string& target, int64_t sizeInBytes) {
  const std::string totalExpected =
      sizeInBytes == unknownSize ? "" : console::ConvertBytesToReadableFormat(sizeInBytes);
  const std::string name = shownName(info);

  removeStaleTemporaries(target);
  fs::AtomicFile file;
  if (auto err = fs::AtomicFile::Create(target, 0644, file)) {
    console::HandleErrorAndExit(fmt::format("unable to create file '{}'", target), err);
  }
  const std::string partial = file.TempPath();

  console::ProgressLine progress;
  auto interrupts = console::HandleInterrupts([&progress, &name, partial] {
    progress.Halt();
    console::WriteErr("Interrupt signal received. Deleting the temp files...\n\n");
    console::Logf("Interrupt signal received while downloading product: {}. Deleteting the product file.\n", name);
    deleteOrExit(partial);
  });

  fs::MD5Digest digest;
  int64_t total = 0;
  int64_t printInterval = 0;
  console::MaybeError writeError;
  console::MaybeError tooLong;
  service::Request request = distributionRequest(info);
  request.BodySink = [&](long, std::string_view data) {
    if (sizeInBytes != unknownSize && total + static_cast<int64_t>(data.size()) > sizeInBytes) {
      tooLong = console::Error{fmt::format("the distribution is larger than the {} bytes announced", sizeInBytes)};
      return false;
    }
    if ((writeError = file.Write(data))) return false;
    digest.Update(data);
    total += static_cast<int64_t>(data.size());
    printInterval += static_cast<int64_t>(data.size());
    if (printInterval >= progressInterval) {
      const std::string done = console::ConvertBytesToReadableFormat(total);
      progress.Show(totalExpected.empty()
                        ? fmt::format("Downloading product {}... [{}]\n", name, done)
                        : fmt::format("Downloading product {}... [{}/{}]\n", name, done, totalExpected));
      printInterval = 0;
    }
    return true;
  };
  service::Response response = service::invokeRequest(request, service::DistributionDownloadLimit);
  requireDistribution(response);

  console::MaybeError transferError = tooLong ? tooLong : response.BodyError;
  if (!transferError && !writeError && response.ContentLength) {
    if (auto announced = parseSize(*response.ContentLength); announced && *announced != total) {
      transferError = console::Error{fmt::format("the transfer ended after {} of {} bytes", total, *announced)};
    }
  }
  if (writeError || transferError) {
    progress.Halt();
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
    console::HandleUnableToConnectErrorAndExit(transferError);
  }

  progress.Finish(fmt::format("Downloading product {}...", name));
  console::WriteOut("\n");

  if (!fs::SameDigest(digest.Hex(), info.MD5)) {
    console::HandleErrorAndExit(
        fmt::format("your product distribution '{}' contains local modifications. MD5 check "
                    "failed.\nPlease use the original product distribution.",
                    target));
  }
  if (auto err = file.Commit()) {
    console::HandleErrorAndExit(fmt::format("unable to store the downloaded product to the file '{}'", target), err);
  }
  interrupts->End();
}

void downloadVanillaProduct(const config::InPlaceConfig& record, const std::string& pattern) {
  const int64_t sizeInBytes = GetProductSize(productInformation);
  const std::string folder = config::PatternFolder(record, pattern);
  fs::CreateDirIfNotExists(folder);
  if (sizeInBytes != unknownSize && fs::GetAvailableSpace(folder) < sizeInBytes) {
    console::PrintErrorMessageAndExit("insufficient disk space.");
  }
  DownloadProductMini(productInformation, config::DistributionZip(record, pattern), sizeInBytes);
}

void CopyToInstallation(const config::InPlaceConfig& record, const std::string& pattern) {
  fs::CreateDirIfNotExists(config::WorkFolder(record, pattern));
  if (auto err =
          fs::CopyFileAtomically(config::DistributionZip(record, pattern), config::InstallationZip(record, pattern))) {
    console::HandleErrorAndExit("unable to copy file.", err);
  }
}

void DownloadVanilla(config::InPlaceConfig& record, const std::string& pattern) {
  console::WriteErr(fmt::format("Downloading {} ...\n", pattern));
  productInformation = getProductDetails(record.Product.Name, record.Product.Version);
  downloadVanillaProduct(record, pattern);
  CopyToInstallation(record, pattern);
  console::WriteErr(
      fmt::format("\nSuccessfully downloaded {} to : {}\n", pattern, config::PatternFolder(record, pattern)));
}

}  // namespace product
