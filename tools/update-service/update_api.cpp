#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "api.h"
#include "service/form.h"
#include "url.h"

namespace updatesvc {

namespace {

// The claim of a download token that names the update archive it opens.
constexpr const char* archiveClaim = "update-archive";
constexpr const char* noSuchRequestMsg = "no such update request";

// What the check and the listing ask about, read from their path.
struct UpdateQuery {
  std::string Email;  // of the caller's access token
  const CatalogProduct* Product = nullptr;
  std::string Channel;
  int64_t From = 0;
  int64_t To = 0;  // 0: no upper level
};

// The whole text must be one number that fits: "12x" stops early and is refused, as are an empty
// text, a leading "+" and an overflow, while "-5" is accepted. On refusal out may already have
// changed, as "12x" stores 12.
bool readLevel(const std::string& text, int64_t& out) {
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && stop == end;
}

// The query of /updates/3.0.0/<call>/<name>/<version>/<channel>/<from>/<to>;
// otherwise the refusal is answered and nothing comes back.
std::optional<UpdateQuery> readQuery(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const std::optional<std::string> email = RequireAccessToken(state.Tokens, req, res);
  if (!email) return std::nullopt;
  const std::vector<std::string> segments = PathSegments(req.target);
  UpdateQuery query;
  query.Email = *email;
  // The segments are "updates", "3.0.0", the call, name, version, channel, from and to, at indexes
  // 0 to 7. The size is tested first so that the indexes below exist.
  if (segments.size() != 8 || !readLevel(segments[6], query.From) || !readLevel(segments[7], query.To)) {
    SetErrorResponse(res, 404, noSuchRequestMsg);
    return std::nullopt;
  }
  const std::string& name = segments[3];
  const std::string& version = segments[4];
  query.Product = FindProduct(state.Data, name, version);
  if (query.Product == nullptr) {
    SetErrorResponse(res, 404, "product '" + ProductLabel(name, version) + "' is not available.");
    return std::nullopt;
  }
  // Callers of readQuery can rely on Product being set and supported once a query comes back.
  if (!query.Product->Supported) {
    SetErrorResponse(res, 403, "product '" + ProductLabel(name, version) + "' is not supported by KAVO Update.");
    return std::nullopt;
  }
  query.Channel = segments[5];
  return query;
}

// The product's updates on the channel after the query's level, up to its
// upper one, in the catalog's order.
std::vector<const CatalogUpdate*> matching(const UpdateQuery& query) {
  std::vector<const CatalogUpdate*> found;
  for (const auto& u : query.Product->Updates) {
    // The lower level is exclusive and the upper one inclusive. With levels 10, 15, 20 and 25, a
    // query from 10 to 20 finds 15 and 20, and from 10 to 0 it also finds 25.
    if (u.Channel == query.Channel && u.Level > query.From && (query.To == 0 || u.Level <= query.To)) {
      found.push_back(&u);
    }
  }
  return found;
}

void check(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const std::optional<UpdateQuery> query = readQuery(state, req, res);
  if (!query) return;
  const size_t count = matching(*query).size();
  const CatalogProduct& product = *query->Product;
  // A message from the catalog replaces the counted sentence even when nothing matches; the
  // security message appears only when there is at least one update.
  const nlohmann::json body{
      {"message", product.CheckMessage.empty() ? fmt::format("{} update(s) available.", count) : product.CheckMessage},
      {"security-message", count > 0 ? product.SecurityMessage : ""},
      {"total-updates", count}};
  res.set_content(body.dump(), "application/json");
}

void list(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const std::optional<UpdateQuery> query = readQuery(state, req, res);
  if (!query) return;
  const std::vector<const CatalogUpdate*> found = matching(*query);
  const CatalogProduct& product = *query->Product;
  if (found.empty()) {
    res.status = 201;
    res.set_content(nlohmann::json{{"updates", nlohmann::json::array()}}.dump(), "application/json");
    return;
  }
  nlohmann::json updates = nlohmann::json::array();
  for (const CatalogUpdate* u : found) {
    std::string md5;
    if (state.Digests.CalculateMD5(DataPath(state.Data, u->Archive), md5)) {
      SetErrorResponse(res, 500, "the archive of update " + u->Number + " is missing");
      return;
    }
    const std::string path = UpdateArchivePath(product, *u);
    updates.push_back(
        {{"update-no", u->Number},
         {"md5-sum", md5},
         {"update-type", "update"},
         {"download-url", state.BaseURL + path},
         {"timestamp", u->Level},
         {"jwt", state.Signer.Sign(
                     {{"email", query->Email}, {archiveClaim, path}, {"exp", NowSeconds() + DownloadTokenLifetime}})},
         {"lifecycle-state", "released"},
         {"is-partial", false},
         {"modified-files", u->ModifiedFiles},
         {"added-files", u->AddedFiles},
         {"removed-files", u->RemovedFiles}});
  }
  const nlohmann::json body{
      {"updates", updates},
      {"jwt", state.Signer.Sign({{"email", query->Email}, {"exp", NowSeconds() + DownloadTokenLifetime}})},
      {"platform-name", found.front()->PlatformName},
      {"platform-version", found.front()->PlatformVersion},
      {"environment", "production"},
      {"update-summary-message", ""},
      {"update-security-message", product.SecurityMessage}};
  res.set_content(body.dump(), "application/json");
}

void download(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const std::optional<nlohmann::json> claims = state.Signer.Verify(BearerOf(req));
  if (!claims) return RefuseDownload(res, "update archive");
  const std::vector<std::string> segments = PathSegments(req.target);
  for (const auto& p : state.Data.Products) {
    for (const auto& u : p.Updates) {
      // The comparison is made on decoded parts, with the placeholder for an empty version, so the
      // way the request was escaped does not matter.
      const std::vector<std::string> own = {"update-archives", p.Name, p.Version.empty() ? NoVersion : p.Version,
                                            u.Channel, UpdateArchiveName(u)};
      if (segments != own) continue;
      const auto named = claims->find(archiveClaim);
      // The archive exists, but the token was signed without this claim or for a different path.
      if (named == claims->end() || *named != UpdateArchivePath(p, u)) return RefuseDownload(res, "update archive");
      if (!SendZip(state, req, res, DataPath(state.Data, u.Archive))) {
        SetErrorResponse(res, 500, "the archive of update " + u.Number + " is missing");
      }
      // The search ends at the first match even if sending failed, so the 404 below is reached
      // only when no update has this path.
      return;
    }
  }
  SetErrorResponse(res, 404, "no such update archive");
}

}  // namespace

// This path serves both as the link and as the token's claim. Escaping each part separately keeps
// a "/" in a channel or name from shifting the segments that the download compares.
std::string UpdateArchivePath(const CatalogProduct& product, const CatalogUpdate& update) {
  return "/update-archives/" + service::PathSegmentEscape(product.Name) + "/" +
         (product.Version.empty() ? std::string(NoVersion) : service::PathSegmentEscape(product.Version)) + "/" +
         service::PathSegmentEscape(update.Channel) + "/" + service::PathSegmentEscape(UpdateArchiveName(update));
}

void RegisterUpdateAPI(httplib::Server& server, ServiceState& state) {
  Get(server, state, R"(/updates/3\.0\.0/check-updates/[\s\S]+)",
      [&state](const httplib::Request& req, httplib::Response& res) { check(state, req, res); });
  Get(server, state, R"(/updates/3\.0\.0/list/[\s\S]+)",
      [&state](const httplib::Request& req, httplib::Response& res) { list(state, req, res); });
  Get(server, state, R"(/update-archives/[\s\S]+)",
      [&state](const httplib::Request& req, httplib::Response& res) { download(state, req, res); });
}

}  // namespace updatesvc
