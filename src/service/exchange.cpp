#include "service/exchange.h"

#include "fs/digest.h"

namespace service {

Response OnlineExchange::Get(const std::string& url, const config::UpdateRepository& repo) const {
  return InvokeGETRequest(url, repo);
}

std::optional<Response> OnlineExchange::Post(const std::string& url, const std::string& body,
                                             const config::UpdateRepository& repo,
                                             const std::function<bool(long, std::string_view)>& sink) const {
  return InvokePOSTRequest(url, body, repo, sink);
}

std::optional<Response> RecordingExchange::Post(const std::string& url, const std::string& body,
                                                const config::UpdateRepository& repo,
                                                const std::function<bool(long, std::string_view)>& sink) const {
  std::string received;
  std::optional<Response> answer =
      OnlineExchange::Post(url, body, repo, [&received, &sink](long status, std::string_view data) {
        if (!sink(status, data)) return false;
        received.append(data);
        return true;
      });
  if (answer && answer->Status >= 200 && answer->Status < 300 && !answer->BodyError) {
    Response recorded = *answer;
    recorded.Body = std::move(received);
    tap_(PostKey(url, body, repo), recorded);
  }
  return answer;
}

std::string PostKey(const std::string& url, const std::string& body, const config::UpdateRepository& repo) {
  fs::Digest digest(fs::DigestAlgorithm::SHA256);
  digest.Update(body);
  return "POST " + PathBelow(url, repo) + " " + digest.Hex();
}

const Exchange& Online() {
  // Constant-initialised and stateless: nothing of it is ever written.
  static constexpr OnlineExchange online;
  return online;
}

Response RecordingExchange::Get(const std::string& url, const config::UpdateRepository& repo) const {
  Response answer = OnlineExchange::Get(url, repo);
  if (answer.Status >= 200 && answer.Status < 300 && !answer.BodyError) tap_(PathBelow(url, repo), answer);
  return answer;
}

std::string PathBelow(const std::string& url, const config::UpdateRepository& repo) {
  if (!repo.URL.empty() && url.starts_with(repo.URL)) return url.substr(repo.URL.size());
  return url;
}

}  // namespace service
