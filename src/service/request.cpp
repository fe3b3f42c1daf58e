#include "service/request.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "service/trust_store.h"
#include "settings/settings.h"

namespace service {

namespace {

constexpr const char* busyMsg = "servers are busy at the moment. Please try again later.";
constexpr const char* reportToMakerMsg = "if you continue to have this problem, please report to KAVO at ";
constexpr const char* sessionTimedOutMsg = "your session has timed out";
constexpr const char* connectingMsg = "Connecting to KAVO Update Server...\n";
constexpr long maxRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global initialisation, which must run once per process.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connections of reusable downloads, with their host names and TLS
// sessions, kept for the whole process so that one batch of downloads finds
// the connections of the batch before it. Never freed: the process ends
// through _exit. Transfers run on one thread at a time, so it needs no lock.
CURLSH* reusableConnections() {
  static CURLSH* share = [] {
    CURLSH* s = curl_share_init();
    if (s != nullptr) {
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return s;
  }();
  return share;
}

// What a streamed body is read from its socket in: fewer reads than the
// default 16 KiB (libcurl still hands it to the sink in 16 KiB), and little
// memory for each of the transfers that run at once.
constexpr long streamBufferSize = 64L << 10;

// Reason phrases for answers whose status line carries none (HTTP/2).
std::string_view standardReason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct Transfer {
  const Request* request = nullptr;
  Response response;
  // libcurl's own text for a failed transfer.
  char errors[CURL_ERROR_SIZE] = {};
  std::string reason;         // of the last status line seen
  long lineStatus = 0;        // of the last status line seen
  bool finalHeaders = false;  // the headers of a non-redirect answer are complete
  bool sinkRefused = false;   // the download's sink stopped the transfer
  bool tooLarge = false;      // the answer passed MaxAnswerSize
  std::chrono::seconds stallLimit{};
  std::chrono::steady_clock::time_point started;
};

// An error page sent in place of a download is kept for the caller up to
// this size; the rest is dropped rather than held in memory.
constexpr size_t maxErrorBodyOfDownload = size_t{1} << 20;

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->request->BodySink) {
    if (n > MaxAnswerSize - t->response.Body.size()) {
      t->tooLarge = true;
      return 0;  // aborts the transfer
    }
    t->response.Body.append(data, n);
  } else if (t->lineStatus >= 200 && t->lineStatus < 300) {
    if (!t->request->BodySink(t->lineStatus, std::string_view(data, n))) {
      t->sinkRefused = true;
      return 0;  // aborts the transfer
    }
  } else if (t->response.Body.size() < maxErrorBodyOfDownload) {
    t->response.Body.append(data, std::min(n, maxErrorBodyOfDownload - t->response.Body.size()));
  }
  return n;
}

// The value of a header line with that (lower-case) name, blanks trimmed.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  const size_t colon = line.find(':');
  if (colon != name.size()) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new answer begins (after a redirect, or a 100).
    t->finalHeaders = false;
    t->reason.clear();
    t->response.ContentLength.reset();
    t->response.ContentDisposition.reset();
    t->lineStatus = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      t->lineStatus = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
      if (sp2 != std::string_view::npos) t->reason = std::string(rest.substr(sp2 + 1));
    }
  } else if (auto value = headerValue(line, "content-length")) {
    t->response.ContentLength = std::string(*value);
  } else if (auto disposition = headerValue(line, "content-disposition")) {
    t->response.ContentDisposition = std::string(*disposition);
  } else if (line.empty()) {
    t->finalHeaders = t->lineStatus >= 200 && !(t->lineStatus >= 300 && t->lineStatus < 400);
    if (t->finalHeaders && t->request->HeadersArrived)
      t->request->HeadersArrived(t->lineStatus, t->response.ContentLength);
  }
  return n;
}

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

namespace {

// A positive integer, or nothing.
std::optional<long long> positiveNumber(const char* capText) {
  if (capText == nullptr) return std::nullopt;
  const std::string_view text(capText);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

Limit CappedLimit(Limit limit, const char* capText) {
  const std::optional<long long> cap = positiveNumber(capText);
  if (!cap) return limit;
  const Limit capped(*cap);
  return limit == NoLimit || capped < limit ? capped : limit;
}

std::chrono::seconds CappedStallLimit(const char* capText) {
  const std::optional<long long> cap = positiveNumber(capText);
  return cap && *cap < StallLimit.count() ? std::chrono::seconds(*cap) : StallLimit;
}

std::string StalledText(std::string_view host, std::chrono::seconds limit) {
  return "the transfer from '" + std::string(host) + "' stalled: no data for " + std::to_string(limit.count()) +
         " seconds.";
}

namespace {

// Everything about the transfer but its headers: address and schemes,
// redirects, the time limit, TLS verification and the trusted CAs, the
// callbacks, the method and the body.
console::MaybeError configureHandle(CURL* h, const Request& request, Limit limit, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errors);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.Protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.Protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(CappedLimit(limit, envValue(TimeLimitCapVariable)).count()));
  if (request.DetectStalls) {
    // Slower than one byte a second for that long: nothing arrived.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.stallLimit.count()));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Always the host's store, never one compiled into libcurl: the release
  // build runs on distributions that keep theirs elsewhere. Without one,
  // nothing verifies.
  const std::optional<TrustStore>& store = HostTrustStore();
  const char* file = store && !store->File.empty() ? store->File.c_str() : nullptr;
  const char* folder = store && !store->Folder.empty() ? store->Folder.c_str() : nullptr;
  curl_easy_setopt(h, CURLOPT_CAINFO, file);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
  curl_easy_setopt(h, CURLOPT_CAPATH, folder);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, folder);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (request.IgnoreContentLength) curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  if (request.BodySink) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, streamBufferSize);
  if (request.Reusable) {
    if (CURLSH* share = reusableConnections()) curl_easy_setopt(h, CURLOPT_SHARE, share);
  }

  if (request.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  } else {
    return console::Error{"unsupported request method " + request.Method};
  }
  return std::nullopt;
}

// Only the headers the request names: no default Accept, no 100-continue.
console::MaybeError buildHeaders(const Request& request, HeaderList& headers) {
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  constexpr const char* headersFailed = "cannot build the request headers";
  bool hasAccept = false;
  for (const auto& [name, value] : request.Headers) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return console::Error{"invalid header field " + name};
    }
    if (name == "Accept") hasAccept = true;
    if (!addHeader(std::string(name).append(": ").append(value))) return console::Error{headersFailed};
  }
  if (!hasAccept && !addHeader("Accept:")) return console::Error{headersFailed};
  if (!addHeader("Expect:")) return console::Error{headersFailed};
  return std::nullopt;
}

// The host of the address the transfer ended at (after redirects).
std::string hostOf(CURL* h, const Request& request) {
  const char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::string host;
  if (CURLU* url = curl_url()) {
    char* part = nullptr;
    if (curl_url_set(url, CURLUPART_URL, effective != nullptr ? effective : request.URL.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
    }
    curl_free(part);
    curl_url_cleanup(url);
  }
  return host;
}

// Whether a timed-out transfer ended for want of bytes rather than by its
// overall limit.
bool stalled(CURLcode rc, const Request& request, Limit limit, const Transfer& t) {
  if (rc != CURLE_OPERATION_TIMEDOUT || !request.DetectStalls) return false;
  // No stall is seen before its limit has passed; the overall limit may end
  // a transfer a moment before its time by the clock here.
  const Limit capped = CappedLimit(limit, envValue(TimeLimitCapVariable));
  const auto elapsed = std::chrono::steady_clock::now() - t.started;
  return elapsed >= t.stallLimit && (capped == NoLimit || elapsed < capped);
}

// What the finished transfer comes to: a transport failure, or the answer
// with its status line (and the error of a body that fell short).
console::MaybeError classifyResult(CURL* h, CURLcode rc, const Request& request, Limit limit, Transfer& t,
                                   Response& response) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string text = request.Method + " " + request.URL + ": ";
    if (t.tooLarge) {
      // Whatever its status: nothing of the answer is used.
      return console::Error{text + "the answer is larger than " + std::to_string(MaxAnswerSize >> 20) + " MiB"};
    }
    text += t.errors[0] != '\0' ? t.errors : curl_easy_strerror(rc);
    t.response.CutShort = response.CutShort = rc == CURLE_PARTIAL_FILE;
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    t.response.OnKeptConnection = response.OnKeptConnection = connects == 0 && !t.finalHeaders;
    if (stalled(rc, request, limit, t)) {
      t.response.Stalled = response.Stalled = true;
      text = StalledText(hostOf(h, request), t.stallLimit);
    }
    // The answer itself arrived; only its body fell short (or the sink
    // could not store it). The caller reports that when it reads the body,
    // after the status table.
    if (t.finalHeaders && status != 0 && (rc != CURLE_WRITE_ERROR || t.sinkRefused)) {
      t.response.BodyError = console::Error{text};
    } else {
      return console::Error{text};
    }
  }
  t.response.Status = status;
  std::string reason = t.reason.empty() ? std::string(standardReason(status)) : t.reason;
  t.response.StatusText = std::to_string(status) + (reason.empty() ? "" : " " + reason);
  response = std::move(t.response);
  return std::nullopt;
}

// The transfer as curl_easy_perform runs it, with the request's tick
// between its steps: waiting for bytes never lasts longer than TickInterval.
CURLcode performTicking(CURL* h, const std::function<void()>& tick) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  for (int running = 1; running != 0;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    tick();
    if (running != 0 &&
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(TickInterval.count()), nullptr) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) rc = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);
  return rc;
}

}  // namespace

console::MaybeError TrySendRequest(const Request& request, Limit limit, Response& response) {
  initCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return console::Error{"cannot create an HTTP transfer"};
  CURL* h = handle.get();

  Transfer t;
  t.request = &request;
  t.stallLimit = CappedStallLimit(envValue(StallLimitCapVariable));
  if (auto err = configureHandle(h, request, limit, t)) return err;
  HeaderList headers;
  if (auto err = buildHeaders(request, headers)) return err;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  t.started = std::chrono::steady_clock::now();
  const CURLcode rc = request.Tick ? performTicking(h, request.Tick) : curl_easy_perform(h);
  return classifyResult(h, rc, request, limit, t, response);
}

namespace {

bool isHTTPS(std::string_view url) {
  constexpr std::string_view scheme = "https:";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

[[noreturn]] void transportFailed(const console::Error& err, const Response& response) {
  // The connection advice would hide what happened: the service went
  // silent, which the next run may not meet.
  if (response.Stalled) console::HandleErrorAndExit(err.Text);
  console::HandleUnableToConnectErrorAndExit(err);
}

}  // namespace

Response SendRequest(const Request& request, Limit limit) {
  // Every run's first request passes here (the login), so a host without a
  // store hears it before anything is sent.
  if (!HostTrustStore() && isHTTPS(request.URL)) console::PrintErrorMessageAndExit(NoTrustStoreMsg);
  Response response;
  if (auto err = TrySendRequest(request, limit, response)) transportFailed(*err, response);
  return response;
}

Response SettleRequest(const console::MaybeError& err, Response response) {
  if (err) transportFailed(*err, response);
  console::Logf("Status Code: {}\n", response.StatusText);
  HandleErrorResponses(response);
  return response;
}

struct Transfers::State {
  struct Item {
    size_t Key = 0;
    std::unique_ptr<CURL, CurlDeleter> Handle;
    HeaderList Headers;
    Transfer T;
    Limit TimeLimit{};
  };
  std::unique_ptr<CURLM, MultiDeleter> Multi;
  std::map<size_t, std::unique_ptr<Item>> Items;
  std::atomic<bool> Woken{false};

  void remove(std::map<size_t, std::unique_ptr<Item>>::iterator it) {
    curl_multi_remove_handle(Multi.get(), it->second->Handle.get());
    Items.erase(it);
  }
};

Transfers::Transfers() : state_(std::make_unique<State>()) {
  initCurlOnce();
  state_->Multi.reset(curl_multi_init());
}

Transfers::~Transfers() { AbortAll(); }

console::MaybeError Transfers::Add(size_t key, const Request& request, Limit limit) {
  if (!state_->Multi) return console::Error{"cannot create an HTTP transfer"};
  auto item = std::make_unique<State::Item>();
  item->Key = key;
  item->Handle.reset(curl_easy_init());
  if (!item->Handle) return console::Error{"cannot create an HTTP transfer"};
  CURL* h = item->Handle.get();
  item->T.request = &request;
  item->T.stallLimit = CappedStallLimit(envValue(StallLimitCapVariable));
  item->TimeLimit = limit;
  if (auto err = configureHandle(h, request, limit, item->T)) return err;
  if (auto err = buildHeaders(request, item->Headers)) return err;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, item->Headers.get());
  curl_easy_setopt(h, CURLOPT_PRIVATE, item.get());
  item->T.started = std::chrono::steady_clock::now();
  Abort(key);
  if (curl_multi_add_handle(state_->Multi.get(), h) != CURLM_OK) return console::Error{"cannot start an HTTP transfer"};
  state_->Items.emplace(key, std::move(item));
  return std::nullopt;
}

void Transfers::Abort(size_t key) {
  if (auto it = state_->Items.find(key); it != state_->Items.end()) state_->remove(it);
}

void Transfers::AbortAll() {
  while (!state_->Items.empty()) state_->remove(state_->Items.begin());
}

size_t Transfers::Running() const { return state_->Items.size(); }

std::vector<Transfers::Outcome> Transfers::Run(const std::function<void()>& tick) {
  std::vector<Outcome> ended;
  CURLM* multi = state_->Multi.get();
  bool broken = false;
  while (!state_->Items.empty()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) broken = true;
    if (tick) tick();
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      State::Item* item = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &item);
      if (item == nullptr) continue;
      Outcome outcome;
      outcome.Key = item->Key;
      outcome.Error = classifyResult(item->Handle.get(), message->data.result, *item->T.request, item->TimeLimit,
                                     item->T, outcome.Answer);
      ended.push_back(std::move(outcome));
      state_->remove(state_->Items.find(item->Key));
    }
    if (broken) {
      // Nothing more can be driven: every transfer still running fails.
      while (!state_->Items.empty()) {
        Outcome outcome;
        outcome.Key = state_->Items.begin()->first;
        outcome.Error = console::Error{"the HTTP transfers cannot go on"};
        ended.push_back(std::move(outcome));
        state_->remove(state_->Items.begin());
      }
    }
    if (!ended.empty() || state_->Woken.exchange(false)) break;
    broken = curl_multi_poll(multi, nullptr, 0, static_cast<int>(TickInterval.count()), nullptr) != CURLM_OK;
  }
  return ended;
}

void Transfers::Wake() {
  state_->Woken = true;
  if (state_->Multi) curl_multi_wakeup(state_->Multi.get());
}

void HandleErrorResponses(const Response& response) {
  switch (response.Status) {
    case 429:
      console::PrintErrorMessageAndExit(busyMsg, {std::string(reportToMakerMsg) + settings::ContactPageURL});
    case 500:
      console::HandleUnableToConnectErrorAndExit();
    case 200:
    case 201:
    case 202:
    case 403:
      return;
    case 400:
    case 401:
      console::Logf("{}: {}\n", settings::KeywordInMsg, sessionTimedOutMsg);
      return;
    case 404:
      console::Logln(std::string(settings::KeywordInMsg) + ": resource not found");
      return;
    default:
      console::HandleUnableToConnectErrorAndExit();
  }
}

Response InvokeRequest(const Request& request, Limit limit) {
  return SettleRequest(std::nullopt, SendRequest(request, limit));
}

Response MakeAPICall(const Request& request) { return InvokeRequest(request, APIRequestLimit); }

Response InvokeGETRequest(const std::string& url, const config::UpdateRepository& repo) {
  Request request;
  request.Method = "GET";
  request.URL = url;
  request.Headers = {{"Authorization", "Bearer " + repo.AccessToken}, {"Accept", "application/json"}};
  return MakeAPICall(request);
}

Response InvokePOSTRequest(const std::string& url, std::string body, const config::UpdateRepository& repo,
                           std::function<bool(long, std::string_view)> bodySink) {
  Request request;
  request.Method = "POST";
  request.URL = url;
  request.Body = std::move(body);
  request.BodySink = std::move(bodySink);
  request.Headers = {{"Authorization", "Bearer " + repo.AccessToken}, {"Content-Type", "application/json"}};
  return MakeAPICall(request);
}

Request DownloadRequest(const std::string& url, const std::string& bearer) {
  Request request;
  request.Method = "GET";
  request.URL = url;
  request.Headers = {{"Authorization", "Bearer " + bearer}};
  request.DetectStalls = true;
  return request;
}

Response InvokeDownloadRequest(const std::string& url, const std::string& bearer, Limit limit,
                               std::function<bool(long, std::string_view)> bodySink) {
  Request request = DownloadRequest(url, bearer);
  request.BodySink = std::move(bodySink);
  return InvokeRequest(request, limit);
}

void PrintConnectingInfo() { console::WriteErr(connectingMsg); }

}  // namespace service
