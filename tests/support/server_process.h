// Servers in a child process of their own. A test that forks children to run
// code (RunInChild) must have no other thread at the fork, or a child can
// wait forever for a lock a server thread held then (the allocator's, under
// the sanitizers). So such a test forks its server while it still has one
// thread, and asks it what it saw through a socket.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server.h"
#include "support/service.h"

namespace support {

class ServerProcess {
 public:
  using Json = nlohmann::json;
  using Handler = std::function<Json(const Json&)>;

  // `start` runs in the child: it starts the server and gives the handler
  // that answers Call. When this object goes, the child drops the handler,
  // and with it the server, and ends.
  explicit ServerProcess(const std::function<Handler()>& start);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The handler's answer; throws what the handler threw, or when the child
  // is gone.
  Json Call(const Json& request);

 private:
  void end();

  pid_t pid_ = -1;
  int socket_ = -1;
};

// The local update service (a LocalService) in a ServerProcess, with the
// calls the tests make on it.
class LocalServiceProcess {
 public:
  LocalServiceProcess() : LocalServiceProcess(LocalService::Options{}) {}
  explicit LocalServiceProcess(const LocalService::Options& options);

  const std::string& URL() const { return url_; }
  const std::string& ClientKey() const { return clientKey_; }
  Tokens IssueTokens(const std::string& email);
  void SetFault(const std::string& path, const updatesvc::Fault& fault);
  void ClearFaults();
  std::vector<updatesvc::SeenRequest> Requests();
  // The archive of the newer tool that the service hands out.
  void SetToolArchive(const std::string& path);

 private:
  ServerProcess process_;
  std::string url_;
  std::string clientKey_;
};

}  // namespace support
