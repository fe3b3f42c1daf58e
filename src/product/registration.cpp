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

config::InPlaceConfig& AddProductToConfig(config::InPlaceConfig& inPlaceConfig, const std::string& productPattern) {
  config::CreateInPlaceHomeAndFolders(inPlaceConfig.InPlaceHome);
  console::WriteErr("Adding product to KAVO Zu-Rerev updates...\n");
  const ProductPatternInfo split = ExtractProductInfo(productPattern);
  service::PrintConnectingInfo();
  productInformation = GetProductDetails(inPlaceConfig.GetEnabledRepo().second, split.Name, split.Version);

  config::Product record;
  record.Pattern = productPattern;
  record.Name = productInformation.PName;
  record.Version = productInformation.PVersion;
  record.KernelVersion = productInformation.KernelVersion;

  if (!fs::IsFileExistOrExit(config::DistributionZip(inPlaceConfig, productPattern))) {
    console::WriteErrf("Downloading {} ...\n", productPattern);
    DownloadPristineDistribution(inPlaceConfig, productPattern);
    console::WriteErrf("\nSuccessfully downloaded {} to : {}\n", productPattern,
                       config::PatternFolder(inPlaceConfig, productPattern));
  }
  CopyToInstallation(inPlaceConfig, productPattern);
  record.DefaultMd5 = fs::CalculateMD5OrExit(config::InstallationZip(inPlaceConfig, productPattern));

  inPlaceConfig.Product = record;
  config::WriteConfigFile(inPlaceConfig, config::ConfigFilePath(inPlaceConfig.ActiveProdFolder));
  console::WriteErrf("Successfully added {} to KAVO updates.\n", productPattern);
  return inPlaceConfig;
}

}  // namespace product
