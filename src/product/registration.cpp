/*
 * Registration turns the first line of the product file into a product record, and makes sure on
 * the way that the distribution zip is in the store and in the installation's folder.
 * CheckProductPattern guards the steps after it, because the pattern becomes a folder and file
 * name. RegisterProduct only returns the record: the caller stores it and then calls
 * SayProductAdded, so the success line never precedes the stored record.
 */
#include "product/registration.h"

#include <fmt/format.h>

#include "config/paths.h"
#include "console/exits.h"
#include "console/output.h"
#include "fs/digest.h"
#include "fs/files.h"
#include "product/details.h"
#include "product/pattern.h"
#include "product/pristine.h"
#include "service/request.h"

namespace product {

void CheckProductPattern(const std::string& pattern, const std::string& source) {
  if (pattern.empty()) {
    console::HandleErrorAndExit("unable to identify the product.",
                                console::Error{fmt::format("the first line of '{}' is empty", source)});
  }
  if (!config::IsProductPattern(pattern)) {
    // The rejected text can hold control characters, so it passes through SafeText before it
    // reaches the terminal.
    console::HandleErrorAndExit(
        "unable to identify the product.",
        console::Error{fmt::format("'{}' in '{}' is not a product name", console::SafeText(pattern), source)});
  }
}

config::Product RegisterProduct(const config::Installation& installation, const std::string& productPattern,
                                const service::Exchange& exchange) {
  config::CreateInPlaceHomeAndFolders(installation.Home);
  console::WriteErr("Adding product to KAVO Zu-Rerev updates...\n");
  const ProductPatternInfo split = ExtractProductInfo(productPattern);
  if (exchange.Connected()) service::PrintConnectingInfo();
  const ProductInfo info = GetProductDetails(installation.Repository, split.Name, split.Version, exchange);

  config::Product record;
  record.Pattern = productPattern;
  // Name and version are taken from the service's answer, not from the split pattern, which only
  // served to ask for them.
  record.Name = info.PName;
  record.Version = info.PVersion;
  record.KernelVersion = info.KernelVersion;

  const std::string stored = config::DistributionZip(installation, productPattern);
  // A distribution downloaded now had its digest taken on the way in; one
  // stored before, perhaps by an older tool, is read once.
  std::string md5;
  if (!fs::IsFileExistOrExit(stored)) {
    exchange.RequireDownload("distribution");
    console::WriteErrf("Downloading {} ...\n", productPattern);
    md5 = DownloadPristineDistribution(installation, productPattern, info);
    console::WriteErrf("\nSuccessfully downloaded {} to : {}\n", productPattern,
                       config::PatternFolder(installation, productPattern));
  } else {
    md5 = fs::CalculateMD5OrExit(stored);
  }
  // This runs for a zip found in the store as well as for a fresh download.
  CopyToInstallation(installation, productPattern);
  record.DefaultMd5 = md5;
  return record;
}

void SayProductAdded(const std::string& productPattern) {
  console::WriteErrf("Successfully added {} to KAVO updates.\n", productPattern);
}

}  // namespace product
