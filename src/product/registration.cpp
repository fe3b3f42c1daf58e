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
    console::HandleErrorAndExit(
        "unable to identify the product.",
        console::Error{fmt::format("'{}' in '{}' is not a product name", console::SafeText(pattern), source)});
  }
}

config::Product RegisterProduct(const config::Installation& installation, const std::string& productPattern) {
  config::CreateInPlaceHomeAndFolders(installation.Home);
  console::WriteErr("Adding product to KAVO Zu-Rerev updates...\n");
  const ProductPatternInfo split = ExtractProductInfo(productPattern);
  service::PrintConnectingInfo();
  const ProductInfo info = GetProductDetails(installation.Repository, split.Name, split.Version);

  config::Product record;
  record.Pattern = productPattern;
  record.Name = info.PName;
  record.Version = info.PVersion;
  record.KernelVersion = info.KernelVersion;

  if (!fs::IsFileExistOrExit(config::DistributionZip(installation, productPattern))) {
    console::WriteErrf("Downloading {} ...\n", productPattern);
    DownloadPristineDistribution(installation, productPattern, info);
    console::WriteErrf("\nSuccessfully downloaded {} to : {}\n", productPattern,
                       config::PatternFolder(installation, productPattern));
  }
  CopyToInstallation(installation, productPattern);
  record.DefaultMd5 = fs::CalculateMD5OrExit(config::InstallationZip(installation, productPattern));
  return record;
}

void SayProductAdded(const std::string& productPattern) {
  console::WriteErrf("Successfully added {} to KAVO updates.\n", productPattern);
}

}  // namespace product
