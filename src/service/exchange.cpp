#include "service/exchange.h"

namespace service {

Response OnlineExchange::Get(const std::string& url, const config::UpdateRepository& repo) const {
  return InvokeGETRequest(url, repo);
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
