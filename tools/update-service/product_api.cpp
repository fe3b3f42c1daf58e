#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "api.h"
#include "service/form.h"
#include "url.h"

namespace updatesvc {

namespace {

// The claim of a download token that names the distribution it opens.
constexpr const char* distributionClaim = "distribution";

// A path that is empty or ends in "/" has no file name; the label then supplies one, so name
// "kernel" and version "2.1" give "kernel-2.1.zip".
std::string zipName(const CatalogProduct& product) {
  const std::string name = std::filesystem::path(product.Distribution).filename();
  return name.empty() ? ProductLabel(product.Name, product.Version) + ".zip" : name;
}

// The catalog entry whose distribution path has these decoded segments.
const CatalogProduct* findDistribution(const ServiceData& data, const std::vector<std::string>& segments) {
  for (const auto& p : data.Products) {
    // These parts mirror DistributionPath before escaping, including the placeholder for an empty
    // version. If one changes without the other, the links handed out stop resolving.
    const std::vector<std::string> own = {"distributions", p.Name, p.Version.empty() ? NoVersion : p.Version,
                                          zipName(p)};
    if (segments == own) return &p;
  }
  return nullptr;
}

void details(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const std::optional<std::string> email = RequireAccessToken(state.Tokens, req, res);
  if (!email) return;
  // Segments are decoded one by one, so that a name may hold an escaped "/".
  const std::vector<std::string> segments = PathSegments(req.target);
  if (segments.size() != 4 && segments.size() != 5) {
    SetErrorResponse(res, 404, "no such product request");
    return;
  }
  const std::string& name = segments[3];
  const std::string version = segments.size() == 5 ? segments[4] : "";
  const CatalogProduct* product = FindProduct(state.Data, name, version);
  if (product == nullptr) {
    SetErrorResponse(res, 404, "product '" + ProductLabel(name, version) + "' is not available.");
    return;
  }
  nlohmann::json body{{"product-name", product->Name},
                      {"product-version", product->Version},
                      {"kernel-version", product->KernelVersion},
                      {"tev-supported", product->Supported},
                      {"download-url", ""},
                      {"jwt", ""},
                      {"md5", ""}};
  if (product->Supported) {
    std::string md5;
    if (state.Digests.CalculateMD5(DataPath(state.Data, product->Distribution), md5)) {
      SetErrorResponse(res, 500, "the distribution of product '" + ProductLabel(name, version) + "' is missing");
      return;
    }
    const std::string path = DistributionPath(*product);
    body["download-url"] = state.BaseURL + path;
    body["jwt"] = state.Signer.Sign(
        {{"email", *email}, {distributionClaim, path}, {"exp", NowSeconds() + DownloadTokenLifetime}});
    body["md5"] = md5;
  }
  res.set_content(body.dump(), "application/json");
}

void download(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const std::optional<nlohmann::json> claims = state.Signer.Verify(BearerOf(req));
  if (!claims) return RefuseDownload(res, "distribution");
  // The lookup uses decoded segments, so different escapings of one path find the same product;
  // the claim is compared with the canonical path below.
  const CatalogProduct* product = findDistribution(state.Data, PathSegments(req.target));
  if (product == nullptr) {
    SetErrorResponse(res, 404, "no such distribution");
    return;
  }
  const auto named = claims->find(distributionClaim);
  // A correctly signed token without this claim, or naming another distribution, gets the same
  // refusal as an invalid one.
  if (named == claims->end() || *named != DistributionPath(*product)) return RefuseDownload(res, "distribution");
  if (!SendZip(state, req, res, DataPath(state.Data, product->Distribution))) {
    SetErrorResponse(res, 500,
                     "the distribution of product '" + ProductLabel(product->Name, product->Version) + "' is missing");
  }
}

}  // namespace

std::string ProductLabel(const std::string& name, const std::string& version) {
  return version.empty() ? name : name + "-" + version;
}

// Both parts must match exactly, and the first match wins. The pointer leads into the catalog, so
// it holds only while Products is left unchanged.
const CatalogProduct* FindProduct(const ServiceData& data, const std::string& name, const std::string& version) {
  for (const auto& p : data.Products) {
    if (p.Name == name && p.Version == version) return &p;
  }
  return nullptr;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void RefuseDownload(httplib::Response& res, const std::string& what) {
  res.set_header("WWW-Authenticate", "Bearer");
  SetErrorResponse(res, 401, "a valid download token for this " + what + " is required");
}

// Each part is escaped on its own, so that a "/" inside a name does not add a segment.
std::string DistributionPath(const CatalogProduct& product) {
  return "/distributions/" + service::PathSegmentEscape(product.Name) + "/" +
         (product.Version.empty() ? std::string(NoVersion) : service::PathSegmentEscape(product.Version)) + "/" +
         service::PathSegmentEscape(zipName(product));
}

void RegisterProductAPI(httplib::Server& server, ServiceState& state) {
  // In these patterns "." would not match a line break, which a decoded path can contain; [\s\S]
  // matches it too.
  Get(server, state, R"(/products/3\.0\.0/list/[\s\S]+)",
      [&state](const httplib::Request& req, httplib::Response& res) { details(state, req, res); });
  Get(server, state, R"(/distributions/[\s\S]+)",
      [&state](const httplib::Request& req, httplib::Response& res) { download(state, req, res); });
}

}  // namespace updatesvc
