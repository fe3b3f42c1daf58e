// The local update service's update check, listing and archive downloads,
// in process, through a real client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api.h"
#include "data.h"
#include "fs/digest.h"
#include "server.h"
#include "support/fs_helpers.h"
#include "support/service.h"

// Named: the test files are compiled together in batches, and another file
// may use the same names at file scope.
namespace update_api {
namespace {

using Json = nlohmann::json;
using support::LocalService;
using updatesvc::CatalogProduct;
using updatesvc::CatalogUpdate;

// The number goes into the archive, added and removed names, so two updates share only the
// modified file. The archive path is relative to the service's folder, where the fixture writes a
// file of that name.
CatalogUpdate update(const std::string& number, int64_t level, const std::string& channel) {
  return {.Level = level,
          .Number = number,
          .Channel = channel,
          .PlatformName = "basalt",
          .PlatformVersion = "4.9.0",
          .Archive = "updates/" + number + ".zip",
          .ModifiedFiles = {"repository/conf/deployment.toml"},
          .AddedFiles = {"lib/new-" + number + ".jar"},
          .RemovedFiles = {"old/" + number}};
}

// Gives equal values on each call, so a test can build its own copy and compare it with what the
// running service was given. Levels 10, 20 and 30 are stable; 40 is the one beta level.
CatalogProduct storeServer() {
  CatalogProduct p{.Name = "store-server", .Version = "5.1.0", .KernelVersion = "4.9.0"};
  // Out of level order on purpose: the service lists in catalog order.
  p.Updates = {update("0002", 20, "stable"), update("0001", 10, "stable"), update("0003", 30, "stable"),
               update("0004", 40, "beta")};
  p.SecurityMessage = "apply soon";
  return p;
}

// Compared with the raw body, so an answer must match byte for byte: dump() adds no spaces, and
// the object's keys come out sorted, "code" before "message".
std::string errorBody(int code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class UpdateAPI : public ::testing::Test {
 protected:
  // store-server stays first because a test reaches it as Products[0]. old-server is there to be
  // refused: it has no updates and is marked unsupported.
  UpdateAPI() : svc({.Products = {storeServer(), {.Name = "old-server", .Version = "1.0", .Supported = false}}}) {
    std::filesystem::create_directory(svc.dir / "updates");
    // Makes the argument differ per archive, 71680 up to 71683, so that no two archives are asked
    // for alike.
    size_t n = 0;
    for (const auto& u : storeServer().Updates) {
      support::WriteFile(svc.dir / u.Archive, support::BinaryContent(70 * 1024 + n++));
    }
    // Issued for LocalService::Email, the address the listing's own token is later expected to
    // carry.
    access = support::IssueTokens(svc, LocalService::Email).Access;
  }

  httplib::Result get(const std::string& path, const std::string& bearer) {
    return support::GetWithBearer(svc, path, bearer);
  }

  LocalService svc;
  std::string access;
};

TEST_F(UpdateAPI, CheckCountsTheChannelsUpdatesBetweenTheLevels) {
  struct Case {
    std::string Levels;  // channel/from/to
    int Count;
  };
  // The lower level is excluded, the upper one included, and an upper level of 0 sets no limit:
  // 10/20 counts just level 20, while 10/0 counts 20 and 30. A negative upper level matches
  // nothing. A channel without updates gives a count of 0 with status 200, not an error.
  const Case cases[] = {
      {"stable/-1/0", 3}, {"stable/10/0", 2}, {"stable/10/20", 1}, {"stable/30/0", 0},
      {"stable/0/-5", 0}, {"beta/-1/0", 1},   {"alpha/-1/0", 0},   {"stable/-1/10", 1},
  };
  for (const Case& c : cases) {
    const auto r = get("/updates/3.0.0/check-updates/store-server/5.1.0/" + c.Levels, access);
    ASSERT_TRUE(r) << c.Levels;
    EXPECT_EQ(r->status, 200) << c.Levels;
    // Compared as parsed JSON, so key order is free but a missing or additional key fails. The
    // security message is blank when no update is due.
    EXPECT_EQ(Json::parse(r->body), (Json{{"message", std::to_string(c.Count) + " update(s) available."},
                                          {"security-message", c.Count > 0 ? "apply soon" : ""},
                                          {"total-updates", c.Count}}))
        << c.Levels;
  }
  // The service runs in this process, so a change to its state shows in the next answer. A
  // CheckMessage that is set replaces the counted sentence.
  svc.service->State().Data.Products[0].CheckMessage = "Updates are due.";
  const auto r = get("/updates/3.0.0/check-updates/store-server/5.1.0/stable/-1/0", access);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body)["message"], "Updates are due.");
}

TEST_F(UpdateAPI, CheckAndListRefusals) {
  struct Case {
    std::string Path;  // after the call's name
    // "access" stands for the fixture's token and is swapped in at the call; other text is passed
    // on as it is.
    std::string Bearer;
    int Status;
    std::string Body;
  };
  // A level that is no number, an empty one and a missing one get the same 404, which differs from
  // the 404 for an unknown product.
  const Case cases[] = {
      {"store-server/9.9/stable/-1/0", "access", 404, errorBody(404, "product 'store-server-9.9' is not available.")},
      {"old-server/1.0/stable/-1/0", "access", 403,
       errorBody(403, "product 'old-server-1.0' is not supported by KAVO Update.")},
      {"store-server/5.1.0/stable/x/0", "access", 404, errorBody(404, "no such update request")},
      {"store-server/5.1.0/stable/-1/", "access", 404, errorBody(404, "no such update request")},
      {"store-server/5.1.0/stable/-1", "access", 404, errorBody(404, "no such update request")},
      {"store-server/5.1.0/stable/-1/0", "", 401, errorBody(401, "a valid access token is required")},
      {"store-server/5.1.0/stable/-1/0", "made-up", 401, errorBody(401, "a valid access token is required")},
  };
  // Both calls take the same path tail and must refuse alike, so the seven rows make 14 requests.
  for (const char* call : {"check-updates", "list"}) {
    for (const Case& c : cases) {
      const std::string path = std::string("/updates/3.0.0/") + call + "/" + c.Path;
      const auto r = get(path, c.Bearer == "access" ? access : c.Bearer);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, c.Status) << path;
      EXPECT_EQ(r->body, c.Body) << path;
    }
  }
}

TEST_F(UpdateAPI, ListingCarriesLinksTokensDigestsAndFileLists) {
  // Nothing lies above level 30 in the channel, and the listing says so with 201 where the check
  // call answers 200.
  const auto none = get("/updates/3.0.0/list/store-server/5.1.0/stable/30/0", access);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 201);

  // The range -1 to 25 takes levels 10 and 20 and leaves 30 out, hence the two entries expected
  // below.
  const auto r = get("/updates/3.0.0/list/store-server/5.1.0/stable/-1/25", access);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const Json body = Json::parse(r->body);
  EXPECT_EQ(body["platform-name"], "basalt");
  EXPECT_EQ(body["platform-version"], "4.9.0");
  EXPECT_EQ(body["update-security-message"], "apply soon");
  const auto listingClaims = svc.service->State().Signer.Verify(body["jwt"]);
  ASSERT_TRUE(listingClaims);
  EXPECT_EQ((*listingClaims)["email"], LocalService::Email);

  const CatalogProduct product = storeServer();
  ASSERT_EQ(body["updates"].size(), 2u);
  // In catalog order: ordering is the tool's business.
  const CatalogUpdate* expected[] = {&product.Updates[0], &product.Updates[1]};
  for (size_t i = 0; i < 2; ++i) {
    const Json& u = body["updates"][i];
    const CatalogUpdate& e = *expected[i];
    SCOPED_TRACE(e.Number);
    // The path comes from the service's own helper and is then held against the literal form, so a
    // change in the helper cannot slip through unnoticed.
    const std::string path = updatesvc::UpdateArchivePath(product, e);
    EXPECT_EQ(path, "/update-archives/store-server/5.1.0/stable/KAVO-BASALT-UPDATE-4.9.0-" + e.Number + ".zip");
    // The token is compared with itself, which only keeps the key set exact; its claims are
    // checked separately below. The digest is computed from the archive on disk.
    EXPECT_EQ(u, (Json{{"update-no", e.Number},
                       {"md5-sum", fs::CalculateMD5OrExit(svc.dir / e.Archive)},
                       {"update-type", "update"},
                       {"download-url", svc.URL() + path},
                       {"timestamp", e.Level},
                       {"jwt", u["jwt"]},
                       {"lifecycle-state", "released"},
                       {"is-partial", false},
                       {"modified-files", e.ModifiedFiles},
                       {"added-files", e.AddedFiles},
                       {"removed-files", e.RemovedFiles}}));
    const auto claims = svc.service->State().Signer.Verify(u["jwt"]);
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)["update-archive"], path);

    // The archive with its own token: whole, with its length.
    const auto archive = get(path, u["jwt"]);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->status, 200);
    EXPECT_EQ(archive->body, support::ReadAll(svc.dir / e.Archive));
    EXPECT_EQ(archive->get_header_value("Content-Length"), std::to_string(archive->body.size()));
  }

  // Another archive's token, the access token, or none open nothing.
  const std::string second = updatesvc::UpdateArchivePath(product, product.Updates[1]);
  // The first bearer is a genuine download token, but its update-archive claim names the other
  // archive, so a valid signature alone is not enough.
  for (const std::string& bearer : {body["updates"][0]["jwt"].get<std::string>(), access, std::string()}) {
    const auto refused = get(second, bearer);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, errorBody(401, "a valid download token for this update archive is required"));
  }
}

TEST_F(UpdateAPI, AMissingArchiveIsTheServicesFault) {
  // 0002 comes first in the catalog and its archive is still there, yet one missing archive fails
  // the whole listing instead of shortening it.
  std::filesystem::remove(svc.dir / "updates/0001.zip");
  const auto r = get("/updates/3.0.0/list/store-server/5.1.0/stable/-1/0", access);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, errorBody(500, "the archive of update 0001 is missing"));
}

TEST_F(UpdateAPI, TestControlsReachTheUpdateEndpoints) {
  const std::string check = "/updates/3.0.0/check-updates/store-server/5.1.0/stable/-1/0";
  const std::string list = "/updates/3.0.0/list/store-server/5.1.0/stable/-1/0";
  for (const std::string& path : {check, list}) {
    // Faults are set per path, and this one replaces the answer even though the request carries a
    // valid token.
    svc.service->SetFault(path, {.Status = 503, .Body = "busy", .ContentType = "text/plain"});
    const auto r = get(path, access);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 503) << path;
    EXPECT_EQ(r->body, "busy") << path;
  }
  // Without this the real listing needed next would still answer 503.
  svc.service->ClearFaults();
  const Json listing = Json::parse(get(list, access)->body);
  // The first entry is 0002, as in the catalog, which is why the body is compared with 0002.zip at
  // the end.
  const std::string link = listing["updates"][0]["download-url"];
  const std::string path = link.substr(svc.URL().size());
  // Leaves out just the header; the body must still arrive whole.
  svc.service->SetFault(path, {.NoContentLength = true});
  const auto r = get(path, listing["updates"][0]["jwt"]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Content-Length"));
  EXPECT_EQ(r->body, support::ReadAll(svc.dir / "updates/0002.zip"));
}

}  // namespace
}  // namespace update_api
