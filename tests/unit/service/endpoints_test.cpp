/*
 * Runs the calls to the update service's endpoints against a local service and checks what each
 * one prints and how its process ends. The fixture starts the service, issues a token and points a
 * repository record at it. A test then plants a fault for one path where it needs a special
 * answer, makes the call in a forked child, and compares the child's output, error text and exit
 * status with an expected triple. What was sent is checked in the parent, through the requests the
 * service recorded. The archive download has a derived fixture that adds certificates, so that its
 * requests go over TLS.
 */
#include "service/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "console/log.h"
#include "console/output.h"
#include "settings/settings.h"
#include "support/fs_helpers.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/server_process.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/tls.h"
#include "updates/listing.h"

// Named: the test files are compiled together in batches, and another file
// may use the same names at file scope.
namespace endpoints {
namespace {

using support::LocalService;
using support::Result;
using support::RunInChild;

// The text that ends a run when the answer is of no use. It names the contact page, so SetUp has
// to store the same page in the settings or no comparison would match.
const std::string problem = support::ConnectionProblem(support::TestContactPage);
// The last segment is the version handed to CheckWithTEVAdminForUpdates below. Faults are planted
// by path, so the two must change together.
const std::string versionPath = "/tevadmin/3.0.0/version/zu-rerev/1.0.0";
const std::string channelPath = "/channels/3.0.0/default";

// The process-wide configuration points at a local service with a valid
// login, as it does once the run has authenticated. The service runs in a
// process of its own, so that RunInChild forks a test process without
// server threads.
class Endpoints : public ::testing::Test {
 protected:
  // Recording is on by default because the tests read headers back. A derived fixture that passes
  // its own options replaces this default and has to ask for recording itself.
  explicit Endpoints(LocalService::Options options = {.RecordRequests = true}) : service(options) {}
  void SetUp() override {
    settings::ContactPageURL = support::TestContactPage;
    // A proxy set on the machine would take the requests meant for the local service. The children
    // inherit this environment through fork, so clearing it once here is enough. libcurl reads the
    // plain http variable in lower case only, so HTTP_PROXY needs no clearing.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    const support::Tokens tokens = service.IssueTokens(LocalService::Email);
    // The address and the token exist only once the service runs, so the record is filled here and
    // not where it is declared.
    repository = config::UpdateRepository{true, "r", service.URL(), "", "", "", tokens.Access};
  }
  // Puts a planned answer in place of the service's own for one path. An empty type leaves the
  // fault's default content type alone.
  void answer(const std::string& path, int status, const std::string& body, const std::string& type = "") {
    updatesvc::Fault fault;
    fault.Status = status;
    fault.Body = body;
    if (!type.empty()) fault.ContentType = type;
    service.SetFault(path, fault);
  }
  const config::UpdateRepository& repo() { return repository; }

  support::LocalServiceProcess service;
  config::UpdateRepository repository;
};

TEST_F(Endpoints, DefaultChannelAsTheServiceAnswersIt) {
  struct Case {
    int Status;  // 0: the service's own answer
    std::string Body;
    Result Expected;
  };
  // An empty object is a valid answer and yields an empty channel name. A 404 shows the service's
  // own message only if the body is its JSON error; an HTML page, a number where a string belongs,
  // or a 503 all end in the general text with status 1.
  const Case cases[] = {
      {0, "", {"stable", "", 0}},
      {200, "{}", {"", "", 0}},
      {200, R"({"channel-name":"beta","other":1})", {"beta", "", 0}},
      {404,
       R"({"error":{"code":404,"message":"no channel for this product"}})",
       {"", "kavo-update: no channel for this product\n", 1}},
      {404, "<html>not found</html>", {"", problem, 1}},
      {200, R"({"channel-name":7})", {"", problem, 1}},
      {503, "", {"", problem, 1}},
  };
  for (const auto& c : cases) {
    // Each case starts without the fault of the one before; a status of 0 then means that the
    // service answers for itself, which gives "stable" in the first row.
    service.ClearFaults();
    if (c.Status != 0) answer(channelPath, c.Status, c.Body);
    // A failing call ends its whole process with status 1, so it runs in a child while the parent
    // stays alive to compare.
    EXPECT_EQ(RunInChild([this] { support::SayInChild(service::GetDefaultChannel(repo())); }), c.Expected) << c.Body;
  }
  // The last request is the one of the 503 row. The recorder hides the token, so the header check
  // proves that a bearer token was sent, not which one.
  const auto seen = service.Requests().back();
  EXPECT_EQ(seen.Path, channelPath);
  EXPECT_EQ(seen.Header("Authorization"), "Bearer <redacted>");
  EXPECT_EQ(seen.Header("Accept"), "application/json");
}

// A listing that names one update number twice is refused as such before
// anything is downloaded; distinct numbers pass.
TEST_F(Endpoints, AListingThatNamesAnUpdateTwiceIsRefused) {
  // The last five segments repeat the arguments of the call below: store-server, 5.1.0, stable, -1
  // and 0. If either side changes alone, the planted listing is not the one fetched.
  const std::string path = "/updates/3.0.0/list/store-server/5.1.0/stable/-1/0";
  // Builds one entry of a listing. The number goes into both the update number and the file name,
  // and the level serves as the timestamp: update("0001", 10) has timestamp 10 and a link ending
  // in -0001.zip.
  const auto update = [](const std::string& number, int level) {
    return R"({"update-no": ")" + number + R"(", "md5-sum": "ab", "timestamp": )" + std::to_string(level) +
           R"(, "download-url": "https://h/KAVO-BASALT-UPDATE-4.9.0-)" + number + R"(.zip"})";
  };
  const auto body = [](const std::string& updates) {
    return R"({"platform-name": "basalt", "platform-version": "4.9.0", "updates": [)" + updates + "]}";
  };
  // The repeated 0001 has timestamp 30 instead of 10 and stands apart from the first one.
  // Comparing whole entries, or neighbours only, would therefore miss it; the number alone
  // decides.
  const std::pair<std::string, Result> cases[] = {
      {body(update("0001", 10) + ", " + update("0002", 20)), {"2", "", 0}},
      {body(update("0001", 10) + ", " + update("0002", 20) + ", " + update("0001", 30)),
       {"", support::KeywordLine("the update service listed the update '0001' twice."), 1}},
  };
  for (const auto& [listing, expected] : cases) {
    answer(path, 200, listing, "application/json");
    EXPECT_EQ(RunInChild([this] {
                const auto listed =
                    updates::GetRemoteUpdatesInfoBasedFileList(repo(), "store-server", "5.1.0", "stable", -1, 0);
                // Reached only when the listing is accepted. A refusal ends the child inside the
                // call above, which is why the second case expects no output.
                support::SayInChild(std::to_string(listed->Updates.size()));
              }),
              expected)
        << listing;
  }
}

TEST_F(Endpoints, ToolVersionLinkOnlyWhenNotCompatible) {
  struct Case {
    int Status;
    std::string Body;
    Result Expected;
  };
  // Only "compatible": true holds the link back. When the key is missing the tool counts as not
  // compatible and the link is printed; false without a link prints an empty string, which looks
  // the same as compatible.
  const Case cases[] = {
      {0, "", {"", "", 0}},
      {200, R"({"compatible":true,"download-link":"https://x/u.zip"})", {"", "", 0}},
      {200, R"({"download-link":"https://x/u.zip"})", {"https://x/u.zip", "", 0}},
      {200, R"({"compatible":false})", {"", "", 0}},
      // The service's reason stays out of sight without --verbose.
      {404, R"({"error":{"code":404,"message":"version retired"}})", {"", problem, 1}},
      {404, "not json", {"", problem, 1}},
  };
  for (const auto& c : cases) {
    service.ClearFaults();
    if (c.Status != 0) answer(versionPath, c.Status, c.Body);
    EXPECT_EQ(RunInChild([this] { support::SayInChild(service::CheckWithTEVAdminForUpdates("1.0.0", repo())); }),
              c.Expected)
        << c.Body;
  }
  EXPECT_EQ(service.Requests().back().Header("Authorization"), "Bearer <redacted>");

  // The same 404 as in the table, now in verbose mode: the status line, the note for a 404 and the
  // service's own reason come before the general text, in that order.
  answer(versionPath, 404, R"({"error":{"code":404,"message":"version retired"}})");
  EXPECT_EQ(
      RunInChild([this] {
        // Switched on inside the child, so the mode ends with it and later tests stay quiet.
        console::EnableVerboseMode();
        service::CheckWithTEVAdminForUpdates("1.0.0", repo());
      }),
      (Result{"", "Status Code: 404 Not Found\nkavo-update: resource not found\nversion retired\n" + problem, 1}));
}

// The archive comes over verified TLS only.
class ToolDownload : public Endpoints {
 protected:
  // The options are needed before the base class is constructed, when no member of this object
  // exists yet. That is why tlsOptions and caFile are static.
  ToolDownload() : Endpoints(tlsOptions()) {}
  static LocalService::Options tlsOptions() {
    // Static, so that the folder stays in place while the service uses the files in it, and the
    // certificates are made once for all fixtures of the process.
    static support::TempDir certs;
    static const auto files = support::MakeTestCertificates(certs.Path());
    caFile = files.CACert;
    return {.CertFile = files.ServerCert, .KeyFile = files.ServerKey, .RecordRequests = true};
  }
  // SSL_CERT_FILE tells the child which CA to trust; without it the check of the local service's
  // certificate would fail. TearDown unsets it so that later tests in this process are not tied to
  // that CA.
  void SetUp() override {
    Endpoints::SetUp();
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    // The service is given the path before the file is written, so the content has to be read
    // later than this call.
    service.SetToolArchive(dir / "tool.zip");
    support::WriteFile(dir / "tool.zip", archive);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  Result download(const std::string& target, const std::string& url) {
    return RunInChild([&] { service::DownloadInPlaceClient(target, url); });
  }

  inline static std::string caFile;
  // The bytes are compared, not unpacked, so only the start looks like a zip file. The 300020
  // bytes are also far above the 1000-byte limit used in the full disk case.
  const std::string archive = std::string("PK\3\4 the newer tool ") + std::string(300000, 'x');
  support::TempDir dir;
};

TEST_F(ToolDownload, SavesTheArchiveAndRefusesEverythingElse) {
  const std::string target = dir / "update.zip";
  const std::string link = service.URL() + updatesvc::ToolArchivePath;
  // The leftover has 400026 bytes and the archive 300020. Writing over it without truncating would
  // leave an old tail, which the comparison of the content would show.
  support::WriteFile(target, "an older, longer leftover " + std::string(400000, 'o'));
  EXPECT_EQ(download(target, link), (Result{"", "", 0}));
  EXPECT_EQ(support::ReadAll(target), archive);
  // No token goes to wherever the link points.
  EXPECT_EQ(service.Requests().back().Header("Authorization"), "");

  using support::ClientDownloadFailed;
  // The error text carries the status and nothing of the page that came with it.
  answer(updatesvc::ToolArchivePath, 404, "<html>gone</html>", "text/html");
  EXPECT_EQ(download(target, link), (Result{"", ClientDownloadFailed("404 Not Found"), 1}));

  // The service announces 1000 bytes and stops after 10, hence the 990 bytes remaining in the
  // expected message.
  updatesvc::Fault cut;
  cut.Status = 200;
  cut.Body = std::string(1000, 'z');
  cut.CutBodyAt = 10;
  service.SetFault(updatesvc::ToolArchivePath, cut);
  EXPECT_EQ(
      download(target, link),
      (Result{"", ClientDownloadFailed("GET " + link + ": transfer closed with 990 bytes remaining to read"), 1}));

  // The scheme is refused before a connection is tried, so nothing has to listen on port 1.
  const std::string plain = "http://127.0.0.1:1/update.zip";
  EXPECT_EQ(
      download(target, plain),
      (Result{"", ClientDownloadFailed("GET " + plain + ": Protocol \"http\" not supported or disabled in libcurl"),
              1}));

  // A redirect must not lead from TLS to plain HTTP either. The message names the link first asked
  // for, not the address it was sent on to.
  updatesvc::Fault redirect;
  redirect.Status = 302;
  redirect.Location = plain;
  service.SetFault(updatesvc::ToolArchivePath, redirect);
  EXPECT_EQ(
      download(target, link),
      (Result{"", ClientDownloadFailed("GET " + link + ": Protocol \"http\" not supported or disabled in libcurl"),
              1}));

  // A full disk while the archive arrives.
  service.ClearFaults();
  // The size limit is set inside the child, so the test process can go on writing files of its
  // own.
  EXPECT_EQ(
      RunInChild([&] { support::WithFileSizeLimit(1000, [&] { service::DownloadInPlaceClient(target, link); }); }),
      (Result{"", support::CannotCreateFile(target, "write " + target + ": File too large"), 1}));

  // The folder is not created on demand: the error comes from opening the file, where the case
  // before failed at writing.
  const std::string missing = dir / "no-such-folder/update.zip";
  EXPECT_EQ(download(missing, link),
            (Result{"", support::CannotCreateFile(missing, "open " + missing + ": No such file or directory"), 1}));
}

}  // namespace
}  // namespace endpoints
