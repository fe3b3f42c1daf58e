// The local update service's product details and distribution downloads, in
// process, through a real client; and the test controls that shape a
// download.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "api.h"
#include "data.h"
#include "fs/digest.h"
#include "server.h"
#include "service/form.h"
#include "support/fs_helpers.h"
#include "support/run.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;
using support::LocalService;
using updatesvc::CatalogProduct;

const CatalogProduct storeServer{"store-server", "5.1.0", "4.9.0", true, "products/store-server-5.1.0.zip"};
// Shares its name with storeServer but has no version, so a lookup that ignored the version would
// mix the two up.
const CatalogProduct nameOnly{"store-server", "", "4.8.0", true, "products/store-server.zip"};
// Every byte a path segment must carry escaped.
const CatalogProduct oddName{"odd name?#%/x", "1 0", "4.9.0", true, "products/odd name?.zip"};
// Has no distribution, so its details are served with an empty link, token and digest.
const CatalogProduct unsupported{"old-server", "1.0.0", "2.0.0", false, ""};
// The fixture never writes this file: the catalog knows the product but the disk does not, which
// is the service's own error, 500, and not a 404.
const CatalogProduct missingFile{"lost-server", "2.0.0", "4.9.0", true, "products/lost-server-2.0.0.zip"};

// Larger than the service's buffer and not a multiple of it.
constexpr size_t distributionSize = 200 * 1024 + 17;

// Compared as text with what the service sends. That works because nlohmann's default object sorts
// its keys, so equal content is dumped to equal text.
std::string errorBody(int code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class ProductAPI : public ::testing::Test {
 protected:
  // The service knows its catalog before any of the files exist; the body then writes three of
  // them, with the service already constructed.
  ProductAPI() : svc({.Products = {storeServer, nameOnly, oddName, unsupported, missingFile}}) {
    std::filesystem::create_directory(svc.dir / "products");
    size_t n = 0;
    // The sizes are 204817, 204818 and 204819 bytes, so no two files are alike and one sent in
    // place of another shows in both length and digest.
    for (const auto* p : {&storeServer, &nameOnly, &oddName}) {
      support::WriteFile(svc.dir / p->Distribution, support::BinaryContent(distributionSize + n++));
    }
    access = support::IssueTokens(svc, LocalService::Email).Access;
  }

  // The result is empty when no answer came at all, so callers check it before they read the
  // status.
  httplib::Result get(const std::string& path, const std::string& bearer) {
    return support::GetWithBearer(svc, path, bearer);
  }
  // The details of a product the catalog serves.
  Json details(const std::string& path) {
    const auto r = get(path, access);
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value; the
    // exception fails the test instead.
    if (!r || r->status != 200) throw std::runtime_error("no details at " + path);
    return Json::parse(r->body);
  }
  // Computed from the file at the time of the call, so it follows a test that rewrites the
  // distribution.
  std::string md5Of(const CatalogProduct& p) { return fs::CalculateMD5OrExit(svc.dir / p.Distribution); }
  // The path of a download link of this service.
  std::string pathOf(const std::string& link) { return link.substr(svc.URL().size()); }

  LocalService svc;
  std::string access;
};

TEST_F(ProductAPI, DetailsOfACatalogEntryCarryItsLinkTokenAndDigest) {
  struct Case {
    std::string Path;
    const CatalogProduct* Product;
  };
  // The third path is the escaped form of "odd name?#%/x" and "1 0". Left unescaped, the "?" or
  // "#" would end the path and the "/" would split the name in two.
  const Case cases[] = {
      {"/products/3.0.0/list/store-server/5.1.0", &storeServer},
      {"/products/3.0.0/list/store-server", &nameOnly},
      {"/products/3.0.0/list/odd%20name%3F%23%25%2Fx/1%200", &oddName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const Json body = details(c.Path);
    const std::string link = svc.URL() + updatesvc::DistributionPath(*c.Product);
    // The token is compared with itself because its value cannot be known beforehand; this only
    // keeps the other fields exact. What it contains is checked through its claims below.
    EXPECT_EQ(body, (Json{{"product-name", c.Product->Name},
                          {"product-version", c.Product->Version},
                          {"kernel-version", c.Product->KernelVersion},
                          {"tev-supported", true},
                          {"download-url", link},
                          {"jwt", body["jwt"]},
                          {"md5", md5Of(*c.Product)}}));
    // Verified with the service's own signer, so an empty result would mean a token that the
    // download would refuse as well.
    const auto claims = svc.service->State().Signer.Verify(body["jwt"]);
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)["distribution"], updatesvc::DistributionPath(*c.Product));
    EXPECT_EQ((*claims)["email"], LocalService::Email);
    EXPECT_TRUE((*claims)["exp"].is_number_integer());
  }
  // Escaped, so that the link reaches the same entry.
  EXPECT_EQ(updatesvc::DistributionPath(oddName), "/distributions/odd%20name%3F%23%25%2Fx/1%200/odd%20name%3F.zip");
  // A "-" holds the place of a missing version, so that a link has the same number of segments
  // with and without one.
  EXPECT_EQ(updatesvc::DistributionPath(nameOnly), "/distributions/store-server/-/store-server.zip");
}

TEST_F(ProductAPI, DetailsRefusals) {
  const std::string noToken = errorBody(401, "a valid access token is required");
  struct Case {
    std::string Path;
    std::string Bearer;  // "access": the access token of the user
    int Status;
    std::string Body;
  };
  // A miss names the product as it was asked for, "store-server-9.9.9" with a version and
  // "other-server" without. The unsupported product is no refusal: it answers 200 with
  // "tev-supported" false and empty strings for link, token and digest.
  const Case cases[] = {
      {"/products/3.0.0/list/store-server/9.9.9", "access", 404,
       errorBody(404, "product 'store-server-9.9.9' is not available.")},
      {"/products/3.0.0/list/other-server", "access", 404, errorBody(404, "product 'other-server' is not available.")},
      // The name alone does not find an entry that has a version.
      {"/products/3.0.0/list/old-server", "access", 404, errorBody(404, "product 'old-server' is not available.")},
      {"/products/3.0.0/list/odd%20name", "access", 404, errorBody(404, "product 'odd name' is not available.")},
      {"/products/3.0.0/list/old-server/1.0.0", "access", 200,
       Json{{"product-name", "old-server"},
            {"product-version", "1.0.0"},
            {"kernel-version", "2.0.0"},
            {"tev-supported", false},
            {"download-url", ""},
            {"jwt", ""},
            {"md5", ""}}
           .dump()},
      {"/products/3.0.0/list/lost-server/2.0.0", "access", 500,
       errorBody(500, "the distribution of product 'lost-server-2.0.0' is missing")},
      {"/products/3.0.0/list/store-server/5.1.0", "", 401, noToken},
      {"/products/3.0.0/list/store-server/5.1.0", "not-a-token", 401, noToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path + " " + c.Bearer);
    // The table carries the word "access" and the token is put in only here, so the trace of a
    // failed case shows the word and not the token.
    const auto r = get(c.Path, c.Bearer == "access" ? access : c.Bearer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.Status);
    EXPECT_EQ(r->body, c.Body);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // A header that is absent reads as "", so this also checks that only the 401 answers ask for a
    // bearer token.
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), c.Status == 401 ? "Bearer" : "");
  }
}

TEST_F(ProductAPI, DownloadSendsTheDistributionWithItsLength) {
  const support::TempDir dir;
  for (const auto* p : {&storeServer, &nameOnly, &oddName}) {
    SCOPED_TRACE(p->Name);
    // Builds the same paths as a client would: each part escaped by itself and the version segment
    // left out when there is none.
    const Json body = details("/products/3.0.0/list/" + service::PathSegmentEscape(p->Name) +
                              (p->Version.empty() ? "" : "/" + service::PathSegmentEscape(p->Version)));
    const auto r = get(pathOf(body["download-url"]), body["jwt"]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/zip");
    // The header must match the bytes that arrived, and the next check ties those bytes to the
    // file on disk.
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->body, support::ReadAll(svc.dir / p->Distribution));
    // The digest function works on files, so the received bytes are stored before they are
    // compared with the "md5" the service announced.
    support::WriteFile(dir / "received.zip", r->body);
    EXPECT_EQ(fs::CalculateMD5OrExit(dir / "received.zip"), body["md5"]);
  }
}

TEST_F(ProductAPI, DownloadNeedsTheTokenHandedOutForThatDistribution) {
  const Json store = details("/products/3.0.0/list/store-server/5.1.0");
  // Another product entry with the same name, so its token is a proper one that differs in the
  // distribution it names.
  const Json other = details("/products/3.0.0/list/store-server");
  const std::string path = pathOf(store["download-url"]);
  const auto& signer = svc.service->State().Signer;
  // A signer of its own. It signs the very claims that open the download when the service signs
  // them, so the signature alone makes the difference.
  const updatesvc::JWTSigner stranger;
  // The expiry is in Unix seconds, 4102444800 being the start of the year 2100 in UTC. The expired
  // case uses 1, one second into 1970.
  const Json claims = {{"email", LocalService::Email}, {"distribution", path}, {"exp", 4102444800}};
  // One and the same answer for every bad token, so it does not tell the client which check
  // failed.
  const std::string refused = errorBody(401, "a valid download token for this distribution is required");
  struct Case {
    std::string Name;
    std::string Bearer;
  };
  const Case cases[] = {
      {"none", ""},
      {"not a token", "abc"},
      {"the access token", access},
      {"another distribution's", other["jwt"]},
      {"expired", signer.Sign({{"email", LocalService::Email}, {"distribution", path}, {"exp", 1}})},
      {"signed by another key", stranger.Sign(claims)},
      {"naming no distribution", signer.Sign({{"email", LocalService::Email}, {"exp", 4102444800}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto r = get(path, c.Bearer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, refused);
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
  }
  // The token of the distribution itself opens it, and a hand-made one
  // signed by the service as well: the claim is what counts.
  EXPECT_EQ(get(path, store["jwt"])->status, 200);
  EXPECT_EQ(get(path, signer.Sign(claims))->status, 200);

  // The token is valid but belongs to another path, and the answer is still 404: an unknown
  // distribution is reported before the token is looked at.
  const auto unknown = get("/distributions/nothing/-/nothing.zip", store["jwt"]);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, errorBody(404, "no such distribution"));
}

TEST_F(ProductAPI, DownloadOfADistributionGoneFromDiskIsAServerError) {
  // The details are fetched while the file is still there. Asked for after the removal they would
  // themselves fail with a 500 and give no link to try.
  const Json body = details("/products/3.0.0/list/store-server/5.1.0");
  std::filesystem::remove(svc.dir / storeServer.Distribution);
  const auto r = get(pathOf(body["download-url"]), body["jwt"]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, errorBody(500, "the distribution of product 'store-server-5.1.0' is missing"));
}

TEST_F(ProductAPI, DigestFollowsAChangedDistribution) {
  const std::string path = "/products/3.0.0/list/store-server/5.1.0";
  const std::string before = details(path)["md5"];
  // The service has already given out a digest for this file, so one kept without regard to the
  // change would come back as `before`.
  support::WriteFile(svc.dir / storeServer.Distribution, "a different and shorter distribution");
  const std::string after = details(path)["md5"];
  EXPECT_NE(after, before);
  EXPECT_EQ(after, md5Of(storeServer));
}

// What a raw connection received: the head up to the blank line, the body
// bytes after it, and whether the service closed the connection.
struct RawAnswer {
  std::string Head;
  std::string Body;
  bool Closed = false;
};

// A GET sent on a connection of its own, read bit by bit, so that a test
// sees exactly what the service sent and when it stopped sending.
class RawGet {
 public:
  RawGet(int port, const std::string& path, const std::string& bearer) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("no connection");
    }
    // "Connection: close" makes the service hang up after a complete answer, which is how Read
    // learns that nothing more will come.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer +
                                "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection already closed by the service into an error return; without
    // it SIGPIPE would end the test process.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("request not sent");
    }
  }
  ~RawGet() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  RawGet(const RawGet&) = delete;
  RawGet& operator=(const RawGet&) = delete;

  // Reads until the body has `enough` bytes, the service closes the
  // connection, or nothing comes for `quiet`; returns all read so far.
  const RawAnswer& Read(std::chrono::milliseconds quiet, size_t enough = SIZE_MAX) {
    // The wait is split into seconds and microseconds, since tv_usec has to stay below one
    // million: 300 ms become 0 s and 300000 us, 60 s become 60 and 0. A wait of zero would switch
    // the time limit off.
    timeval timeout{};
    timeout.tv_sec = quiet.count() / 1000;
    timeout.tv_usec = (quiet.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[65536];
    // The bytes are kept between calls, so a second Read goes on where the first stopped and
    // returns at once if the connection is closed or enough has arrived. The returned reference is
    // to the one answer that later calls update; copy it to compare two moments.
    while (!answer_.Closed && answer_.Body.size() < enough) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // The time limit has run out with the connection still open, so Closed stays false; the
      // stall checks depend on this difference.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Zero is an orderly close. Other errors, such as a reset, are counted as closed too, as
      // nothing more can be read after them.
      if (n <= 0) {
        answer_.Closed = true;
        break;
      }
      received_.append(buffer, static_cast<size_t>(n));
      // The search runs over all bytes received, because the blank line may arrive split between
      // two reads.
      const size_t end = received_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The head keeps the line break of its last header, so that headerLines finds an end for
        // every line; the body starts behind the blank line, two bytes further on.
        answer_.Head = received_.substr(0, end + 2);
        answer_.Body = received_.substr(end + 4);
      }
    }
    return answer_;
  }

 private:
  int fd_;
  std::string received_;
  RawAnswer answer_;
};

// Long enough for any answer on a busy machine; a closed connection or the
// bytes awaited end the wait long before.
constexpr auto patient = std::chrono::seconds(60);
// Long enough that a service still sending would have sent more.
constexpr auto quiet = std::chrono::milliseconds(300);

// The header lines of a head with this name, as sent.
std::vector<std::string> headerLines(const std::string& head, const std::string& name) {
  std::vector<std::string> lines;
  // Starts behind the status line. For an empty head find returns npos, adding 2 wraps it round to
  // 1, and the loop does not run.
  for (size_t start = head.find("\r\n") + 2; start < head.size();) {
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    // The length is tested first so that the index of the colon is within the line. The colon
    // rules out longer names that merely begin with this one, and upper and lower case count as
    // equal.
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      lines.push_back(line);
    }
    start = end + 2;
  }
  return lines;
}

// The data of a chunked body; throws when its framing is broken.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  for (;;) {
    // Each round reads a size in hexadecimal, its line break, the data and another line break. For
    // "3e8" at position 0 the line ends at 3, the size is 1000, the data starts at 5 and the next
    // chunk at 1007.
    const size_t line = body.find("\r\n", at);
    if (line == std::string::npos) throw std::runtime_error("broken chunk framing");
    const size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
    // A chunk of size zero marks the end. A body that stops before it runs into the missing line
    // break above and throws.
    if (size == 0) return out;
    out += body.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
}

TEST_F(ProductAPI, TestControlsShapeTheDownload) {
  const Json body = details("/products/3.0.0/list/store-server/5.1.0");
  const std::string path = pathOf(body["download-url"]);
  const std::string file = support::ReadAll(svc.dir / storeServer.Distribution);
  const std::string fullLength = "Content-Length: " + std::to_string(file.size());

  // Takes a default fault, which leaves the download as usual, and lets the row set only the
  // fields it is about.
  auto fault = [](auto set) {
    updatesvc::Fault f;
    set(f);
    return f;
  };
  struct Case {
    std::string Name;
    updatesvc::Fault Fault;
    std::vector<std::string> ContentLength;  // the header lines sent
    bool Chunked;
    std::string Body;  // as sent, chunked framing and all
    bool Stalls;       // the connection stays open after Body
  };
  // 3e8 is 1000 in hexadecimal: one complete chunk and no closing zero chunk, as the service
  // stalls before it gets there.
  const std::string stalledChunk = "3e8\r\n" + file.substr(0, 1000) + "\r\n";
  // A cut body still announces the full length of 204817, so a client can notice the loss, and a
  // cut at 0 is a real cut and not the same as none. The false lengths change only the header; the
  // whole file follows.
  const Case cases[] = {
      {"as usual", {}, {fullLength}, false, file, false},
      {"cut short", fault([](auto& f) { f.CutBodyAt = 70000; }), {fullLength}, false, file.substr(0, 70000), false},
      {"cut before the first byte", fault([](auto& f) { f.CutBodyAt = 0; }), {fullLength}, false, "", false},
      {"no content length", fault([](auto& f) { f.NoContentLength = true; }), {}, true, file, false},
      {"length text", fault([](auto& f) { f.ContentLengthText = "abc"; }), {"Content-Length: abc"}, false, file, false},
      {"length too large",
       fault([](auto& f) { f.ContentLengthText = "99999999"; }),
       {"Content-Length: 99999999"},
       false,
       file,
       false},
      {"stalled", fault([](auto& f) { f.StallAfter = 1000; }), {fullLength}, false, file.substr(0, 1000), true},
      {"stalled chunked",
       fault([](auto& f) {
         f.StallAfter = 1000;
         f.NoContentLength = true;
       }),
       {},
       true,
       stalledChunk,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    svc.service->SetFault(path, c.Fault);
    RawGet get(svc.service->Port(), path, body["jwt"]);
    // A stalled connection does not close, so waiting for the close would use up the full 60
    // seconds. Those rows wait for the bytes they expect, and the others for the end.
    RawAnswer answer = get.Read(patient, c.Stalls ? c.Body.size() : SIZE_MAX);
    if (c.Stalls) {
      // Nothing more comes, and the connection stays open.
      answer = get.Read(quiet);
      EXPECT_FALSE(answer.Closed);
    } else {
      EXPECT_TRUE(answer.Closed);
    }
    // Only a match at position 0 gives 0, so this tests how the head begins.
    EXPECT_EQ(answer.Head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.Head;
    EXPECT_EQ(headerLines(answer.Head, "Content-Length"), c.ContentLength) << answer.Head;
    EXPECT_EQ(headerLines(answer.Head, "Transfer-Encoding"),
              c.Chunked ? std::vector<std::string>{"Transfer-Encoding: chunked"} : std::vector<std::string>{});
    // How a whole file is divided into chunks is left to the service, so only the joined data is
    // compared. In the stalled case the framing is compared as it was sent, since dechunk would
    // throw for want of the last chunk.
    if (c.Chunked && !c.Stalls) {
      EXPECT_EQ(dechunk(answer.Body), c.Body);
    } else {
      EXPECT_EQ(answer.Body, c.Body);
    }
  }
}

// The controls for the body must also work when the fault brings a status and body of its own,
// here on a path that is no download.
TEST_F(ProductAPI, TestControlsShapeAFaultBodyToo) {
  updatesvc::Fault f;
  f.Status = 503;
  f.Body = "busy, come back later";
  f.ContentType = "text/plain";
  // Not a number, so an ordinary client could not be relied on to show the answer; the raw
  // connection shows that all 21 bytes of the body arrive in spite of it.
  f.ContentLengthText = "x1";
  svc.service->SetFault("/channels/3.0.0/default", f);
  RawGet get(svc.service->Port(), "/channels/3.0.0/default", access);
  const RawAnswer answer = get.Read(patient);
  EXPECT_EQ(answer.Head.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer.Head;
  EXPECT_EQ(headerLines(answer.Head, "Content-Length"), std::vector<std::string>{"Content-Length: x1"});
  EXPECT_EQ(answer.Body, f.Body);
  EXPECT_TRUE(answer.Closed);
}

TEST_F(ProductAPI, AStalledDownloadEndsWhenTheClientGoesAway) {
  const Json body = details("/products/3.0.0/list/store-server/5.1.0");
  const std::string path = pathOf(body["download-url"]);
  updatesvc::Fault stall;
  stall.StallAfter = 10;
  svc.service->SetFault(path, stall);
  {
    // The block ends the client's life: leaving it runs the destructor, which closes the
    // connection in the middle of the stall.
    RawGet get(svc.service->Port(), path, body["jwt"]);
    // Waiting for all 10 bytes makes sure that the service has sent what it sends before the stall
    // when the client leaves.
    ASSERT_EQ(get.Read(patient, 10).Body.size(), 10u);
  }
  // The service logs a request once its answer has ended; a stall that
  // outlived its client would hold the line back until the service stops.
  const std::string line = "127.0.0.1 GET " + path + " 200\n";
  const auto deadline = std::chrono::steady_clock::now() + patient;
  // The line is written by the service in its own time after the client has gone, so the test
  // looks again every 10 ms, for at most 60 seconds.
  while (svc.Log().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(svc.Log().find(line), std::string::npos) << svc.Log();
}

TEST(ProductAPIStop, TheServiceStopsWhileADownloadIsStalled) {
  // In a child, so that a Stop that never returns ends by the alarm instead
  // of holding up the whole test run.
  EXPECT_EQ(support::RunInChild([] {
              ::alarm(60);
              // Created inside the child because fork copies only the calling thread; a service
              // started by the parent would have no threads left here to answer.
              LocalService svc({.Products = {storeServer}});
              std::filesystem::create_directory(svc.dir / "products");
              support::WriteFile(svc.dir / storeServer.Distribution, support::BinaryContent(distributionSize));
              const std::string path = updatesvc::DistributionPath(storeServer);
              updatesvc::Fault stall;
              stall.StallAfter = 100;
              svc.service->SetFault(path, stall);
              // Signed by hand with the service's own signer, which saves fetching the details
              // first; the distribution claim is what opens the download.
              const std::string jwt = svc.service->State().Signer.Sign(
                  {{"distribution", path}, {"email", LocalService::Email}, {"exp", 4102444800}});
              RawGet get(svc.service->Port(), path, jwt);
              // Reading 100 bytes first makes sure the stall has begun when Stop is called. The
              // size is copied out, as the next Read changes the same answer.
              const size_t before = get.Read(patient, 100).Body.size();
              svc.service->Stop();
              // Without a close by Stop, this read would wait its full time and report "open". The
              // count still at 100 shows that stopping ends the stall without sending the rest.
              const RawAnswer& after = get.Read(patient);
              std::printf("%zu bytes, then %zu, %s\n", before, after.Body.size(), after.Closed ? "closed" : "open");
            }),
            (support::Result{"100 bytes, then 100, closed\n", "", 0}));
}

TEST(ServiceFaults, TheControlFileNamesEveryField) {
  // Each number and text differs from the others, so a key read into the wrong field would show.
  const Json text = Json::parse(R"({"status": 200, "body": "b", "content-type": "text/plain", "delay-ms": 5,
      "cut-body-at": 7, "location": "https://x", "no-content-length": true, "stall-after": 9,
      "content-length": "abc", "extra-bytes": 3, "skip": 2})");
  const updatesvc::Fault f = updatesvc::FaultFromJson(text);
  EXPECT_EQ(f.Status, 200);
  EXPECT_EQ(f.Body, "b");
  EXPECT_EQ(f.ContentType, "text/plain");
  EXPECT_EQ(f.DelayMs, 5);
  EXPECT_EQ(f.CutBodyAt, 7);
  EXPECT_EQ(f.Location, "https://x");
  EXPECT_TRUE(f.NoContentLength);
  EXPECT_EQ(f.StallAfter, 9);
  EXPECT_EQ(f.ContentLengthText, "abc");
  EXPECT_EQ(f.ExtraBytes, 3);
  EXPECT_EQ(f.Skip, 2);
  // Comparing parsed JSON ignores the order of the keys but not a missing or extra one, so every
  // field has to be written back under its own key.
  EXPECT_EQ(updatesvc::FaultToJson(f), text);

  // An empty object has to give a fault that changes nothing about the body. For StallAfter that
  // means -1 and not 0.
  const updatesvc::Fault none = updatesvc::FaultFromJson(Json::object());
  EXPECT_FALSE(none.NoContentLength);
  EXPECT_EQ(none.StallAfter, -1);
  EXPECT_EQ(none.ContentLengthText, "");
  EXPECT_EQ(none.ExtraBytes, 0);
  EXPECT_EQ(none.Skip, 0);
  EXPECT_FALSE(updatesvc::ShapesBody(none));
}

TEST(ServiceCatalog, EntriesAreReadWithTheirDefaultsAndWrittenBack) {
  support::TempDir dir;
  // Three entries: one with every key, one with a name only, and one whose version key is there
  // without a value.
  support::WriteFile(dir / "service.yaml", R"(client-key-hash: "h"
products:
  - name: store-server
    version: 5.1.0
    kernel-version: 4.9.0
    supported: false
    distribution: products/store-server-5.1.0.zip
  - name: bare
  - name: empty-version
    version:
    distribution: /srv/empty.zip
)",
                     0600);
  updatesvc::ServiceData data;
  // The result is an error that tests true when set, so ASSERT_FALSE means that the load
  // succeeded.
  ASSERT_FALSE(updatesvc::LoadData(dir.Path(), data));
  // Compares field by field; a field added to CatalogProduct has to be added here, or the check
  // after writing back would not notice its loss.
  const auto same = [](const CatalogProduct& a, const CatalogProduct& b) {
    return a.Name == b.Name && a.Version == b.Version && a.KernelVersion == b.KernelVersion &&
           a.Supported == b.Supported && a.Distribution == b.Distribution;
  };
  // Left out, "supported" is true and the other fields are empty. A version without a value is an
  // empty string too, and not the text "null".
  const CatalogProduct expected[] = {
      {"store-server", "5.1.0", "4.9.0", false, "products/store-server-5.1.0.zip"},
      {"bare", "", "", true, ""},
      {"empty-version", "", "", true, "/srv/empty.zip"},
  };
  // The loop below indexes the products by the expected count, so a shorter list must stop the
  // test here.
  ASSERT_EQ(data.Products.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_TRUE(same(data.Products[i], expected[i])) << i;
  // A relative distribution is taken from the folder the data was loaded from, and an absolute one
  // is used unchanged.
  EXPECT_EQ(updatesvc::DataPath(data, data.Products[0].Distribution), dir.Path() + "/products/store-server-5.1.0.zip");
  EXPECT_EQ(updatesvc::DataPath(data, data.Products[2].Distribution), "/srv/empty.zip");

  // No folder is passed: the data goes back to where it was loaded from, and the second load reads
  // that folder again. The defaults filled in above have to survive this, as the same expected
  // entries are used.
  ASSERT_FALSE(updatesvc::WriteData(data));
  updatesvc::ServiceData again;
  ASSERT_FALSE(updatesvc::LoadData(dir.Path(), again));
  ASSERT_EQ(again.Products.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_TRUE(same(again.Products[i], expected[i])) << i;
}

}  // namespace
