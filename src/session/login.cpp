#include "session/login.h"

#include <regex>
#include <tuple>

#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "console/prompt.h"
#include "fs/path.h"
#include "settings/settings.h"

namespace session {

namespace {

constexpr int maxAttempts = 3;
constexpr size_t maxEmailLength = 1024;
constexpr const char* invalidEmailMsg = "invalid email format";
constexpr const char* enterValidEmailMsg = "Please enter a valid email address.";
constexpr const char* emptyCredentialsMsg = "username or password cannot be empty";
constexpr const char* invalidCredentialsMsg = "invalid credentials";
constexpr const char* enterValidCredentialsMsg = "Please enter valid KAVO credentials";
constexpr const char* stillFailingMsg =
    "If you already have a KAVO account and authentication is still failing, please report to KAVO at ";
constexpr const char* askCredentialsMsg = "Please enter your KAVO credentials to continue\n";
constexpr const char* emailPrompt = "Email: ";
constexpr const char* unableToReadInputMsg = "\nunable to read your input";

const std::regex& emailPattern() {
  static const std::regex pattern(
      "^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
      "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$");
  return pattern;
}

[[noreturn]] void invalidEmailAndExit() {
  console::WriteErr(console::KeywordLine(invalidEmailMsg));
  console::PrintMessageAndExit(enterValidEmailMsg);
}

[[noreturn]] void credentialsFailure() {
  console::PrintErrorMessageAndExit(invalidCredentialsMsg,
                                    {enterValidCredentialsMsg, stillFailingMsg + settings::ContactPageURL + "."});
}

std::string trimmed(const std::string& text) {
  constexpr const char* blanks = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

console::MaybeError ValidateEmailAddress(const std::string& email) {
  // The regex engine recurses once per character and overflows the stack on
  // text a hundred thousand characters long; no address comes near this.
  if (email.size() <= maxEmailLength && std::regex_match(email, emailPattern())) return std::nullopt;
  return console::Error{invalidEmailMsg};
}

std::pair<std::string, std::string> promptForCredentials(const std::string& username) {
  console::WriteErr(askCredentialsMsg);
  std::string user = username;
  if (user.empty()) {
    console::WriteOut(emailPrompt);
    std::string line;
    if (auto err = console::ReadLine(line)) console::HandleErrorAndExit(unableToReadInputMsg, err);
    user = trimmed(line);
    if (ValidateEmailAddress(user)) invalidEmailAndExit();
  }
  console::WriteErr("Password for '" + trimmed(user) + "': ");
  std::string password;
  if (auto err = console::ReadPassword(password)) console::HandleErrorAndExit(unableToReadInputMsg, err);
  console::WriteErr("\n");
  return {user, password};
}

std::pair<std::string, service::TokenResponse> getAccessTokenFromUserCreds(const std::string& username, int attempt,
                                                                           const config::UpdateRepository& repo) {
  std::string user = username;
  for (;; ++attempt) {
    auto [typedUser, password] = promptForCredentials(user);
    if (typedUser.empty() || password.empty()) {
      if (attempt >= maxAttempts) credentialsFailure();
      console::WriteErr("\n");
      user.clear();  // ask for the e-mail address again
      continue;
    }
    service::TokenResult result = service::GetAccessToken(typedUser, password, repo, "");
    if (result.Error) {
      if (attempt >= maxAttempts) credentialsFailure();
      console::WriteErr("\n");
      user = typedUser;  // only the password is asked again
      continue;
    }
    return {typedUser, std::move(result.Response)};
  }
}

config::InPlaceConfig& AuthenticateUsingCredentials(const std::string& username, const std::string& password) {
  console::Logln("Initializing Zu-Rerev Updates with user's KAVO Credentials");
  config::InPlaceConfig& record = config::GetInPlaceConfig();
  auto [name, repo] = record.GetEnabledRepo();

  if (!username.empty() && ValidateEmailAddress(username)) invalidEmailAndExit();

  std::string user;
  service::TokenResponse tokens;
  if (!username.empty() && !password.empty()) {
    service::TokenResult result = service::GetAccessToken(username, password, repo, "");
    if (result.Error) credentialsFailure();
    user = username;
    tokens = std::move(result.Response);
  } else if (!password.empty()) {
    console::PrintMessageAndExit(emptyCredentialsMsg);
  } else {
    std::tie(user, tokens) = getAccessTokenFromUserCreds(username.empty() ? record.Username : username, 1, repo);
  }

  record.Username = user;
  repo.RefreshToken = tokens.RefreshToken;
  repo.AccessToken = tokens.AccessToken;
  record.Repositories[name] = repo;
  config::WriteConfigFile(record, fs::Join(record.ActiveProdFolder, "updates", "config.yaml"));
  console::WriteErr("Done!\n");
  return record;
}

}  // namespace session
