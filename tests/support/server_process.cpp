/*
 * Forks a child that runs a request handler and lets the test process question it over a Unix
 * socket pair. The child first reports whether its start function succeeded; after that one
 * message goes over and one comes back per call, in strict turn, so replies need no identifiers.
 * Closing the test's end of the socket is the signal to shut down. The local update service is
 * built on this: a "call" field selects the operation in the child, and results travel as JSON and
 * are rebuilt into structs on the test's side.
 */
#include "support/server_process.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "support/run.h"

namespace support {

namespace {

using Json = nlohmann::json;

// MSG_NOSIGNAL: a peer that is gone is an error here, not a SIGPIPE.
bool sendAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    // The kernel may take fewer bytes than asked, so the loop moves on by what was sent. An
    // interrupted call is repeated with the same position and size.
    const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed its end. That counts as failure even in the middle of a message,
    // so a partial message is not handed to the parser.
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One message: its length, then CBOR, which carries any bytes in a string
// (request bodies, fault bodies) where JSON text would want UTF-8.
bool sendMessage(int fd, const Json& message) {
  const std::vector<std::uint8_t> bytes = Json::to_cbor(message);
  // The length goes out in this machine's byte order, which both ends share because one is a fork
  // of the other.
  const auto size = static_cast<std::uint32_t>(bytes.size());
  return sendAll(fd, &size, sizeof size) && sendAll(fd, bytes.data(), bytes.size());
}

std::optional<Json> receiveMessage(int fd) {
  std::uint32_t size = 0;
  if (!receiveAll(fd, &size, sizeof size)) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  if (!receiveAll(fd, bytes.data(), bytes.size())) return std::nullopt;
  return Json::from_cbor(bytes);
}

// The child: starts the server, says whether it did, then answers calls
// until the test process closes its end.
[[noreturn]] void serve(int fd, const std::function<ServerProcess::Handler()>& start) {
  int status = 0;
  try {
    const ServerProcess::Handler handler = start();
    // An empty object is the ready signal: the constructor looks for "error" and takes any other
    // message as success.
    if (sendMessage(fd, Json::object())) {
      // Ends when the test process closes its socket, or when a reply cannot be sent. The handler
      // is local to the try block, so leaving it destroys the handler before _exit.
      while (const std::optional<Json> call = receiveMessage(fd)) {
        Json answer;
        try {
          // Wrapped in an object so that any result, null or an array included, can be told from
          // an error.
          answer = Json{{"answer", handler(*call)}};
        } catch (const std::exception& e) {
          // A call that throws costs that call alone: its text becomes the reply and the loop goes
          // on.
          answer = Json{{"error", e.what()}};
        }
        if (!sendMessage(fd, answer)) break;
      }
    }
  } catch (const std::exception& e) {
    // When start throws, this takes the place of the ready signal, and the constructor puts the
    // text into its own exception.
    sendMessage(fd, Json{{"error", e.what()}});
    status = 1;
  }
  // The handler, and the server it holds, are gone; nothing else of the
  // test process's copy may run its destructors here.
  ::_exit(status);
}

Json toJson(const updatesvc::SeenRequest& request) {
  Json headers = Json::array();
  // An array of pairs, because a JSON object would keep one value per name and lose repeated
  // headers.
  for (const auto& [name, value] : request.Headers) headers.push_back(Json::array({name, value}));
  return Json{{"method", request.Method},
              {"path", request.Path},
              {"headers", headers},
              {"body", request.Body},
              {"port", request.RemotePort}};
}

updatesvc::SeenRequest requestOf(const Json& json) {
  updatesvc::SeenRequest request;
  request.Method = json.at("method").get<std::string>();
  request.Path = json.at("path").get<std::string>();
  for (const Json& header : json.at("headers")) {
    request.Headers.emplace(header.at(0).get<std::string>(), header.at(1).get<std::string>());
  }
  request.Body = json.at("body").get<std::string>();
  request.RemotePort = json.at("port").get<int>();
  return request;
}

// What the child does with each call of a LocalServiceProcess.
Json answer(LocalService& local, const Json& call) {
  const std::string name = call.at("call").get<std::string>();
  updatesvc::UpdateService& service = *local.service;
  if (name == "address") return Json{{"url", local.URL()}, {"client-key", local.ClientKey()}};
  if (name == "issue-tokens") {
    const Tokens tokens = IssueTokens(local, call.at("email").get<std::string>());
    return Json{{"access", tokens.Access}, {"refresh", tokens.Refresh}};
  }
  if (name == "set-fault") {
    service.SetFault(call.at("path").get<std::string>(), updatesvc::FaultFromJson(call.at("fault")));
    // Reaches the test as {"answer": null}; a reply is still needed, since Call waits for one.
    return nullptr;
  }
  if (name == "clear-faults") {
    service.ClearFaults();
    return nullptr;
  }
  if (name == "requests") {
    Json requests = Json::array();
    for (const auto& request : service.Requests()) requests.push_back(toJson(request));
    return requests;
  }
  if (name == "set-tool-archive") {
    service.State().Data.ToolArchive = call.at("path").get<std::string>();
    return nullptr;
  }
  // serve turns this into an error reply, so a misspelt call name shows up as an exception from
  // Call in the test.
  throw std::invalid_argument("no such call: " + name);
}

}  // namespace

ServerProcess::ServerProcess(const std::function<Handler()>& start) {
  RequireSingleThread("ServerProcess");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair failed");
  // Text still buffered at the fork would be copied into the child, and would appear twice if
  // anything there flushed its streams.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::close(ends[0]);
    // Does not return, so the code below runs in the test process alone. The child has closed its
    // copy of the other end; with that open, it would not see the end of the stream when the test
    // closes its own.
    serve(ends[1], start);
  }
  ::close(ends[1]);
  socket_ = ends[0];
  // Blocks until the child reports. Since this process has closed the child's end, a child that
  // dies first gives an end of stream here, not an endless wait.
  const std::optional<Json> started = receiveMessage(socket_);
  if (!started || started->contains("error")) {
    const std::string reason = started ? started->at("error").get<std::string>() : "it ended";
    // The destructor does not run for a constructor that throws, so the socket and the child are
    // released here.
    end();
    throw std::runtime_error("the server process did not start: " + reason);
  }
}

ServerProcess::~ServerProcess() { end(); }

// The order matters: closing the socket is what ends the child's loop, so waiting first would
// block forever. The wait then reaps the child and is repeated when a signal interrupts it.
void ServerProcess::end() {
  ::close(socket_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

ServerProcess::Json ServerProcess::Call(const Json& request) {
  std::optional<Json> reply;
  // A failed send leaves the reply empty, so a child lost before or after the request gives the
  // same exception.
  if (sendMessage(socket_, request)) reply = receiveMessage(socket_);
  if (!reply) throw std::runtime_error("the server process is gone");
  if (reply->contains("error"))
    throw std::runtime_error("the server process: " + reply->at("error").get<std::string>());
  return reply->at("answer");
}

// The options are copied into the start function, which builds the LocalService in the child. The
// handler shares ownership of it through a shared_ptr, because std::function needs a callable that
// can be copied; dropping the handler destroys the service.
LocalServiceProcess::LocalServiceProcess(const LocalService::Options& options)
    : process_([options] {
        auto local = std::make_shared<LocalService>(options);
        return ServerProcess::Handler([local](const Json& call) { return answer(*local, call); });
      }) {
  // Asked once and stored, so URL and ClientKey can return references without another round trip.
  const Json address = process_.Call({{"call", "address"}});
  url_ = address.at("url").get<std::string>();
  clientKey_ = address.at("client-key").get<std::string>();
}

Tokens LocalServiceProcess::IssueTokens(const std::string& email) {
  const Json tokens = process_.Call({{"call", "issue-tokens"}, {"email", email}});
  return Tokens{tokens.at("access").get<std::string>(), tokens.at("refresh").get<std::string>()};
}

void LocalServiceProcess::SetFault(const std::string& path, const updatesvc::Fault& fault) {
  process_.Call({{"call", "set-fault"}, {"path", path}, {"fault", updatesvc::FaultToJson(fault)}});
}

void LocalServiceProcess::ClearFaults() { process_.Call({{"call", "clear-faults"}}); }

std::vector<updatesvc::SeenRequest> LocalServiceProcess::Requests() {
  std::vector<updatesvc::SeenRequest> requests;
  for (const Json& request : process_.Call({{"call", "requests"}})) requests.push_back(requestOf(request));
  return requests;
}

void LocalServiceProcess::SetToolArchive(const std::string& path) {
  process_.Call({{"call", "set-tool-archive"}, {"path", path}});
}

}  // namespace support
