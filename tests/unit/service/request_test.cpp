/*
 * Tests the layer that sends HTTP requests: which statuses reach the caller and which end the run,
 * what headers each kind of request carries, how a download is streamed, and how a cap given as
 * text shortens a time limit. The fixture starts an HTTP server in another process, asks it for
 * its port, and later asks it for the headers of the last request. The requests run in forked
 * children because a failure ends the process, and the parent compares output, error text and exit
 * status. The two cap tests at the end call the limit functions directly and need no server.
 */
#include "service/request.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "console/log.h"
#include "console/output.h"
#include "service/decode.h"
#include "settings/settings.h"
#include "support/messages.h"
#include "support/run.h"
#include "support/server_process.h"

namespace {

using support::Result;

const std::string problem = support::ConnectionProblem(support::TestContactPage);
// Status 429 ends the run with these two lines instead of the text in `problem`.
const std::string busy = support::KeywordLine("servers are busy at the moment. Please try again later.") +
                         support::ReportProblemLine(support::TestContactPage);

// A server that answers /status/<code> with that code, and a few oddities.
// It runs in a process of its own, so that RunInChild forks a test process
// without server threads.
class RequestLayer : public ::testing::Test {
 protected:
  // The headers of the last request to /status or /echo.
  struct Seen {
    std::string Authorization, Accept, ContentType;
  };

  void SetUp() override {
    settings::ContactPageURL = support::TestContactPage;
    // The requests go straight to this server whatever proxy the machine has.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    // The server binds a port the system picks, in its own process, so the port has to be asked
    // for before url() gives a usable address.
    server = std::make_unique<support::ServerProcess>(startServer);
    port = server->Call("port").get<int>();
  }
  void TearDown() override { server.reset(); }
  // The reply is an array read by position: Authorization, Accept, Content-Type. The handler in
  // startServer and the fields of Seen keep the same order, and a change to one needs the other
  // two.
  Seen seen() {
    const auto last = server->Call("seen");
    return {last.at(0).get<std::string>(), last.at(1).get<std::string>(), last.at(2).get<std::string>()};
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // In the server's process: answers "port", and anything else with the
  // last headers seen.
  static support::ServerProcess::Handler startServer() {
    struct State {
      httplib::Server server;
      std::thread thread;
      std::mutex mutex;
      Seen last;
      // The order matters: the thread leaves its listening loop only once the server is stopped,
      // so joining first would wait forever. Without the join, destroying a thread that is still
      // joinable would end the process.
      ~State() {
        server.stop();
        if (thread.joinable()) thread.join();
      }
      // Runs on the server's request threads while the call handler may be reading the same
      // strings, so both sides take the mutex.
      void note(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        last.Authorization = req.get_header_value("Authorization");
        // A missing header and an empty one both read as "", so a missing Accept gets a mark of
        // its own for the tests that expect none to be sent.
        last.Accept = req.has_header("Accept") ? req.get_header_value("Accept") : "<none>";
        last.ContentType = req.get_header_value("Content-Type");
      }
    };
    auto state = std::make_shared<State>();
    // The routes hold a plain pointer because they are stored in the server inside State. A shared
    // pointer there would keep State alive through itself, and its destructor would never stop the
    // server.
    State* s = state.get();
    // The body has the shape of an error whatever the code, 200 included, so the tests can tell
    // how a body is treated by status alone.
    s->server.Get(R"(/status/(\d+))", [s](const httplib::Request& req, httplib::Response& res) {
      s->note(req);
      res.status = std::stoi(req.matches[1]);
      res.set_content(R"({"error":{"code":1,"message":"m"}})", "application/json");
    });
    s->server.Post("/echo", [s](const httplib::Request& req, httplib::Response& res) {
      s->note(req);
      res.set_content(req.body, "application/json");
    });
    // Does not note its headers; after the redirect it is /status/202 that does, and the client
    // reports 202.
    s->server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/status/202"); });
    // Takes 1500 ms, well over the 200 ms limit of the request that is meant to give up on it.
    s->server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("{}", "application/json");
    });
    // Announces 100 bytes, writes 5 and gives up by returning false, so the client is left 95
    // bytes short after a good status line.
    s->server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"a\":", 5);
        return false;
      });
    });
    const int port = s->server.bind_to_any_port("127.0.0.1");
    if (port < 0) throw std::runtime_error("cannot bind 127.0.0.1");
    // Binding came first, so the port is already known here, and only the blocking accept loop
    // moves to the thread. The wait that follows keeps the first request from arriving before that
    // loop runs.
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The returned handler owns State: as long as it lives the server runs, and when the last copy
    // goes, State's destructor shuts the server down.
    return [state, port](const support::ServerProcess::Json& call) -> support::ServerProcess::Json {
      if (call == "port") return port;
      std::lock_guard lock(state->mutex);
      return {state->last.Authorization, state->last.Accept, state->last.ContentType};
    };
  }

  std::unique_ptr<support::ServerProcess> server;
  int port = 0;
  // The tests pass whole URLs, so the record's own address stays empty. Its last field is the
  // token the header checks expect; the "refresh" next to it must not turn up there.
  config::UpdateRepository repo{true, "r", "", "", "", "refresh", "the-access-token"};
};

TEST_F(RequestLayer, StatusTableOnRealRequests) {
  struct Case {
    std::string Path;
    Result Expected;
  };
  // The seven codes 200, 201, 202, 400, 401, 403 and 404 come back to the caller, even where they
  // mean refusal. Of the others, 429 ends the run with the busy text and the rest with the general
  // one; that includes 204, although it is a success code.
  const Case cases[] = {
      {"/status/200", {"returned 200 OK", "", 0}},
      {"/status/201", {"returned 201 Created", "", 0}},
      {"/status/202", {"returned 202 Accepted", "", 0}},
      {"/status/403", {"returned 403 Forbidden", "", 0}},
      {"/status/400", {"returned 400 Bad Request", "", 0}},
      {"/status/401", {"returned 401 Unauthorized", "", 0}},
      {"/status/404", {"returned 404 Not Found", "", 0}},
      {"/moved", {"returned 202 Accepted", "", 0}},
      {"/status/429", {"", busy, 1}},
      {"/status/500", {"", problem, 1}},
      {"/status/503", {"", problem, 1}},
      {"/status/204", {"", problem, 1}},
      {"/status/418", {"", problem, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::RunInChild([&] {
                service::Response r = service::InvokeGETRequest(url(c.Path), repo);
                support::SayInChild("returned " + r.StatusText);
              }),
              c.Expected)
        << c.Path;
  }
  // These are the headers of /status/418: the server notes them before it answers, so a request
  // that ended its run is still seen.
  const Seen last = seen();
  EXPECT_EQ(last.Authorization, "Bearer the-access-token");
  EXPECT_EQ(last.Accept, "application/json");
}

TEST_F(RequestLayer, VerboseLogShowsTheStatusAndTheTableNotes) {
  struct Case {
    std::string Path;
    std::string Err;
  };
  // The notes do not end the run, as the expected status stays 0; without verbose mode the same
  // statuses leave the error text empty, as in the test above. Status 400 is explained the same
  // way as 401, as a session that timed out.
  const Case cases[] = {
      {"/status/200", "Status Code: 200 OK\n"},
      {"/status/401", "Status Code: 401 Unauthorized\n" + support::SessionTimedOut},
      {"/status/400", "Status Code: 400 Bad Request\n" + support::SessionTimedOut},
      {"/status/404", "Status Code: 404 Not Found\nkavo-update: resource not found\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::RunInChild([&] {
                console::EnableVerboseMode();
                service::InvokeGETRequest(url(c.Path), repo);
              }),
              (Result{"", c.Err, 0}))
        << c.Path;
  }
}

TEST_F(RequestLayer, PostAndDownloadRequestsCarryTheirHeaders) {
  EXPECT_EQ(support::RunInChild([&] {
              // The server sends the body back as it came, so the output shows that the JSON was
              // posted unchanged.
              service::Response r = service::InvokePOSTRequest(url("/echo"), R"({"k":1})", repo);
              support::SayInChild(r.Body);
            }),
            (Result{R"({"k":1})", "", 0}));
  const Seen post = seen();
  EXPECT_EQ(post.Authorization, "Bearer the-access-token");
  EXPECT_EQ(post.ContentType, "application/json");
  EXPECT_EQ(post.Accept, "<none>");

  EXPECT_EQ(support::RunInChild([&] {
              std::string streamed;
              long seenStatus = 0;
              // The sink is handed the status together with each piece of data. What it takes is
              // not kept a second time, so r.Body is empty and prints as "[]".
              service::Response r = service::InvokeDownloadRequest(
                  url("/status/200"), "download-jwt", std::chrono::seconds(5), [&](long status, std::string_view data) {
                    seenStatus = status;
                    streamed += data;
                    return true;
                  });
              support::SayInChild(std::to_string(seenStatus) + " " + streamed + " [" + r.Body + "]");
            }),
            (Result{R"(200 {"error":{"code":1,"message":"m"}} [])", "", 0}));
  const Seen download = seen();
  // The token is the one passed to the call, not the access token of a repository record.
  EXPECT_EQ(download.Authorization, "Bearer download-jwt");
  EXPECT_EQ(download.Accept, "<none>");
}

TEST_F(RequestLayer, DownloadsStreamOnlySuccessfulAnswers) {
  // Runs a download of the path; prints what the sink saw, the status and the body kept.
  auto download = [&](const std::string& path, bool accept) {
    return support::RunInChild([&] {
      std::string streamed;
      service::Response r =
          service::InvokeDownloadRequest(url(path), "jwt", std::chrono::seconds(5), [&](long, std::string_view data) {
            // The piece is stored before it is refused. That is why the last check below finds the
            // page in the sink although the transfer counts as failed.
            streamed += data;
            return accept;
          });
      support::SayInChild("sink[" + streamed + "] " + std::to_string(r.Status) + " body[" + r.Body + "] " +
                          (r.BodyError ? "body error" : "whole"));
    });
  };
  // Has to stay equal to the body of the /status route in startServer.
  const std::string page = R"({"error":{"code":1,"message":"m"}})";
  // An error page is not stored as the download; the status table still runs first.
  EXPECT_EQ(download("/status/404", true), (Result{"sink[] 404 body[" + page + "] whole", "", 0}));
  // Status 429 ends the child inside the request, so not even the "sink[" line is printed.
  EXPECT_EQ(download("/status/429", true), (Result{"", busy, 1}));
  // A sink that cannot store the body stops the transfer; the caller hears of it.
  EXPECT_EQ(download("/status/200", false), (Result{"sink[" + page + "] 200 body[] body error", "", 0}));
}

TEST_F(RequestLayer, TransportFailuresEndTheRun) {
  // The limit is a constant of each kind of request; a short one shows the mechanism.
  EXPECT_EQ(support::RunInChild([&] {
              service::Request request;
              request.URL = url("/slow");
              // The server needs 1500 ms and the limit is 200 ms, so the request fails while the
              // answer is still being prepared.
              service::SendRequest(request, std::chrono::milliseconds(200));
            }),
            (Result{"", support::UnableToConnect + problem, 1}));
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused.
  EXPECT_EQ(support::RunInChild([&] { service::InvokeGETRequest("http://127.0.0.1:1/x", repo); }),
            (Result{"", support::UnableToConnect + problem, 1}));
  EXPECT_EQ(support::RunInChild([&] { service::InvokeGETRequest("not a url", repo); }),
            (Result{"", support::UnableToConnect + problem, 1}));
  // The file is there on an ordinary Linux host, so the failure comes from its scheme: a URL must
  // not make the tool read a local file. The user sees the same text as for a refused connection.
  EXPECT_EQ(support::RunInChild([&] { service::InvokeGETRequest("file:///etc/passwd", repo); }),
            (Result{"", support::UnableToConnect + problem, 1}));

  // A body cut short passes the status table and fails when it is read.
  const Result cut = support::RunInChild([&] {
    // Verbose mode brings out the status line and the reading error, which show that the run got
    // past the status check and ended in ProcessResponseFromServer.
    console::EnableVerboseMode();
    service::Response r = service::InvokeGETRequest(url("/cut"), repo);
    service::ErrorResponse body;
    service::ProcessResponseFromServer(r, body);
  });
  EXPECT_EQ(cut.Status, 1);
  // Searching backwards from position 0 can match only at the start, so 0 means that the text
  // begins this way. Only the start and the end are compared; what lies between them is left open.
  EXPECT_EQ(cut.Err.rfind("Status Code: 200 OK\nthere is an error reading the response from KAVO Update\n" +
                              support::UnableToConnect,
                          0),
            0u)
      << cut.Err;
  EXPECT_TRUE(cut.Err.ends_with(problem)) << cut.Err;
}

}  // namespace

TEST(TimeLimitCap, OnlyAPositiveIntegerShortensALimit) {
  using std::chrono::milliseconds;
  struct Case {
    const char* Cap;
    milliseconds Limit;
    milliseconds Expected;
  };
  // The cap counts milliseconds and can only lower a limit: "300" turns 300000 into 300, while
  // "600000" leaves it as it is. The whole text has to be a positive number, so "300ms" and " 300"
  // are ignored rather than read in part, and a number too large to hold is ignored like an unset
  // cap.
  const Case cases[] = {
      {nullptr, milliseconds(300000), milliseconds(300000)},
      {"300", milliseconds(300000), milliseconds(300)},
      {"300", service::NoLimit, milliseconds(300)},  // capping no limit shortens it too
      {"600000", milliseconds(300000), milliseconds(300000)},
      {"0", milliseconds(300000), milliseconds(300000)},
      {"0", service::NoLimit, service::NoLimit},
      {"-5", milliseconds(300000), milliseconds(300000)},
      {"", milliseconds(300000), milliseconds(300000)},
      {"300ms", milliseconds(300000), milliseconds(300000)},
      {" 300", milliseconds(300000), milliseconds(300000)},
      {"99999999999999999999999", milliseconds(300000), milliseconds(300000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Cap == nullptr ? "unset" : c.Cap);
    EXPECT_EQ(service::CappedLimit(c.Limit, c.Cap), c.Expected);
  }
}

TEST(StallLimitCap, OnlyAPositiveIntegerBelowTheLimitShortensIt) {
  using std::chrono::seconds;
  // Here the cap counts whole seconds against a fixed limit of 60. "59" is the last value that
  // changes anything; "60" and "600" give 60. Text that is not a plain positive number leaves the
  // 60 seconds alone, as in the test above.
  const std::pair<const char*, seconds> cases[] = {
      {nullptr, seconds(60)},
      {"5", seconds(5)},
      {"59", seconds(59)},
      {"60", seconds(60)},
      {"600", seconds(60)},
      {"0", seconds(60)},
      {"-5", seconds(60)},
      {"", seconds(60)},
      {"5s", seconds(60)},
      {" 5", seconds(60)},
      {"99999999999999999999999", seconds(60)},
  };
  for (const auto& [cap, expected] : cases) {
    SCOPED_TRACE(cap == nullptr ? "unset" : cap);
    EXPECT_EQ(service::CappedStallLimit(cap), expected);
  }
}
