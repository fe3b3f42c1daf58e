#include "server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace updatesvc {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts are needed since tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Credentials keep their scheme ("Bearer", "Basic"), so a test still sees
// which kind was sent.
std::string maskedHeader(const std::string& name, const std::string& value) {
  if (equalsIgnoringCase(name, "Authorization") || equalsIgnoringCase(name, "Proxy-Authorization")) {
    const size_t space = value.find(' ');
    // "Basic abc" becomes "Basic <redacted>"; a value without a space has no scheme to keep and is
    // masked whole.
    return space == std::string::npos ? Redacted : value.substr(0, space + 1) + Redacted;
  }
  if (equalsIgnoringCase(name, "Cookie")) return Redacted;
  return value;
}

// Judged by the name alone, widely: masking a harmless field costs a test
// nothing, keeping a secret one would keep the secret.
bool secretField(std::string_view escapedName) {
  // Lower case lets the parts match in any spelling, so "APIKey" counts as secret, and so does
  // "refresh_token".
  const std::string name = lowerCase(escapedName);
  for (const char* part : {"pass", "token", "secret", "key"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

// The form as sent, each secret field's value replaced. Names are judged as
// sent; one with an escape in it (%70assword) is masked too rather than
// decoded.
std::string maskedForm(std::string_view body) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t amp = body.find('&', start);
    // A count of npos takes the rest of the body, which covers the last pair. For example,
    // "token=x&a=1" becomes "token=<redacted>&a=1".
    const std::string_view pair = body.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const bool secret = secretField(name) || name.find('%') != std::string_view::npos;
    // An empty value stays visible: that nothing was sent is no secret.
    if (eq != std::string_view::npos && eq + 1 < pair.size() && secret) {
      out.append(name).append("=").append(Redacted);
    } else {
      out.append(pair);
    }
    // The exit comes after the pair is written, so separators are kept exactly: "a=1&" runs once
    // more with an empty pair and stays "a=1&".
    if (amp == std::string_view::npos) return out;
    out += '&';
    start = amp + 1;
  }
}

bool isForm(const std::string& contentType) {
  constexpr std::string_view form = "application/x-www-form-urlencoded";
  // Only the beginning is compared, so a type followed by "; charset=utf-8" still counts as a
  // form.
  return contentType.size() >= form.size() && equalsIgnoringCase(contentType.substr(0, form.size()), form);
}

SeenRequest maskedCopy(const httplib::Request& req) {
  SeenRequest seen{req.method, req.path, {}, req.body, req.remote_port};
  for (const auto& [name, value] : req.headers) seen.Headers.emplace(name, maskedHeader(name, value));
  if (isForm(req.get_header_value("Content-Type"))) {
    seen.Body = maskedForm(req.body);
  } else if (req.path == TokenPath && !req.body.empty()) {
    seen.Body = Redacted;
  }
  return seen;
}

// A file that cannot be opened or parsed, or that has no object for this path, means no fault; a
// file caught half written therefore leaves the request undisturbed.
std::optional<Fault> readControlFile(const std::string& path, const std::string& requestPath) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j.contains(requestPath) || !j[requestPath].is_object()) return std::nullopt;
  return FaultFromJson(j[requestPath]);
}

// When Before returns true the answer is complete and the handler must not run. Before is looked
// up on each request through the reference, so the state has to outlive the server.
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

bool SendZip(ServiceState& state, const httplib::Request& req, httplib::Response& res, const std::string& path) {
  // A fault with status 0 lets the handler run, and this second lookup is what applies its
  // remaining settings to the archive being sent.
  const std::optional<Fault> fault = state.FaultFor ? state.FaultFor(req.path) : std::nullopt;
  return SendFile(BodyContext{req, state.Stopping, fault ? &*fault : nullptr}, res, path, "application/zip");
}

std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // The unsigned value keeps bytes from 0x80 up out of the control range, so UTF-8 text passes
    // unchanged. A line break becomes \x0a, which keeps one request on one log line.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string SeenRequest::Header(const std::string& name) const {
  // This map compares names exactly, upper and lower case included. A missing header and an empty
  // one both give an empty text.
  auto it = Headers.find(name);
  return it == Headers.end() ? "" : it->second;
}

UpdateService::UpdateService(Options options) : options_(std::move(options)) {}

// Stop joins the thread; destroying a std::thread that is still joinable would end the program.
UpdateService::~UpdateService() { Stop(); }

std::optional<std::string> UpdateService::Bind() {
  state_.Stopping = false;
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
  if (options_.KeepAliveSeconds > 0) s.set_keep_alive_timeout(options_.KeepAliveSeconds);

  state_.Before = [this](const httplib::Request& req, httplib::Response& res) {
    if (options_.RecordRequests) record(req);
    countRequest(req.path);
    const std::optional<Fault> fault = faultFor(req.path);
    if (!fault) return false;
    if (fault->DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->DelayMs));
    if (fault->Status == 0) return false;
    res.status = fault->Status;
    if (!fault->Location.empty()) res.set_header("Location", fault->Location);
    SendText(BodyContext{req, state_.Stopping, &*fault}, res, fault->Body, fault->ContentType);
    return true;
  };

  state_.FaultFor = [this](const std::string& path) { return faultFor(path); };
  s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { FinishAnswer(res); });

  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // Method, path and status only: bodies and headers carry secrets.
    const std::string line = fmt::format("{} {} {} {}\n", Printable(req.remote_addr), Printable(req.method),
                                         Printable(req.path), res.status);
    if (options_.Log) {
      options_.Log(line);
    } else {
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
  });

  RegisterTokenAPI(s, state_);
  RegisterChannelAPI(s, state_);
  RegisterToolAPI(s, state_);
  RegisterProductAPI(s, state_);
  RegisterUpdateAPI(s, state_);
  RegisterReportAPI(s, state_);

  if (options_.Port == 0) {
    port_ = s.bind_to_any_port(options_.Address);
  } else {
    port_ = s.bind_to_port(options_.Address, options_.Port) ? options_.Port : -1;
  }
  if (port_ <= 0) return fmt::format("cannot listen on {} port {}", options_.Address, options_.Port);
  state_.BaseURL = BaseURL();
  return std::nullopt;
}

// Needs a successful Bind first, since that creates server_ and its listening socket.
void UpdateService::Serve() { server_->listen_after_bind(); }

std::optional<std::string> UpdateService::Start() {
  // Binding happens on the caller's thread, so its error can be returned, and the port and base
  // URL are ready when Start returns.
  if (auto err = Bind()) return err;
  // Cleared before the thread exists; clearing it later could erase the mark of a thread that has
  // already finished.
  served_ = false;
  thread_ = std::thread([this] {
    Serve();
    served_ = true;
  });
  return std::nullopt;
}

void UpdateService::Stop() {
  // The socket accepts from Bind on; a stop before the serving thread got
  // going would be lost, so wait for it, unless it has ended already (its
  // listener failed): then it never will run.
  if (thread_.joinable()) {
    while (!server_->is_running() && !served_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Raised before the join because answers still being sent are handed this flag, and the join
  // waits for the serving to end.
  state_.Stopping = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateService::BaseURL() const {
  const bool tls = !options_.CertFile.empty();
  return fmt::format("{}://{}:{}", tls ? "https" : "http", options_.Address, port_);
}

void UpdateService::SetFault(const std::string& path, const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_[path] = fault;
  // Skip counts from the moment the fault is set: with Skip 2, the next two requests for the path
  // are answered normally and the third meets the fault.
  requestsSeen_.erase(path);
}

void UpdateService::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  requestsSeen_.clear();
}

// The list is copied under the lock, so requests arriving later do not change what the caller
// holds.
std::vector<SeenRequest> UpdateService::Requests() const {
  if (!options_.RecordRequests) throw std::logic_error("requests are kept only with Options::RecordRequests");
  std::lock_guard lock(mutex_);
  return seen_;
}

// Returns the fault due for the current request, if there is one. With Skip 1 the first request
// has seen = 1 and passes, and the second has seen = 2 and gets the fault. The fault is copied so
// that it stays valid after the lock is released.
std::optional<Fault> UpdateService::faultFor(const std::string& path) {
  std::optional<Fault> fault;
  long seen = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = faults_.find(path); it != faults_.end()) fault = it->second;
    if (auto it = requestsSeen_.find(path); it != requestsSeen_.end()) seen = it->second;
  }
  // A fault set through SetFault takes precedence over the file. The file is read outside the lock
  // so that slow storage does not hold up other requests.
  if (!fault && !options_.ControlFile.empty()) fault = readControlFile(options_.ControlFile, path);
  // The request being answered has been counted already.
  if (fault && seen <= fault->Skip) return std::nullopt;
  return fault;
}

void UpdateService::countRequest(const std::string& path) {
  std::lock_guard lock(mutex_);
  ++requestsSeen_[path];
}

void UpdateService::record(const httplib::Request& req) {
  // Masking comes before storing, so the list never holds the secrets themselves, and it is done
  // outside the lock.
  SeenRequest seen = maskedCopy(req);
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(seen));
}

}  // namespace updatesvc
