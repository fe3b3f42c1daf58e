// Every request the tool makes, against each way the service can fail it:
// the message on standard error, the exit status, config.yaml and the
// product folder afterwards. One row per cell; each endpoint is reached from
// one set-up, the state a product must be in for the run to get there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "api.h"
#include "archive_writer.h"
#include "e2e/expected.h"
#include "server.h"
#include "support/product.h"
#include "support/service.h"
#include "support/tls.h"

// Named: the test files are compiled together in batches, and another file
// may use the same names at file scope.
namespace fault_matrix {
namespace {

namespace fsys = std::filesystem;
using support::LocalService;
using support::Result;
using support::TestProduct;

const std::string Pattern = "store-server-5.1.0";
const std::string AConf = "one\ntwo\nthree\n";
const std::string AConfEdited = "one (admin)\ntwo\nthree\n";
const std::string AConfUpdated = "one\ntwo\nthree (10)\n";
const std::string AConfMerged = "one (admin)\ntwo\nthree (10)\n";

// Where a run must start for its requests to reach the endpoint.
enum class Setup {
  Login,         // no stored login: -u and -p on the command line
  Stored,        // a stored login, the product registered on a channel, one update published
  NewerTool,     // as Stored, with a newer tool offered and no update published
  NoChannel,     // as Stored, without a channel: the prompt's empty answer asks for the default
  Unregistered,  // a stored login, the product not registered and its distribution not stored
};

enum class Endpoint {
  PasswordGrant,
  RefreshGrant,
  ToolVersion,
  ToolDownload,
  DefaultChannel,
  ProductDetails,
  DistributionSize,
  DistributionDownload,
  UpdateCheck,
  UpdateListing,
  UpdateArchive,
  Summary,
};

enum class FaultKind {
  TimeOut,
  Busy429,
  Error500,
  Unavailable503,
  NotFoundWithBody,
  NotFoundEmpty,
  WrongShape,  // valid JSON whose members have the wrong types
  NotJSON,
  CutShort,
  Refused,
  Untrusted,
  LargeErrorPage,  // 2 MiB, above what is kept of a download's error page
  Stalled,         // no byte for the stall limit
};

// What the run may legitimately have changed before it reached the endpoint.
enum class ConfigChange {
  None,
  Tokens,           // the login stored its tokens
  TokensAndBackup,  // and the product was backed up
};
enum class ProductChange {
  None,
  Merged,  // the update carried into the product before the summary
};

struct Cell {
  Endpoint At;
  FaultKind Fault;
  std::string Tail;  // standard error after what the set-up prints before the request
  int Status = 1;
  ConfigChange Config = ConfigChange::None;
  ProductChange Product = ProductChange::None;
  std::string Out = "";  // standard output
};

void PrintTo(const Cell& cell, std::ostream* os);

struct EndpointInfo {
  const char* Name;
  Setup From;
  std::string Path;
  bool Download;  // the body is streamed into a file
  long Skip = 0;  // requests to the path that answer as usual first
  // For a download, the folder below the tool's home that it lands in,
  // which a failed download leaves holding nothing: no file, no temporary.
  std::string Landing = "";
};

const std::string CheckPath = "/updates/3.0.0/check-updates/store-server/5.1.0/stable/-1/0";
const std::string ListPath = "/updates/3.0.0/list/store-server/5.1.0/stable/-1/0";
const std::string ArchivePath = "/update-archives/store-server/5.1.0/stable/KAVO-BASALT-UPDATE-4.9.0-0001.zip";
const std::string DistributionPath = "/distributions/store-server/5.1.0/distribution.zip";

EndpointInfo Describe(Endpoint e) {
  switch (e) {
    case Endpoint::PasswordGrant:
      return {"PasswordGrant", Setup::Login, "/token", false};
    case Endpoint::RefreshGrant:
      return {"RefreshGrant", Setup::Stored, "/token", false};
    case Endpoint::ToolVersion:
      return {"ToolVersion", Setup::Stored, "/tevadmin/3.0.0/version/zu-rerev/1.0.0", false};
    case Endpoint::ToolDownload:
      // The run's own working folder lies directly in updates, empty here.
      return {"ToolDownload", Setup::NewerTool, updatesvc::ToolArchivePath, true, 0, "updates"};
    case Endpoint::DefaultChannel:
      return {"DefaultChannel", Setup::NoChannel, "/channels/3.0.0/default", false};
    case Endpoint::ProductDetails:
      return {"ProductDetails", Setup::Unregistered, "/products/3.0.0/list/store-server/5.1.0", false};
    case Endpoint::DistributionSize:
      return {"DistributionSize", Setup::Unregistered, DistributionPath, false, 0, "products/" + Pattern};
    case Endpoint::DistributionDownload:
      return {"DistributionDownload", Setup::Unregistered, DistributionPath, true, 1, "products/" + Pattern};
    case Endpoint::UpdateCheck:
      return {"UpdateCheck", Setup::Stored, CheckPath, false};
    case Endpoint::UpdateListing:
      return {"UpdateListing", Setup::Stored, ListPath, false};
    case Endpoint::UpdateArchive:
      // The archive's one request is its download, after the backup.
      return {"UpdateArchive", Setup::Stored, ArchivePath, true, 0, "updates/basalt/4.9.0"};
    case Endpoint::Summary:
      return {"Summary", Setup::Stored, "/tevadmin/3.0.0/email", false};
  }
  return {"", Setup::Login, "", false};
}

const char* NameOf(FaultKind f) {
  switch (f) {
    case FaultKind::TimeOut:
      return "TimeOut";
    case FaultKind::Busy429:
      return "Status429";
    case FaultKind::Error500:
      return "Status500";
    case FaultKind::Unavailable503:
      return "Status503";
    case FaultKind::NotFoundWithBody:
      return "NotFoundWithBody";
    case FaultKind::NotFoundEmpty:
      return "NotFoundWithoutBody";
    case FaultKind::WrongShape:
      return "WrongShape";
    case FaultKind::NotJSON:
      return "NotJSON";
    case FaultKind::CutShort:
      return "CutShort";
    case FaultKind::Refused:
      return "Refused";
    case FaultKind::Untrusted:
      return "UntrustedCertificate";
    case FaultKind::LargeErrorPage:
      return "ErrorPageOver1MiB";
    case FaultKind::Stalled:
      return "Stalled";
  }
  return "";
}

void PrintTo(const Cell& cell, std::ostream* os) { *os << Describe(cell.At).Name << " / " << NameOf(cell.Fault); }

// The requests' time limit in the time-out cells, and how long the service
// holds back its answer there.
constexpr int TimeLimitMs = 300;
constexpr int DelayMs = 1000;
// The stall limit in the stall cells, and how long the service holds back
// an answer there that never starts.
constexpr int StallSeconds = 1;
constexpr int StallDelayMs = 3000;

// One body that fails every record the tool reads: each member it names has
// the wrong type.
const std::string WrongShapeBody =
    R"({"access_token": 1, "refresh_token": 1, "error": 1, "compatible": "yes", "download-link": 1,)"
    R"( "channel-name": 1, "tev-supported": "yes", "product-name": 1, "message": 1, "total-updates": "three",)"
    R"( "updates": "none", "platform-name": 1})";
const std::string ServiceMessage = "the service has no such thing";
const std::string NotFoundBody = R"({"error": {"code": 404, "message": ")" + ServiceMessage + R"("}})";

// A port nothing listens on: bound, read and closed again.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("cannot find a free port");
  return ntohs(address.sin_port);
}

// Text whose "<n>" stands for any run of digits: times and byte counts in
// the transfer library's messages; and whose "<id>" stands for the six
// letters or digits that make a run's scratch folder its own. ("<url>" and
// "<home>" in a cell's text are replaced by the endpoint's address and the
// tool's home before.)
bool Matches(std::string_view text, std::string_view expected) {
  const size_t digitsHole = expected.find("<n>");
  const size_t idHole = expected.find("<id>");
  if (digitsHole == std::string_view::npos && idHole == std::string_view::npos) return text == expected;
  const bool digitsFirst = digitsHole < idHole;
  const size_t hole = digitsFirst ? digitsHole : idHole;
  if (text.substr(0, hole) != expected.substr(0, hole)) return false;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t end = hole;
  if (digitsFirst) {
    while (end < text.size() && isDigit(text[end])) ++end;
    if (end == hole) return false;
    return Matches(text.substr(end), expected.substr(hole + 3));
  }
  for (; end < text.size() && end < hole + 6; ++end) {
    const char c = text[end];
    if (!isDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) return false;
  }
  if (end != hole + 6) return false;
  return Matches(text.substr(end), expected.substr(hole + 4));
}

std::string Bytes(const std::string& content) { return "file " + content; }

// A file as the snapshot shows it: its bytes, but a large one (the tool's
// binary) by its size, inode and modification time, which any replacement
// or write changes, so that a snapshot does not read the binary twice a
// cell.
std::string FileState(const fsys::directory_entry& entry) {
  if (entry.file_size() <= (size_t{1} << 20)) return Bytes(support::ReadAll(entry.path()));
  struct stat st {};
  if (::stat(entry.path().c_str(), &st) != 0) return "unreadable file";
  return "file of " + std::to_string(st.st_size) + " bytes, inode " + std::to_string(st.st_ino) + ", modified " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The product folder: every path with its kind and bytes. config.yaml is
// compared on its own; the lock file holds the number of the last run and an
// update log the time of its run.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fsys::recursive_directory_iterator(root)) {
    const std::string name = fsys::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      tree[name] = "link " + fsys::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[name] = "folder";
    } else if (name == "updates/config.yaml" || name == "updates/update.lock" || name.starts_with("updates/tev/")) {
      tree[name] = "file";
    } else if (entry.is_regular_file()) {
      tree[name] = FileState(entry);
    } else {
      tree[name] = "special";
    }
  }
  return tree;
}

// config.yaml with the values a change may legitimately touch masked.
std::string MaskedConfig(const std::string& text, ConfigChange change) {
  std::vector<std::string> keys;
  if (change != ConfigChange::None) keys = {"refreshtoken", "accesstoken"};
  if (change == ConfigChange::TokensAndBackup) {
    keys.push_back("last.backup");
    keys.push_back("last.backup.size");
  }
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find_first_not_of(' ');
    // Written only once a backup with its manifest is recorded.
    if (change == ConfigChange::TokensAndBackup && start != std::string::npos &&
        line.compare(start, 21, "last.backup.manifest:") == 0) {
      continue;
    }
    for (const std::string& key : keys) {
      if (start != std::string::npos && line.compare(start, key.size() + 1, key + ":") == 0) {
        line = line.substr(0, start + key.size() + 1) + " <changed>";
      }
    }
    out += line + "\n";
  }
  return out;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {
 protected:
  static void SetUpTestSuite() {
    trusted = std::make_unique<support::TempDir>();
    untrusted = std::make_unique<support::TempDir>();
    trustedFiles = support::MakeTestCertificates(trusted->Path());
    untrustedFiles = support::MakeTestCertificates(untrusted->Path());
    closedPort = ClosedPort();
  }
  static void TearDownTestSuite() {
    trusted.reset();
    untrusted.reset();
  }

  static std::string closedURL() { return "https://127.0.0.1:" + std::to_string(closedPort); }

  static inline std::unique_ptr<support::TempDir> trusted, untrusted;
  static inline support::TestCertificates trustedFiles, untrustedFiles;
  static inline int closedPort = 0;
};

// One cell's world: a service over TLS that the run trusts, with the catalog,
// and a product in the endpoint's set-up.
struct World {
  World(Setup setup, const support::TestCertificates& certs)
      : service({.CertFile = certs.ServerCert, .KeyFile = certs.ServerKey}) {
    prepare(setup);
  }

  void prepare(Setup setup);

  std::string path(const std::string& relative) const { return product.Root() + "/" + relative; }
  std::string patternFolder() const { return product.InPlaceHome() + "/products/" + Pattern; }
  std::string lastBackup() const;

  LocalService service;
  TestProduct product;
  std::vector<std::string> args;
  std::string input;
};

void World::prepare(Setup setup) {
  const std::string zip = service.dir / "distribution.zip";
  EXPECT_EQ(updatesvc::WriteZip(zip,
                                {{Pattern + "/conf/a.conf", AConf, 0644},
                                 {Pattern + "/lib/core-1.0.jar", "PK\x03\x04 core 1.0", 0644},
                                 {Pattern + "/README.txt", "Read me.\n", 0644}},
                                0),
            std::nullopt);
  updatesvc::CatalogProduct entry{.Name = "store-server", .Version = "5.1.0", .KernelVersion = "4.9.0"};
  entry.Distribution = zip;
  updatesvc::CatalogUpdate update{.Level = 10,
                                  .Number = "0001",
                                  .Channel = "stable",
                                  .PlatformName = "basalt",
                                  .PlatformVersion = "4.9.0",
                                  .ModifiedFiles = {"conf/a.conf"}};
  update.Archive = service.dir / updatesvc::UpdateArchiveName(update);
  EXPECT_EQ(updatesvc::WriteZip(update.Archive,
                                {{"KAVO-BASALT-UPDATE-4.9.0-0001/basalt.home/conf/a.conf", AConfUpdated, 0644}}, 0),
            std::nullopt);
  if (setup != Setup::NewerTool) entry.Updates = {update};
  auto& data = service.service->State().Data;
  data.Products = {entry};
  if (setup == Setup::NewerTool) {
    data.CompatibleToolVersions = {"0.9.0"};
    data.ToolArchive = service.dir / "tool.zip";
    EXPECT_EQ(updatesvc::WriteZip(data.ToolArchive, {{"update/update", "#!/bin/sh\necho newer\n", 0755}}, 0),
              std::nullopt);
  }

  // The installed product, with an edit of the administrator's that the
  // update merges cleanly, the lock file every run takes and the folders a
  // run makes before it reports.
  support::WriteFile(path("conf/a.conf"), AConfEdited);
  support::WriteFile(path("lib/core-1.0.jar"), "PK\x03\x04 core 1.0");
  support::WriteFile(path("README.txt"), "Read me.\n");
  fsys::create_directories(path("updates/tev"));
  fsys::create_directories(path("updates/summary"));
  support::WriteFile(path("updates/update.lock"), "");

  if (setup == Setup::Login) {
    service.PointAt(product);
    args = {"-u", LocalService::Email, "-p", LocalService::Password};
    return;
  }
  const support::Tokens tokens = support::IssueTokens(service, LocalService::Email);
  config::InPlaceConfig record = service.Record(product, LocalService::Email, tokens.Refresh, tokens.Access);
  if (setup != Setup::Unregistered) {
    record.Product.Pattern = Pattern;
    record.Product.Name = "store-server";
    record.Product.Version = "5.1.0";
    record.Product.KernelVersion = "4.9.0";
    fsys::create_directories(patternFolder());
    fsys::copy_file(zip, patternFolder() + "/" + Pattern + ".zip");
  }
  if (setup != Setup::NoChannel && setup != Setup::Unregistered) record.Channel = "stable";
  if (setup == Setup::NoChannel) input = "\n";
  support::WriteFile(product.ConfigPath(), config::ToYaml(record), 0600);
}

std::string World::lastBackup() const {
  const std::string text = support::ReadAll(product.ConfigPath());
  const std::string key = "last.backup: ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  std::string value = text.substr(at + key.size(), end - at - key.size());
  if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

const std::string Problem = e2e::ConnectionProblem;
const std::string Unable = support::UnableToConnect + e2e::ConnectionProblem;
const std::string Busy = e2e::KeywordLine("servers are busy at the moment. Please try again later.") +
                         support::ReportProblemLine(UPDATE_CONTACT_PAGE_URL);

updatesvc::Fault FaultFor(const EndpointInfo& e, FaultKind kind, const std::string& closed,
                          const std::string& untrustedURL) {
  updatesvc::Fault f;
  f.Skip = e.Skip;
  switch (kind) {
    case FaultKind::TimeOut:
      // A download stalls in its body; an answer read whole never starts.
      if (e.Download) {
        f.StallAfter = 100;
      } else {
        f.DelayMs = DelayMs;
      }
      break;
    case FaultKind::Busy429:
      f = {.Status = 429, .Body = "<html>busy</html>", .ContentType = "text/html", .Skip = e.Skip};
      break;
    case FaultKind::Error500:
      f = {.Status = 500, .Body = "<html>broken</html>", .ContentType = "text/html", .Skip = e.Skip};
      break;
    case FaultKind::Unavailable503:
      f = {.Status = 503, .Body = "<html>away</html>", .ContentType = "text/html", .Skip = e.Skip};
      break;
    case FaultKind::NotFoundWithBody:
      f = {.Status = 404, .Body = NotFoundBody, .Skip = e.Skip};
      break;
    case FaultKind::NotFoundEmpty:
      f = {.Status = 404, .Body = "", .Skip = e.Skip};
      break;
    case FaultKind::WrongShape:
      f = {.Status = 200, .Body = WrongShapeBody, .Skip = e.Skip};
      break;
    case FaultKind::NotJSON:
      f = {.Status = 200, .Body = "<html>hello</html>", .ContentType = "text/html", .Skip = e.Skip};
      break;
    case FaultKind::CutShort:
      // A download's own bytes are cut; an answer read whole is a valid
      // start of a body.
      if (e.Download) {
        f.CutBodyAt = 100;
      } else {
        f = {.Status = 200, .Body = R"({"message": "0 update(s) available."})", .CutBodyAt = 5, .Skip = e.Skip};
      }
      break;
    case FaultKind::Refused:
      f = {.Status = 302, .Location = closed + e.Path, .Skip = e.Skip};
      break;
    case FaultKind::Untrusted:
      f = {.Status = 302, .Location = untrustedURL + e.Path, .Skip = e.Skip};
      break;
    case FaultKind::Stalled:
      // A download goes silent in its body; the size request, which reads
      // only the headers, waits for them.
      if (e.Download) {
        f.StallAfter = 100;
      } else {
        f.DelayMs = StallDelayMs;
      }
      break;
    case FaultKind::LargeErrorPage:
      f = {.Status = 404,
           .Body = "<html>" + std::string(size_t{2} << 20, 'x') + "</html>",
           .ContentType = "text/html",
           .Skip = e.Skip};
      break;
  }
  return f;
}

// What the tool prints before it makes the endpoint's request; the backup
// folder's name is known only after the run.
std::string Before(Endpoint at, const World& w) {
  const std::string checking = "Checking updates for store-server-5.1.0 via stable channel...\n\n";
  const std::string adding = e2e::AddingProduct;
  switch (at) {
    case Endpoint::PasswordGrant:
      return e2e::Banner + e2e::Authenticating;
    case Endpoint::RefreshGrant:
    case Endpoint::ToolVersion:
    case Endpoint::ToolDownload:
    case Endpoint::UpdateCheck:
      return e2e::Banner + (at == Endpoint::UpdateCheck ? checking : "");
    case Endpoint::DefaultChannel:
      return e2e::Banner + "Channel for '" + LocalService::Email + "': ";
    case Endpoint::ProductDetails:
      return e2e::Banner + adding;
    case Endpoint::DistributionSize:
    case Endpoint::DistributionDownload:
      return e2e::Banner + adding + "Downloading " + Pattern + " ...\n";
    case Endpoint::UpdateListing:
      // The updates are listed before the backup.
      return e2e::Banner + checking + "1 update(s) available.\n";
    case Endpoint::UpdateArchive:
    case Endpoint::Summary: {
      // A run that fails before the merge gives its backup up and leaves
      // config.yaml's record as it was: only its lines name the backup.
      const std::string backup =
          at == Endpoint::UpdateArchive ? "<home>/backup/" + std::string(Pattern) + "-<n>" : w.lastBackup();
      std::string text = e2e::Banner + checking + "1 update(s) available.\n\nBacking up product...\n" +
                         "Successfully backed up to : " + backup + "\n\n";
      text += "Downloading updates... [1/1]\n";
      if (at == Endpoint::UpdateArchive) return text;
      return text +
             "Downloading updates...\nInstalling updates...\nMerging configurations...\n"
             "Successfully completed merging configurations.\nPreparing summary...\n";
    }
  }
  return "";
}

using E = Endpoint;
using F = FaultKind;
const ConfigChange Tok = ConfigChange::Tokens;
const ConfigChange Bak = ConfigChange::TokensAndBackup;
const ProductChange Merged = ProductChange::Merged;

std::string ClientFailed(const std::string& reason) { return support::ClientDownloadFailed(reason); }

const std::string NotAvailable = e2e::KeywordLine("unable to download as the distribution is not available.");
const std::string ServiceSays = e2e::KeywordLine(ServiceMessage);
const std::string RefusedText = "Failed to connect to 127.0.0.1 port <n> after <n> ms: Couldn't connect to server";
const std::string UntrustedText = "SSL certificate problem: unable to get local issuer certificate";
// An archive of the newer tool that does not unpack is passed over.
const std::string NotInstalled = e2e::KeywordLine(
    "the newer version of the tool could not be installed; going on with this version reason: open "
    "<home>/updates/client-<id>/update.zip: Not a zip archive");
const std::string NoUpdates = e2e::NoUpdates();
// The progress line ends on standard output.
const std::string DistributionMismatch =
    "Downloading product store-server-5.1.0..." +
    e2e::KeywordLine(
        "your product distribution '<home>/products/store-server-5.1.0/store-server-5.1.0.zip' contains "
        "local modifications. MD5 check failed.") +
    "Please use the original product distribution.\n";
std::string UpdatesFailed(const std::string& reason) {
  return e2e::KeywordLine("unable to download updates reason: " + reason);
}
const std::string UpdateNotAvailable =
    e2e::KeywordLine("update is not avaialable in KAVO Update: KAVO-BASALT-UPDATE-4.9.0-0001.zip");
const std::string NotASummary =
    e2e::KeywordLine("unable to generate the update summary. reason: the update service's answer is not a PDF");
const std::string StalledText =
    "the transfer from '127.0.0.1' stalled: no data for " + std::to_string(StallSeconds) + " seconds.";
const std::string UpdateMismatch = e2e::KeywordLine(
    "the downloaded update 'KAVO-BASALT-UPDATE-4.9.0-0001.zip' does not match the MD5 sum given by "
    "KAVO Update; it was not stored");

// clang-format off
const std::vector<Cell> Cells = {
  // The password grant: nothing is stored before it.
  {E::PasswordGrant, F::TimeOut, Unable},
  {E::PasswordGrant, F::Busy429, Problem},
  {E::PasswordGrant, F::Error500, Problem},
  {E::PasswordGrant, F::Unavailable503, Problem},
  {E::PasswordGrant, F::NotFoundWithBody, Problem},
  {E::PasswordGrant, F::NotFoundEmpty, Problem},
  {E::PasswordGrant, F::WrongShape, Problem},
  {E::PasswordGrant, F::NotJSON, Problem},
  {E::PasswordGrant, F::CutShort, Unable},
  {E::PasswordGrant, F::Refused, Unable},
  {E::PasswordGrant, F::Untrusted, Unable},
  // The refresh grant renews the stored login first thing.
  {E::RefreshGrant, F::TimeOut, Unable},
  {E::RefreshGrant, F::Busy429, Problem},
  {E::RefreshGrant, F::Error500, Problem},
  {E::RefreshGrant, F::Unavailable503, Problem},
  {E::RefreshGrant, F::NotFoundWithBody, Problem},
  {E::RefreshGrant, F::NotFoundEmpty, Problem},
  {E::RefreshGrant, F::WrongShape, Problem},
  {E::RefreshGrant, F::NotJSON, Problem},
  {E::RefreshGrant, F::CutShort, Unable},
  {E::RefreshGrant, F::Refused, Unable},
  {E::RefreshGrant, F::Untrusted, Unable},
  // From here on the renewed login is stored.
  {E::ToolVersion, F::TimeOut, Unable, 1, Tok},
  {E::ToolVersion, F::Busy429, Busy, 1, Tok},
  {E::ToolVersion, F::Error500, Problem, 1, Tok},
  {E::ToolVersion, F::Unavailable503, Problem, 1, Tok},
  {E::ToolVersion, F::NotFoundWithBody, Problem, 1, Tok},
  {E::ToolVersion, F::NotFoundEmpty, Problem, 1, Tok},
  {E::ToolVersion, F::WrongShape, Problem, 1, Tok},
  {E::ToolVersion, F::NotJSON, Problem, 1, Tok},
  {E::ToolVersion, F::CutShort, Unable, 1, Tok},
  {E::ToolVersion, F::Refused, Unable, 1, Tok},
  {E::ToolVersion, F::Untrusted, Unable, 1, Tok},
  // The newer tool: an answer that is not the archive ends the run; an
  // archive that does not unpack is passed over, and this version goes on
  // (to a check that finds nothing to do).
  {E::ToolDownload, F::TimeOut, ClientFailed("GET <url>: Operation timed out after <n> milliseconds with <n> out of <n> bytes received"), 1, Tok},
  {E::ToolDownload, F::Busy429, ClientFailed("429 Too Many Requests"), 1, Tok},
  {E::ToolDownload, F::Error500, ClientFailed("500 Internal Server Error"), 1, Tok},
  {E::ToolDownload, F::Unavailable503, ClientFailed("503 Service Unavailable"), 1, Tok},
  {E::ToolDownload, F::NotFoundWithBody, ClientFailed("404 Not Found"), 1, Tok},
  {E::ToolDownload, F::NotFoundEmpty, ClientFailed("404 Not Found"), 1, Tok},
  {E::ToolDownload, F::WrongShape, NotInstalled + NoUpdates, 0, Tok},
  {E::ToolDownload, F::NotJSON, NotInstalled + NoUpdates, 0, Tok},
  {E::ToolDownload, F::CutShort, ClientFailed("GET <url>: transfer closed with <n> bytes remaining to read"), 1, Tok},
  {E::ToolDownload, F::Refused, ClientFailed("GET <url>: " + RefusedText), 1, Tok},
  {E::ToolDownload, F::Untrusted, ClientFailed("GET <url>: " + UntrustedText), 1, Tok},
  {E::ToolDownload, F::Stalled, ClientFailed(StalledText), 1, Tok},
  // The service's default channel, asked for after an empty answer at the prompt.
  {E::DefaultChannel, F::TimeOut, Unable, 1, Tok},
  {E::DefaultChannel, F::Busy429, Busy, 1, Tok},
  {E::DefaultChannel, F::Error500, Problem, 1, Tok},
  {E::DefaultChannel, F::Unavailable503, Problem, 1, Tok},
  {E::DefaultChannel, F::NotFoundWithBody, ServiceSays, 1, Tok},
  {E::DefaultChannel, F::NotFoundEmpty, Problem, 1, Tok},
  {E::DefaultChannel, F::WrongShape, Problem, 1, Tok},
  {E::DefaultChannel, F::NotJSON, Problem, 1, Tok},
  {E::DefaultChannel, F::CutShort, Unable, 1, Tok},
  {E::DefaultChannel, F::Refused, Unable, 1, Tok},
  {E::DefaultChannel, F::Untrusted, Unable, 1, Tok},
  // Registration: config.yaml gets the product only at its end.
  {E::ProductDetails, F::TimeOut, Unable, 1, Tok},
  {E::ProductDetails, F::Busy429, Busy, 1, Tok},
  {E::ProductDetails, F::Error500, Problem, 1, Tok},
  {E::ProductDetails, F::Unavailable503, Problem, 1, Tok},
  {E::ProductDetails, F::NotFoundWithBody, ServiceSays, 1, Tok},
  {E::ProductDetails, F::NotFoundEmpty, Problem, 1, Tok},
  {E::ProductDetails, F::WrongShape, Problem, 1, Tok},
  {E::ProductDetails, F::NotJSON, Problem, 1, Tok},
  {E::ProductDetails, F::CutShort, Unable, 1, Tok},
  {E::ProductDetails, F::Refused, Unable, 1, Tok},
  {E::ProductDetails, F::Untrusted, Unable, 1, Tok},
  {E::ProductDetails, F::LargeErrorPage, Problem, 1, Tok},
  {E::DistributionSize, F::TimeOut, Unable, 1, Tok},
  {E::DistributionSize, F::Busy429, Busy, 1, Tok},
  {E::DistributionSize, F::Error500, Problem, 1, Tok},
  {E::DistributionSize, F::Unavailable503, Problem, 1, Tok},
  {E::DistributionSize, F::NotFoundWithBody, NotAvailable, 1, Tok},
  {E::DistributionSize, F::NotFoundEmpty, NotAvailable, 1, Tok},
  {E::DistributionSize, F::WrongShape, DistributionMismatch, 1, Tok, ProductChange::None, "\n"},
  {E::DistributionSize, F::NotJSON, DistributionMismatch, 1, Tok, ProductChange::None, "\n"},
  // The size request reads only the headers: the download after it is cut.
  {E::DistributionSize, F::CutShort, Unable, 1, Tok},
  {E::DistributionSize, F::Refused, Unable, 1, Tok},
  {E::DistributionSize, F::Untrusted, Unable, 1, Tok},
  {E::DistributionSize, F::Stalled, e2e::KeywordLine(StalledText), 1, Tok},
  {E::DistributionDownload, F::TimeOut, Unable, 1, Tok},
  {E::DistributionDownload, F::Busy429, Busy, 1, Tok},
  {E::DistributionDownload, F::Error500, Problem, 1, Tok},
  {E::DistributionDownload, F::Unavailable503, Problem, 1, Tok},
  {E::DistributionDownload, F::NotFoundWithBody, NotAvailable, 1, Tok},
  {E::DistributionDownload, F::NotFoundEmpty, NotAvailable, 1, Tok},
  {E::DistributionDownload, F::WrongShape, DistributionMismatch, 1, Tok, ProductChange::None, "\n"},
  {E::DistributionDownload, F::NotJSON, DistributionMismatch, 1, Tok, ProductChange::None, "\n"},
  {E::DistributionDownload, F::CutShort, Unable, 1, Tok},
  {E::DistributionDownload, F::Refused, Unable, 1, Tok},
  {E::DistributionDownload, F::Untrusted, Unable, 1, Tok},
  {E::DistributionDownload, F::LargeErrorPage, NotAvailable, 1, Tok},
  {E::DistributionDownload, F::Stalled, e2e::KeywordLine(StalledText), 1, Tok},
  // The check: the service's refusal with its message takes the check's
  // line, and no update applies.
  {E::UpdateCheck, F::TimeOut, Unable, 1, Tok},
  {E::UpdateCheck, F::Busy429, Busy, 1, Tok},
  {E::UpdateCheck, F::Error500, Problem, 1, Tok},
  {E::UpdateCheck, F::Unavailable503, Problem, 1, Tok},
  {E::UpdateCheck, F::NotFoundWithBody, ServiceMessage + "\n", 0, Tok},
  {E::UpdateCheck, F::NotFoundEmpty, Problem, 1, Tok},
  {E::UpdateCheck, F::WrongShape, Problem, 1, Tok},
  {E::UpdateCheck, F::NotJSON, Problem, 1, Tok},
  {E::UpdateCheck, F::CutShort, Unable, 1, Tok},
  {E::UpdateCheck, F::Refused, Unable, 1, Tok},
  {E::UpdateCheck, F::Untrusted, Unable, 1, Tok},
  {E::UpdateCheck, F::LargeErrorPage, Problem, 1, Tok},
  // The listing comes before the backup: nothing but the tokens changes.
  {E::UpdateListing, F::TimeOut, Unable, 1, Tok},
  {E::UpdateListing, F::Busy429, Busy, 1, Tok},
  {E::UpdateListing, F::Error500, Problem, 1, Tok},
  {E::UpdateListing, F::Unavailable503, Problem, 1, Tok},
  {E::UpdateListing, F::NotFoundWithBody, ServiceSays, 1, Tok},
  {E::UpdateListing, F::NotFoundEmpty, Problem, 1, Tok},
  {E::UpdateListing, F::WrongShape, Problem, 1, Tok},
  {E::UpdateListing, F::NotJSON, Problem, 1, Tok},
  {E::UpdateListing, F::CutShort, Unable, 1, Tok},
  {E::UpdateListing, F::Refused, Unable, 1, Tok},
  {E::UpdateListing, F::Untrusted, Unable, 1, Tok},
  // Archives keep their connection for the next one, so the transfer reads
  // their length as announced.
  {E::UpdateArchive, F::TimeOut, UpdatesFailed("GET <url>: Operation timed out after <n> milliseconds with <n> out of <n> bytes received"), 1, Tok},
  {E::UpdateArchive, F::Busy429, Busy, 1, Tok},
  {E::UpdateArchive, F::Error500, Problem, 1, Tok},
  {E::UpdateArchive, F::Unavailable503, Problem, 1, Tok},
  {E::UpdateArchive, F::NotFoundWithBody, UpdateNotAvailable, 1, Tok},
  {E::UpdateArchive, F::NotFoundEmpty, UpdateNotAvailable, 1, Tok},
  {E::UpdateArchive, F::WrongShape, UpdateMismatch, 1, Tok},
  {E::UpdateArchive, F::NotJSON, UpdateMismatch, 1, Tok},
  {E::UpdateArchive, F::CutShort, UpdatesFailed("the transfer ended after 100 of <n> bytes"), 1, Tok},
  {E::UpdateArchive, F::Refused, Unable, 1, Tok},
  {E::UpdateArchive, F::Untrusted, Unable, 1, Tok},
  {E::UpdateArchive, F::LargeErrorPage, UpdateNotAvailable, 1, Tok},
  {E::UpdateArchive, F::Stalled, UpdatesFailed(StalledText), 1, Tok},
  // The summary is asked for once the update is merged into the product.
  {E::Summary, F::TimeOut, Unable, 1, Bak, Merged},
  {E::Summary, F::Busy429, Busy, 1, Bak, Merged},
  {E::Summary, F::Error500, Problem, 1, Bak, Merged},
  {E::Summary, F::Unavailable503, Problem, 1, Bak, Merged},
  {E::Summary, F::NotFoundWithBody, Problem, 1, Bak, Merged},
  {E::Summary, F::NotFoundEmpty, Problem, 1, Bak, Merged},
  {E::Summary, F::WrongShape, NotASummary, 1, Bak, Merged},
  {E::Summary, F::NotJSON, NotASummary, 1, Bak, Merged},
  {E::Summary, F::CutShort, Unable, 1, Bak, Merged},
  {E::Summary, F::Refused, Unable, 1, Bak, Merged},
  {E::Summary, F::Untrusted, Unable, 1, Bak, Merged},
};
// clang-format on

TEST_P(FaultMatrix, Cell) {
  const Cell& cell = GetParam();
  const EndpointInfo e = Describe(cell.At);
  // A service whose certificate another authority signed.
  LocalService distrusted{{.CertFile = untrustedFiles.ServerCert, .KeyFile = untrustedFiles.ServerKey}};
  World w(e.From, trustedFiles);
  const bool direct =
      cell.At == Endpoint::PasswordGrant && (cell.Fault == FaultKind::Refused || cell.Fault == FaultKind::Untrusted);
  if (direct) {
    // The first request has no redirect before it: the product points at
    // the address itself.
    w.service.PointAt(w.product, "", "", "", cell.Fault == FaultKind::Refused ? closedURL() : distrusted.URL());
  } else {
    w.service.service->SetFault(e.Path, FaultFor(e, cell.Fault, closedURL(), distrusted.URL()));
  }
  const std::string configBefore = support::ReadAll(w.product.ConfigPath());
  std::map<std::string, std::string> productBefore = Snapshot(w.product.Root());

  support::RunOptions options = w.product.RunEnv();
  options.Env["SSL_CERT_FILE"] = trustedFiles.CACert;
  if (cell.Fault == FaultKind::TimeOut) options.Env["UPDATE_TIME_LIMIT_MS"] = std::to_string(TimeLimitMs);
  if (cell.Fault == FaultKind::Stalled) options.Env["UPDATE_STALL_SECONDS"] = std::to_string(StallSeconds);
  options.Stdin = w.input;
  const Result r = support::RunProgram(w.product.Binary(), w.args, options);

  std::string expectedErr = Before(cell.At, w) + cell.Tail;
  // A run that fails after the merge says so last, and its journal stays
  // for the next run to finish it.
  if (cell.Product == ProductChange::Merged) {
    const std::string backup = YAML::LoadFile(w.product.ConfigPath())["product"]["last.backup"].as<std::string>("");
    expectedErr += e2e::MergedNote(10, backup);
  }
  for (const auto& [hole, text] :
       {std::pair<std::string, std::string>{"<url>", w.service.URL() + e.Path}, {"<home>", w.product.InPlaceHome()}}) {
    if (const size_t at = expectedErr.find(hole); at != std::string::npos) expectedErr.replace(at, hole.size(), text);
  }
  EXPECT_TRUE(Matches(r.Err, expectedErr)) << "standard error:\n" << r.Err << "\nexpected:\n" << expectedErr;
  EXPECT_EQ(r.Out, cell.Out);
  EXPECT_EQ(r.Status, cell.Status);
  std::map<std::string, std::string> productAfter = Snapshot(w.product.Root());
  EXPECT_EQ(MaskedConfig(support::ReadAll(w.product.ConfigPath()), cell.Config),
            MaskedConfig(configBefore, cell.Config));
  if (cell.Product == ProductChange::Merged) {
    productBefore["conf/a.conf"] = Bytes(AConfMerged);
    EXPECT_TRUE(productAfter.contains("updates/run-journal.yaml"));
    productAfter.erase("updates/run-journal.yaml");
    // The merge's old versions stay until the update log is written.
    EXPECT_TRUE(productAfter.contains("updates/old-versions"));
    std::erase_if(productAfter, [](const auto& entry) { return entry.first.starts_with("updates/old-versions"); });
    productBefore["LICENSE.txt"] = Bytes(support::ReadAll(UPDATE_LICENCE_FILE));
    // The run changed the product: its record says it failed, and why.
    const std::vector<std::string> records = support::NamesIn(w.product.Root() + "/updates/history");
    ASSERT_EQ(records.size(), 1u);
    const auto record = nlohmann::json::parse(support::ReadAll(w.product.Root() + "/updates/history/" + records[0]));
    EXPECT_EQ(record["result"], "failed");
    EXPECT_EQ(record["to"], 10);
    EXPECT_NE(r.Err.find(e2e::KeywordLine(record["message"].get<std::string>())), std::string::npos)
        << record["message"];
    std::erase_if(productAfter, [](const auto& entry) { return entry.first.starts_with("updates/history"); });
  }
  EXPECT_EQ(productAfter, productBefore);
  // Before the merge nothing of the run stays, its backup neither.
  if (cell.At == Endpoint::UpdateArchive) {
    EXPECT_TRUE(fsys::is_empty(w.product.InPlaceHome() + "/backup")) << r.Err;
  }
  if (!e.Landing.empty()) {
    const std::string landing = w.product.InPlaceHome() + "/" + e.Landing;
    EXPECT_TRUE(!fsys::exists(landing) || fsys::is_empty(landing)) << landing;
  }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, FaultMatrix, ::testing::ValuesIn(Cells),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                           return std::string(Describe(info.param.At).Name) + "_" + NameOf(info.param.Fault);
                         });

}  // namespace
}  // namespace fault_matrix
