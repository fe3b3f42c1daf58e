// The project's own update service: the service's side of the contract the
// tool speaks, served on 127.0.0.1 over HTTP, or HTTPS with a certificate.
// The program wraps it; the end-to-end tests run it in their own process.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "fault.h"

namespace updatesvc {

// A request as the service received it, for tests to inspect, with its
// secrets masked as "<redacted>": the credentials of the Authorization and
// Proxy-Authorization headers (their scheme stays), the Cookie header, the
// values of the secret fields of a form body (names holding "pass",
// "token", "secret" or "key"), and any other body sent to the token
// endpoint as a whole.
struct SeenRequest {
  std::string Method;
  std::string Path;
  std::multimap<std::string, std::string> Headers;
  std::string Body;
  // The client's port: requests on one connection share it.
  int RemotePort = 0;
  std::string Header(const std::string& name) const;
};

struct Options {
  std::string DataFolder;
  int Port = 0;  // 0 picks a free port
  // The IPv4 address to listen on: loopback unless a test's own network
  // namespaces must reach it.
  std::string Address = "127.0.0.1";
  std::string CertFile;  // with KeyFile: serve HTTPS
  std::string KeyFile;
  // A JSON file, read on every request when present, mapping a path to a
  // fault: {"/token": {"status": 503, "body": "...", "content-type": "...",
  // "delay-ms": 0, "cut-body-at": 10, "location": "https://…",
  // "no-content-length": false, "stall-after": -1, "content-length": "",
  // "extra-bytes": 0, "skip": 0}}.
  std::string ControlFile;
  // Receives one line per request; standard error when empty.
  std::function<void(const std::string&)> Log;
  // Keep every request for Requests(); for tests only, as the list grows
  // with every request.
  bool RecordRequests = false;
  // How long a kept connection waits for its next request, in seconds; 0
  // keeps the library's 5. Stopping waits for the connections kept open.
  int KeepAliveSeconds = 0;
};

inline constexpr const char* Redacted = "<redacted>";

// The text with its control characters written as \xNN, for one line of a
// log or a message.
std::string Printable(const std::string& text);

class UpdateService {
 public:
  explicit UpdateService(Options options);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Loads the data folder and binds 127.0.0.1; the error text on failure.
  std::optional<std::string> Bind();
  // Serves until Stop; blocks.
  void Serve();
  // Bind, then serve on a thread of its own.
  std::optional<std::string> Start();
  // Ends the serving and waits for the thread; returns also when the thread
  // has ended already, when nothing was started, and when called again.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://…": the tool's API base URL.
  std::string BaseURL() const;

  void SetFault(const std::string& path, const Fault& fault);
  void ClearFaults();
  // The requests received so far, in order. Throws std::logic_error unless
  // the service records them, so that no test reads an empty list as "no
  // request came".
  std::vector<SeenRequest> Requests() const;

  ServiceState& State() { return state_; }

 private:
  std::optional<Fault> faultFor(const std::string& path);
  void record(const httplib::Request& req);
  void countRequest(const std::string& path);

  Options options_;
  ServiceState state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  // Set by the serving thread once Serve has returned, whatever the reason.
  std::atomic<bool> served_{false};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Fault> faults_;
  // Requests per path since its fault was set, for Fault::Skip.
  std::map<std::string, long> requestsSeen_;
  std::vector<SeenRequest> seen_;
};

}  // namespace updatesvc
