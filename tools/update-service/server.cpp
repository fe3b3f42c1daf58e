#include "server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace updatesvc {

namespace {

// Request paths come from outside: no control characters into the log.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Fault> readControlFile(const std::string& path, const std::string& requestPath) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j.contains(requestPath) || !j[requestPath].is_object()) return std::nullopt;
  const auto& f = j[requestPath];
  Fault fault;
  fault.Status = f.value("status", 0);
  fault.Body = f.value("body", "");
  fault.ContentType = f.value("content-type", "application/json");
  fault.DelayMs = f.value("delay-ms", 0);
  fault.CutBodyAt = f.value("cut-body-at", -1L);
  fault.Location = f.value("location", "");
  return fault;
}

}  // namespace

namespace {

Handler guarded(ServiceState& state, Handler handler) {
  return [&state, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (state.Before && state.Before(req, res)) return;
    handler(req, res);
  };
}

}  // namespace

void Get(httplib::Server& server, ServiceState& state, const std::string& pattern, Handler handler) {
  server.Get(pattern, guarded(state, std::move(handler)));
}

void Post(httplib::Server& server, ServiceState& state, const std::string& pattern, Handler handler) {
  server.Post(pattern, guarded(state, std::move(handler)));
}

std::string SeenRequest::Header(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? "" : it->second;
}

UpdateService::UpdateService(Options options) : options_(std::move(options)) {}

UpdateService::~UpdateService() { Stop(); }

std::optional<std::string> UpdateService::Bind() {
  if (auto err = LoadData(options_.DataFolder, state_.Data)) return err;
  state_.Tokens.SetLifetimes(state_.Data.AccessTokenLifetime, state_.Data.RefreshTokenLifetime);

  if (!options_.CertFile.empty() || !options_.KeyFile.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.CertFile.c_str(), options_.KeyFile.c_str());
    if (!tls->is_valid()) return "cannot load the certificate " + options_.CertFile + " and key " + options_.KeyFile;
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *server_;

  state_.Before = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const std::optional<Fault> fault = faultFor(req.path);
    if (!fault) return false;
    if (fault->DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->DelayMs));
    if (fault->Status == 0) return false;
    res.status = fault->Status;
    if (!fault->Location.empty()) res.set_header("Location", fault->Location);
    if (fault->CutBodyAt < 0 || static_cast<size_t>(fault->CutBodyAt) >= fault->Body.size()) {
      res.set_content(fault->Body, fault->ContentType.c_str());
    } else {
      const std::string body = fault->Body;
      const size_t cut = static_cast<size_t>(fault->CutBodyAt);
      res.set_content_provider(body.size(), fault->ContentType.c_str(),
                               [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(body.data() + offset, cut - offset);
                                 return false;  // drops the connection short of the announced length
                               });
    }
    return true;
  };

  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // Method, path and status only: bodies and headers carry secrets.
    const std::string line = fmt::format("{} {} {} {}\n", printable(req.remote_addr), printable(req.method),
                                         printable(req.path), res.status);
    if (options_.Log) {
      options_.Log(line);
    } else {
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
  });

  RegisterTokenAPI(s, state_);
  RegisterChannelAPI(s, state_);
  RegisterToolAPI(s, state_);

  if (options_.Port == 0) {
    port_ = s.bind_to_any_port("127.0.0.1");
  } else {
    port_ = s.bind_to_port("127.0.0.1", options_.Port) ? options_.Port : -1;
  }
  if (port_ <= 0) return fmt::format("cannot listen on 127.0.0.1 port {}", options_.Port);
  state_.BaseURL = BaseURL();
  return std::nullopt;
}

void UpdateService::Serve() { server_->listen_after_bind(); }

std::optional<std::string> UpdateService::Start() {
  if (auto err = Bind()) return err;
  thread_ = std::thread([this] { Serve(); });
  return std::nullopt;
}

void UpdateService::Stop() {
  // The socket accepts from Bind on; a stop before the serving thread got
  // going would be lost, so wait for it.
  if (thread_.joinable()) {
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateService::BaseURL() const {
  const bool tls = !options_.CertFile.empty();
  return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", port_);
}

void UpdateService::SetFault(const std::string& path, const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_[path] = fault;
}

void UpdateService::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<SeenRequest> UpdateService::Requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::optional<Fault> UpdateService::faultFor(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = faults_.find(path); it != faults_.end()) return it->second;
  }
  if (!options_.ControlFile.empty()) return readControlFile(options_.ControlFile, path);
  return std::nullopt;
}

void UpdateService::record(const httplib::Request& req) {
  SeenRequest seen{req.method, req.path, {}, req.body};
  for (const auto& [name, value] : req.headers) seen.Headers.emplace(name, value);
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(seen));
}

}  // namespace updatesvc
