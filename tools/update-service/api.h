// The service's endpoints, one source file per API area; each area adds its
// routes to the server. Every area but the token endpoint checks the bearer
// token with RequireAccessToken first.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth.h"
#include "body.h"
#include "data.h"
#include "fault.h"

namespace updatesvc {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct ServiceState {
  ServiceData Data;
  TokenStore Tokens;
  JWTSigner Signer;
  // "http://127.0.0.1:<port>" or "https://…", once bound; the base of the
  // links the service hands out.
  std::string BaseURL;
  // Runs before every endpoint, once the body is read: records the request
  // when asked to and applies the test controls. True when it has answered
  // already.
  std::function<bool(const httplib::Request&, httplib::Response&)> Before;
  // A password of an unknown user is checked against this, drawn once
  // when the token endpoint is added, so that the answer takes as long as
  // for a known user's wrong password and tells nothing of who has an
  // account.
  std::string UnknownUserHash;
  // Checks a password against a hash; tests wrap it to see what each
  // login was checked against.
  std::function<bool(std::string_view password, std::string_view hash)> CheckPassword = VerifySecret;
  // The test control set on a path, for the endpoints that stream a body
  // and shape it by the control; none when the server has not set it.
  std::function<std::optional<Fault>(const std::string& path)> FaultFor;
  // Set while the service stops, so that an answer stalled on purpose ends.
  std::atomic<bool> Stopping{false};
  // The distributions' MD5 digests.
  DigestCache Digests;
};

// Every endpoint is added through these, so that the test controls reach it.
void Get(httplib::Server& server, ServiceState& state, const std::string& pattern, Handler handler);
void Post(httplib::Server& server, ServiceState& state, const std::string& pattern, Handler handler);

// Answers with the zip file, streamed and shaped by the test control set on
// the request's path; false, with nothing answered, when it cannot be opened.
bool SendZip(ServiceState& state, const httplib::Request& req, httplib::Response& res, const std::string& path);

// POST /token: the OAuth 2.0 password and refresh-token grants.
void RegisterTokenAPI(httplib::Server& server, ServiceState& state);
inline constexpr const char* TokenPath = "/token";

// GET /channels/3.0.0/default: the channel proposed to a new product.
void RegisterChannelAPI(httplib::Server& server, ServiceState& state);

// GET /tevadmin/3.0.0/version/zu-rerev/<version>: whether that version of
// the tool may be used, else where the newer one lies; and GET of that
// archive itself, which the tool fetches without a token.
void RegisterToolAPI(httplib::Server& server, ServiceState& state);
inline constexpr const char* ToolArchivePath = "/downloads/zu-rerev/update.zip";

// GET /products/3.0.0/list/<name>[/<version>]: a product's details, with
// the link and token of its pristine distribution; and GET of that
// distribution, which needs the token handed out with the details.
void RegisterProductAPI(httplib::Server& server, ServiceState& state);
inline constexpr const char* ProductListPath = "/products/3.0.0/list/";

// GET /updates/3.0.0/check-updates/<name>/<version>/<channel>/<from>/<to>:
// how many updates of the product on the channel lie after level <from> (up
// to <to> when it is not 0); GET /updates/3.0.0/list/… with the same
// segments: those updates with their archives' links and tokens and the
// files they change (201 when there are none); and GET of an archive, which
// needs the token handed out with the listing.
void RegisterUpdateAPI(httplib::Server& server, ServiceState& state);

// POST /tevadmin/3.0.0/email: the PDF summary of an update run, which the
// service also e-mails to the user; the body names the product, platform,
// channel and levels.
void RegisterReportAPI(httplib::Server& server, ServiceState& state);
inline constexpr const char* SummaryPath = "/tevadmin/3.0.0/email";

// Where an update's archive is served, below the service's address:
// "/update-archives/<name>/<version, or ->/<channel>/<archive name>", each
// segment percent-escaped.
std::string UpdateArchivePath(const CatalogProduct& product, const CatalogUpdate& update);

// Shared by the endpoints of the catalog.
// How messages name a product: its name, and "-" and its version when it has
// one.
std::string ProductLabel(const std::string& name, const std::string& version);
const CatalogProduct* FindProduct(const ServiceData& data, const std::string& name, const std::string& version);
// A download token lets its holder fetch the one file it names for this long.
inline constexpr int64_t DownloadTokenLifetime = 3600;  // seconds
int64_t NowSeconds();
// A 401 for a download without a valid token for that file.
void RefuseDownload(httplib::Response& res, const std::string& what);
// Stands for an empty version in a download path.
inline constexpr const char* NoVersion = "-";

// Where the product's distribution is served, below the service's address:
// "/distributions/<name>/<version, or - when empty>/<zip file name>", each
// segment percent-escaped.
std::string DistributionPath(const CatalogProduct& product);

}  // namespace updatesvc
