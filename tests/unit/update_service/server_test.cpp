// The local update service's server: what it keeps of the requests it
// received, and stopping it whatever became of its serving thread.
#include "server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "data.h"
#include "support/run.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using support::LocalService;
using support::Result;

const std::string form = "application/x-www-form-urlencoded";

// Everything a recorded request holds, for looking for a secret in it.
std::string everything(const updatesvc::SeenRequest& r) {
  // Joins request line, headers and body into one text, so a single find covers every place a
  // secret could sit. The path is part of it: a token that slipped into a URL would be found as
  // well.
  std::string text = r.Method + " " + r.Path + "\n";
  for (const auto& [name, value] : r.Headers) text += name + ": " + value + "\n";
  return text + r.Body;
}

// The request has to be answered first, so the throw can't be put down to a service that has seen
// nothing. Requests() throws instead of returning an empty list, which a test could mistake for no
// traffic.
TEST(ServiceRecording, OffUnlessATestAsksForIt) {
  LocalService svc;
  httplib::Client client("127.0.0.1", svc.service->Port());
  ASSERT_TRUE(client.Get("/channels/3.0.0/default"));
  EXPECT_THROW(svc.service->Requests(), std::logic_error);
}

// Runs a whole login, password grant, refresh and then a call with the renewed token, because each
// step carries its secrets in another place: Basic header, form body, Bearer header.
TEST(ServiceRecording, ALoginLeavesNoSecretInTheRecord) {
  LocalService svc({.RecordRequests = true});
  httplib::Client client("127.0.0.1", svc.service->Port());
  const httplib::Headers basic{{"Authorization", "Basic " + svc.ClientKey()}};
  // The password goes out escaped, so the record could leak it in that form as well as in plain.
  // Both forms are in the list of secrets searched for below.
  const std::string passwordForm =
      "grant_type=password&password=" + httplib::detail::encode_query_param(LocalService::Password) +
      "&username=" + httplib::detail::encode_query_param(LocalService::Email);
  auto first = client.Post("/token", basic, passwordForm, form.c_str());
  ASSERT_TRUE(first);
  // The body is parsed as a grant next, so a refusal has to end the test here, with the service's
  // answer shown.
  ASSERT_EQ(first->status, 200) << first->body;
  const auto granted = nlohmann::json::parse(first->body);
  auto second = client.Post("/token", basic,
                            "grant_type=refresh_token&refresh_token=" + granted["refresh_token"].get<std::string>(),
                            form.c_str());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200) << second->body;
  const auto renewed = nlohmann::json::parse(second->body);
  auto channel = client.Get("/channels/3.0.0/default",
                            {{"Authorization", "Bearer " + renewed["access_token"].get<std::string>()}});
  ASSERT_TRUE(channel);
  ASSERT_EQ(channel->status, 200);

  // Read right after the last answer: the test relies on a request being recorded by the time its
  // client has the response.
  const auto seen = svc.service->Requests();
  // An assertion that ends the test, since the lines below index the record. The requests went out
  // one after another, so the record holds password grant, refresh and channel call in that order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic <redacted>");
  // Masking replaces just the value: field names, their order and the escaped username stay
  // exactly as sent.
  EXPECT_EQ(seen[0].Body, "grant_type=password&password=<redacted>&username=admin%40example.com");
  EXPECT_EQ(seen[1].Body, "grant_type=refresh_token&refresh_token=<redacted>");
  EXPECT_EQ(seen[2].Header("Authorization"), "Bearer <redacted>");
  const std::string secrets[] = {
      LocalService::Password,   httplib::detail::encode_query_param(LocalService::Password),
      svc.ClientKey(),          granted["access_token"],
      granted["refresh_token"], renewed["access_token"],
      renewed["refresh_token"],
  };
  // Each secret is looked for in each request, also where it was never meant to be, so a token of
  // one step copied into the record of another fails too.
  for (const auto& r : seen) {
    for (const auto& secret : secrets) EXPECT_EQ(everything(r).find(secret), std::string::npos) << secret;
  }
}

// First varies the body of a token request under a fixed header, then the header of a channel
// request. Each time the newest record is compared with the exact text it should hold.
TEST(ServiceRecording, SecretsAreMaskedWhereverTheyAreSent) {
  LocalService svc({.RecordRequests = true});
  httplib::Client client("127.0.0.1", svc.service->Port());
  struct Case {
    std::string ContentType;
    std::string Body;
    std::string Recorded;
  };
  // Field names count whatever their case, as API_KEY and Passwd show, while client_id, scope and
  // username pass unmasked. %70 is an escaped p, so %70assword means password, and a%3Db means
  // a=b. Both names are recorded as sent, with their values masked. Empty values and stray
  // ampersands survive, so the record still shows the shape of the form.
  const Case cases[] = {
      {form, "grant_type=password&password=pw&username=a%40b.c",
       "grant_type=password&password=<redacted>&username=a%40b.c"},
      {form, "grant_type=refresh_token&refresh_token=abc", "grant_type=refresh_token&refresh_token=<redacted>"},
      {form, "client_id=tool&client_secret=s&access_token=t&API_KEY=k&Passwd=p&scope=default",
       "client_id=tool&client_secret=<redacted>&access_token=<redacted>&API_KEY=<redacted>&Passwd=<redacted>"
       "&scope=default"},
      // That nothing was sent is no secret.
      {form, "password=&refresh_token=&username=", "password=&refresh_token=&username="},
      // A name escaped to look harmless is masked too.
      {form, "%70assword=p&a%3Db=c", "%70assword=<redacted>&a%3Db=<redacted>"},
      {form, "&&password=p&", "&&password=<redacted>&"},
      {form + "; charset=UTF-8", "password=p", "password=<redacted>"},
      {"APPLICATION/X-WWW-FORM-URLENCODED", "password=p", "password=<redacted>"},
      // Anything but a form sent to the token endpoint is kept out whole.
      {"application/json", R"({"password":"p"})", "<redacted>"},
      {"text/plain", "p", "<redacted>"},
      {"text/plain", "", ""},
  };
  for (const auto& c : cases) {
    // The status is deliberately left unchecked: what counts is the record, whether or not the
    // service accepts the key or the body.
    ASSERT_TRUE(client.Post("/token", {{"Authorization", "Basic k"}}, c.Body, c.ContentType.c_str())) << c.Body;
    EXPECT_EQ(svc.service->Requests().back().Body, c.Recorded) << c.ContentType << " " << c.Body;
  }

  // Runs parallel to expected below, entry by entry. A scheme word before the credentials is kept,
  // so Bearer abc still shows Bearer, but a bare abc has no scheme and is masked whole, as is the
  // cookie.
  const std::pair<std::string, std::string> headers[] = {
      {"Authorization", "Bearer abc"},      {"authorization", "Basic abc"}, {"Authorization", "abc"},
      {"Proxy-Authorization", "Basic abc"}, {"Cookie", "session=abc"},
  };
  const std::string expected[] = {"Bearer <redacted>", "Basic <redacted>", "<redacted>", "Basic <redacted>",
                                  "<redacted>"};
  for (size_t i = 0; i < std::size(headers); ++i) {
    ASSERT_TRUE(client.Get("/channels/3.0.0/default", {headers[i]})) << i;
    const auto seen = svc.service->Requests().back();
    EXPECT_EQ(seen.Method, "GET");
    EXPECT_EQ(seen.Path, "/channels/3.0.0/default");
    // httplib keeps the name as sent; the lookup ignores its case.
    std::string value;
    // Compares names exactly, unlike Header(), so the lower-case authorization has to be recorded
    // in lower case. If no name matches, value stays empty and the expectation below fails.
    for (const auto& [name, v] : seen.Headers) {
      if (name == headers[i].first) value = v;
    }
    EXPECT_EQ(value, expected[i]) << headers[i].first << ": " << headers[i].second;
  }
  // Headers that carry no credentials stay as they came.
  ASSERT_TRUE(client.Get("/channels/3.0.0/default", {{"Accept", "application/json"}}));
  EXPECT_EQ(svc.service->Requests().back().Header("Accept"), "application/json");
}

// The listening socket of this process on the port.
int listenerOn(int port) {
  // Linux lists the open descriptors of a process here, one entry each, named by number. The
  // descriptor the iterator itself uses may be among them; it is no socket, so getsockopt fails on
  // it and it is passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t addressSize = sizeof address;
    // SO_ACCEPTCONN is 1 just for a listening socket, which rules out accepted connections that
    // share the local port. The family is checked before the port is read, because sin_port has
    // its meaning in an IPv4 address, and ntohs is needed as the port is kept in network byte
    // order.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// Waits until the serving thread and the workers it started are gone.
void waitForSingleThread() {
  // Counts the entries of /proc/self/task, one per thread, until the calling thread is the last.
  // The loop has no limit of its own: callers need something like the alarm set below to end it,
  // and no unrelated thread may be running.
  for (;;) {
    int threads = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    if (threads == 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ServiceStop, ReturnsWhateverBecameOfTheServingThread) {
  support::TempDir dir;
  updatesvc::ServiceData data;
  data.Folder = dir / "data";
  std::filesystem::create_directory(data.Folder);
  data.ClientKeyHash = updatesvc::HashSecret("key", 1000);
  ASSERT_FALSE(updatesvc::WriteData(data));
  // Port 0 lets the system pick a free port, which Port() then tells. The empty Log keeps log
  // lines out of the child's output, which has to stay empty for a case to pass.
  auto options = [&](const std::string& folder, int port = 0) {
    updatesvc::Options o;
    o.DataFolder = folder;
    o.Port = port;
    o.Log = [](const std::string&) {};
    return o;
  };

  // A Body reports trouble by throwing; returning normally means that Stop came back.
  struct Case {
    std::string Name;
    std::function<void()> Body;
  };
  const Case cases[] = {
      {"the listener failed and Serve returned",
       [&] {
         updatesvc::UpdateService service(options(data.Folder));
         // Start and Bind return something that tests true on failure, so these checks read the
         // other way round from a success flag.
         if (service.Start()) throw std::runtime_error("no start");
         const int fd = listenerOn(service.Port());
         if (fd < 0) throw std::runtime_error("no listener");
         ::shutdown(fd, SHUT_RDWR);
         // Shutting the listener down makes the accept fail, and the serving thread ends by
         // itself. Without this wait Stop could arrive while that thread is still running, and the
         // case would test an ordinary stop.
         waitForSingleThread();
         service.Stop();
       }},
      {"stopped twice",
       [&] {
         updatesvc::UpdateService service(options(data.Folder));
         if (service.Start()) throw std::runtime_error("no start");
         service.Stop();
         // The first call has already ended the serving, so this one must return without waiting
         // for it again.
         service.Stop();
       }},
      {"stopped at once after the start",
       [&] {
         updatesvc::UpdateService service(options(data.Folder));
         if (service.Start()) throw std::runtime_error("no start");
         // Nothing waits between Start and Stop, so the serving thread may not have reached its
         // loop yet when it is told to end.
         service.Stop();
       }},
      {"the start failed on the data folder",
       [&] {
         updatesvc::UpdateService service(options(dir / "missing"));
         // Here the start has to fail: the folder was never created. Stop must still return after
         // it.
         if (!service.Start()) throw std::runtime_error("started");
         service.Stop();
       }},
      {"the start failed on the port",
       [&] {
         // Binds to port 0 on loopback and reads the chosen port back with getsockname. The socket
         // stays open while the service tries to start on that port.
         const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t size = sizeof address;
         if (::bind(taken, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(taken, 1) != 0 ||
             ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
           throw std::runtime_error("no socket to take the port");
         }
         updatesvc::UpdateService service(options(data.Folder, ntohs(address.sin_port)));
         if (!service.Start()) throw std::runtime_error("started on a taken port");
         service.Stop();
       }},
      {"bound, never served",
       [&] {
         updatesvc::UpdateService service(options(data.Folder));
         // Bind without Start leaves a service that has its port but no serving under way, so Stop
         // must not wait for a loop to finish.
         if (service.Bind()) throw std::runtime_error("no bind");
         service.Stop();
       }},
  };
  for (const auto& c : cases) {
    // A Stop that never returns ends the child by the alarm instead of
    // holding up the whole test run.
    EXPECT_EQ(support::RunInChild([&] {
                ::alarm(60);
                // A caught exception goes to stderr, which makes the child's result differ from
                // the empty output and exit code 0 expected below, and shows the reason in the
                // failure.
                try {
                  c.Body();
                } catch (const std::exception& e) {
                  std::fprintf(stderr, "%s\n", e.what());
                }
              }),
              (Result{"", "", 0}))
        << c.Name;
  }
}

}  // namespace
