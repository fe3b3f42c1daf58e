// What a run says to the update service goes through an exchange: the
// online one sends it over the network; a bundle (run/bundle) answers from
// the answers it recorded, and refuses everything else without a
// connection. The steps of a run are the same behind either.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "service/request.h"

namespace service {

class Exchange {
 public:
  virtual ~Exchange() = default;
  // Whether this exchange reaches the service: the login, the tool's own
  // update check and the summary request happen only through one that does.
  virtual bool Connected() const = 0;
  // An API call: a GET of the address with the repository's access token.
  virtual Response Get(const std::string& url, const config::UpdateRepository& repo) const = 0;
  // A POST of the body (the summary request), its 2xx answer's body going
  // to the sink; none when the exchange has no answer to give for it.
  virtual std::optional<Response> Post(const std::string& url, const std::string& body,
                                       const config::UpdateRepository& repo,
                                       const std::function<bool(long, std::string_view)>& sink) const = 0;
  // A download (an archive, the distribution) is about to start: an
  // exchange without a connection ends the process, naming `what`.
  virtual void RequireDownload(std::string_view what) const = 0;
};

// The exchange that sends every request over the network.
class OnlineExchange : public Exchange {
 public:
  constexpr OnlineExchange() = default;
  bool Connected() const override { return true; }
  Response Get(const std::string& url, const config::UpdateRepository& repo) const override;
  std::optional<Response> Post(const std::string& url, const std::string& body, const config::UpdateRepository& repo,
                               const std::function<bool(long, std::string_view)>& sink) const override;
  void RequireDownload(std::string_view) const override {}
};

// The online exchange; it holds nothing.
const Exchange& Online();

// What answers an exchange records: the key of the request (the address
// below the repository's URL, for a POST with PostKey) and every 2xx
// answer, its body exactly as given.
using AnswerTap = std::function<void(const std::string& key, const Response& answer)>;

// The online exchange, telling the tap of each answer.
class RecordingExchange : public OnlineExchange {
 public:
  explicit RecordingExchange(AnswerTap tap) : tap_(std::move(tap)) {}
  Response Get(const std::string& url, const config::UpdateRepository& repo) const override;
  std::optional<Response> Post(const std::string& url, const std::string& body, const config::UpdateRepository& repo,
                               const std::function<bool(long, std::string_view)>& sink) const override;

 private:
  AnswerTap tap_;
};

// The part of an address below the repository's URL ("/updates/3.0.0/..."),
// or the whole address when it does not start with it.
std::string PathBelow(const std::string& url, const config::UpdateRepository& repo);

// The key of a POST among recorded answers: "POST", the path below the
// repository's URL and the SHA-256 of the body, so that only the same
// request gets the answer.
std::string PostKey(const std::string& url, const std::string& body, const config::UpdateRepository& repo);

}  // namespace service
