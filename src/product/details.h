// The update service's description of a product: its names, the platform it
// is built on, and where and with which token its pristine distribution can
// be fetched, with the distribution's MD5.
#pragma once

#include <string>

#include "config/config.h"
#include "service/decode.h"
#include "service/exchange.h"

namespace product {

struct ProductInfo {
  std::string PName;
  std::string PVersion;
  std::string KernelVersion;
  bool TEVSupported = false;
  std::string DownloadURL;
  std::string JWT;
  std::string MD5;
};

void from_json(const service::Json& j, ProductInfo& out);

// The repository's URL followed by the products API's path.
std::string GetProductAPIURL(const config::UpdateRepository& repo);

// The service's description of the product; the version may be empty. A
// refusal, a failed request and a product the service does not serve end the
// process, so a description that comes back is always of a supported
// product.
ProductInfo GetProductDetails(const config::UpdateRepository& repo, const std::string& name, const std::string& version,
                              const service::Exchange& exchange = service::Online());

// "name-version", or the name alone when there is no version.
std::string ProductLabel(const std::string& name, const std::string& version);

}  // namespace product
