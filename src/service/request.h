// Every exchange with the update service: building the request, sending it
// with the time limit of its kind, and the status-code table. A transport
// failure never comes back to the caller: it ends the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "console/error.h"

namespace service {

// One overall limit per request: connecting, redirects and the whole body.
// Zero means no limit.
using Limit = std::chrono::milliseconds;
inline constexpr Limit APIRequestLimit = std::chrono::seconds(300);
inline constexpr Limit TokenRequestLimit = std::chrono::seconds(120);
inline constexpr Limit DistributionSizeLimit = std::chrono::seconds(300);
inline constexpr Limit DistributionDownloadLimit = std::chrono::seconds(3600);
inline constexpr Limit UpdateDownloadLimit = std::chrono::seconds(600);
inline constexpr Limit NoLimit = Limit::zero();

// Tests shorten every limit by naming a number of milliseconds in this
// variable; it never lengthens or removes one, and text that is not a
// positive integer is ignored.
inline constexpr const char* TimeLimitCapVariable = "UPDATE_TIME_LIMIT_MS";
// The limit, capped by the variable's text (null when it is not set).
Limit CappedLimit(Limit limit, const char* capText);

// A download that receives no byte for this long ends as stalled, however
// much of its overall limit is left.
inline constexpr std::chrono::seconds StallLimit = std::chrono::seconds(60);
// Tests shorten it by naming a number of seconds in this variable, under the
// same rules as the time limit's.
inline constexpr const char* StallLimitCapVariable = "UPDATE_STALL_SECONDS";
// The stall limit, capped by the variable's text (null when it is not set).
std::chrono::seconds CappedStallLimit(const char* capText);
// The failure of a stalled transfer, in the words a keyword line shows.
std::string StalledText(std::string_view host, std::chrono::seconds limit);

// The largest answer held in memory (the JSON answers); a larger one ends the
// transfer as a failed one. Downloads go through a sink and are not bounded
// by this.
inline constexpr size_t MaxAnswerSize = size_t{4} << 20;

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The schemes the request and its redirects may use.
  std::string Protocols = "http,https";
  // When set, the body of a 2xx answer goes here piece by piece, with the
  // status, instead of into the response; returning false stops the
  // transfer, which the response then reports as a body error. Other
  // answers (error pages) never reach the sink: their bodies stay in the
  // response, up to 1 MiB, for the status table and the caller. Without a
  // sink the whole body is held, up to MaxAnswerSize.
  std::function<bool(long status, std::string_view data)> BodySink;
  // When set, called as soon as the headers of the final answer (no
  // redirect, no 100) have arrived, before any of its body: its status and
  // its Content-Length value, when it has one.
  std::function<void(long status, const std::optional<std::string>& contentLength)> HeadersArrived;
  // Leaves the Content-Length header to the caller (Response::ContentLength)
  // instead of letting the transfer check the body against it; for a request
  // that reads only the headers.
  bool IgnoreContentLength = false;
  // Ends the transfer when no byte arrives for the stall limit (downloads,
  // whose overall limits are long).
  bool DetectStalls = false;
  // When set, called on the sending thread at least every TickInterval while
  // the transfer runs, bytes arriving or not (a progress line's redraw).
  std::function<void()> Tick;
  // Keeps the connection for the next download to the same host (see
  // Transfers) rather than letting the transfer close it.
  bool Reusable = false;
};

inline constexpr std::chrono::milliseconds TickInterval = std::chrono::milliseconds(50);

struct Response {
  long Status = 0;
  std::string StatusText;  // the code and its reason phrase, "200 OK"
  std::string Body;
  // Set when the status and headers arrived but the body could not be read
  // whole (cut short, or the time limit hit while reading it).
  console::MaybeError BodyError;
  // The value of the final answer's Content-Length header, blanks trimmed,
  // when it has one.
  std::optional<std::string> ContentLength;
  // The same for the Content-Disposition header.
  std::optional<std::string> ContentDisposition;
  // The transfer stalled (see Request::DetectStalls): the error of the
  // failed request, or BodyError, is StalledText.
  bool Stalled = false;
  // The connection ended before the body its Content-Length announced.
  bool CutShort = false;
  // The request failed on a connection kept from an earlier answer, which
  // that answer may have spoiled (more bytes than it announced): no failure
  // to connect.
  bool OnKeptConnection = false;
};

// The service's error body; callers decode it from 404 answers.
struct ErrorEle {
  int64_t Code = 0;
  std::string Message;
};
struct ErrorResponse {
  ErrorEle Error;
};

Response InvokeGETRequest(const std::string& url, const config::UpdateRepository& repo);
// With a body sink, a 2xx answer's body goes there instead of into the
// response (see Request::BodySink).
Response InvokePOSTRequest(const std::string& url, std::string body, const config::UpdateRepository& repo,
                           std::function<bool(long, std::string_view)> bodySink = nullptr);
// GET of a download address with the bearer value the service handed out
// with it (never the access token).
Request DownloadRequest(const std::string& url, const std::string& bearer);
Response InvokeDownloadRequest(const std::string& url, const std::string& bearer, Limit limit,
                               std::function<bool(long, std::string_view)> bodySink = nullptr);

Response MakeAPICall(const Request& request);
// Sends, logs the status, applies the status-code table.
Response InvokeRequest(const Request& request, Limit limit);
// Sends only. A fresh transfer per request; TLS verification always on;
// proxies from the environment; redirects followed. A transport failure
// ends the process with the connection advice.
Response SendRequest(const Request& request, Limit limit);
// As SendRequest, but a transport failure comes back to the caller, whose
// message it owes.
console::MaybeError TrySendRequest(const Request& request, Limit limit, Response& response);

// What InvokeRequest does with a transfer that was sent by other means
// (TrySendRequest, Transfers): a transport failure ends the process as in
// SendRequest; otherwise the status is logged and the table applied.
Response SettleRequest(const console::MaybeError& err, Response response);

// Several downloads at once on the calling thread. Their connections stay
// in one cache for the whole process, so that the downloads of a run reuse
// them, batch after batch.
class Transfers {
 public:
  Transfers();
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Starts a transfer under the caller's key; the request must outlive it.
  console::MaybeError Add(size_t key, const Request& request, Limit limit);
  // Ends a transfer at once; what it came to is never reported.
  void Abort(size_t key);
  void AbortAll();
  size_t Running() const;

  struct Outcome {
    size_t Key = 0;
    // A transport failure, for SettleRequest.
    console::MaybeError Error;
    Response Answer;
  };
  // Drives the transfers until at least one has ended, or Wake was called,
  // and returns what those that ended came to; `tick` runs at least every
  // TickInterval meanwhile. Returns nothing when no transfer runs.
  std::vector<Outcome> Run(const std::function<void()>& tick);
  // From any thread: Run returns soon, whether a transfer ended or not.
  void Wake();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

void HandleErrorResponses(const Response& response);

void PrintConnectingInfo();

}  // namespace service
