/*
 * Asks the update service for a product's description, decodes the JSON reply into a ProductInfo
 * and returns it only when its TEVSupported flag is set; otherwise the process ends.
 */
#include "product/details.h"

#include <fmt/format.h>

#include "config/config.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "service/form.h"
#include "service/request.h"

namespace product {

namespace {

constexpr const char* productAPIPath = "/products/3.0.0";

}  // namespace

void from_json(const service::Json& j, ProductInfo& out) {
  service::Member(j, "product-name", out.PName);
  service::Member(j, "product-version", out.PVersion);
  service::Member(j, "kernel-version", out.KernelVersion);
  service::Member(j, "tev-supported", out.TEVSupported);
  service::Member(j, "download-url", out.DownloadURL);
  service::Member(j, "jwt", out.JWT);
  service::Member(j, "md5", out.MD5);
}

std::string GetProductAPIURL(const config::UpdateRepository& repo) { return repo.URL + productAPIPath; }

std::string ProductLabel(const std::string& name, const std::string& version) {
  // "shop" and "1.2" give "shop-1.2"; an empty version leaves no trailing hyphen.
  return version.empty() ? name : name + "-" + version;
}

ProductInfo GetProductDetails(const config::UpdateRepository& repo, const std::string& name, const std::string& version,
                              const service::Exchange& exchange) {
  console::Logf("Getting the details of the product {}-{}...\n", console::SafeText(name), console::SafeText(version));
  // Name and version are escaped separately, with the slashes added outside: "shop" and "1.2" end
  // the URL in "/products/3.0.0/list/shop/1.2", an empty version in "/list/shop".
  std::string url = GetProductAPIURL(repo) + "/list/" + service::PathSegmentEscape(name);
  if (!version.empty()) url += "/" + service::PathSegmentEscape(version);

  service::Response response = exchange.Get(url, repo);
  // A 404 exits here, before the reply is decoded as a product.
  if (response.Status == 404) service::ExitWithErrorBody(response);

  ProductInfo info;
  service::ProcessResponseFromServer(response, info);
  // The flag starts out false, so a product is refused unless decoding sets it.
  if (!info.TEVSupported) {
    console::HandleErrorAndExit(
        fmt::format("product '{}' is not supported by KAVO Update.", console::SafeText(ProductLabel(name, version))));
  }
  return info;
}

}  // namespace product
