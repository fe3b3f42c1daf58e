#include "session/login.h"

#include <string_view>
#include <tuple>

#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "console/prompt.h"
#include "fs/path.h"
#include "settings/settings.h"

namespace session {

namespace {

// Counts empty passwords and refused logins alike. Starting from 1, failures 1 and 2 prompt again
// and failure 3 ends the process.
constexpr int maxAttempts = 3;
constexpr const char* invalidEmailMsg = "invalid email format";
constexpr const char* enterValidEmailMsg = "Please enter a valid email address.";
constexpr const char* emptyCredentialsMsg = "username or password cannot be empty";
constexpr const char* invalidCredentialsMsg = "invalid credentials";
constexpr const char* enterValidCredentialsMsg = "Please enter valid KAVO credentials";
constexpr const char* stillFailingMsg =
    "If you already have a KAVO account and authentication is still failing, please report to KAVO at ";
constexpr const char* askCredentialsMsg = "Please enter your KAVO credentials to continue\n";
constexpr const char* emailPrompt = "Email: ";
constexpr const char* noPromptForLoginMsg =
    "a login is needed and '--json' never asks for one: log in with '--username' and '--password'.";
// On a line of its own, below the prompt whose input broke off.
constexpr const char* unableToReadInputMsg = "unable to read your input";

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One domain label: letters and digits with hyphens inside, 1 to 63 long.
bool isDomainLabel(std::string_view label) {
  // The empty test must come first, because front() and back() are undefined on an empty view.
  if (label.empty() || label.size() > 63 || !isAsciiAlnum(label.front()) || !isAsciiAlnum(label.back())) {
    return false;
  }
  // Both ends are known to be alphanumeric here, so a hyphen can only be inside: "a-b" passes,
  // "-a" does not.
  for (char c : label) {
    if (!isAsciiAlnum(c) && c != '-') return false;
  }
  return true;
}

// The e-mail syntax of HTML forms, checked in one pass: a local part of
// letters, digits and .!#$%&'*+/=?^_`{|}~- then "@" and dot-separated domain
// labels. (A backtracking regex engine recurses per character and overflows
// the stack on long text, so this is no regex.)
bool matchesEmailSyntax(std::string_view text) {
  constexpr std::string_view localSpecials = ".!#$%&'*+/=?^_`{|}~-";
  // Splitting at the first "@" is enough: a second one falls into the domain, where no label
  // accepts it.
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : text.substr(0, at)) {
    if (!isAsciiAlnum(c) && localSpecials.find(c) == std::string_view::npos) return false;
  }
  std::string_view domain = text.substr(at + 1);
  // Each pass checks one label and drops it with its dot. For "mail.org" that is "mail", then
  // "org", where no dot is left and the whole rest is the last label. A trailing or doubled dot
  // leaves an empty label, which is refused.
  for (;;) {
    const size_t dot = domain.find('.');
    if (!isDomainLabel(domain.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}

[[noreturn]] void invalidEmailAndExit() {
  console::WriteErr(console::KeywordLine(invalidEmailMsg));
  console::PrintMessageAndExit(enterValidEmailMsg);
}

[[noreturn]] void credentialsFailure() {
  console::PrintErrorMessageAndExit(invalidCredentialsMsg,
                                    {enterValidCredentialsMsg, stillFailingMsg + settings::ContactPageURL + "."});
}

}  // namespace

console::MaybeError ValidateEmailAddress(const std::string& email) {
  if (matchesEmailSyntax(email)) return std::nullopt;
  return console::Error{invalidEmailMsg};
}

std::pair<std::string, std::string> PromptForCredentials(const std::string& username) {
  console::WriteErr(askCredentialsMsg);
  std::string user = username;
  if (user.empty()) {
    // A prompt nobody sees still reads the answer, as before.
    (void)console::WriteOut(emailPrompt);
    std::string line;
    if (auto err = console::ReadLine(line)) console::HandleErrorAndExit({"", unableToReadInputMsg}, err);
    user = console::TrimWhiteSpace(line);
    if (ValidateEmailAddress(user)) invalidEmailAndExit();
  }
  std::string password;
  if (auto err = console::ReadPassword(password,
                                       "Password for '" + console::SafeText(console::TrimWhiteSpace(user)) + "': ")) {
    console::HandleErrorAndExit({"", unableToReadInputMsg}, err);
  }
  console::WriteErr("\n");
  return {user, password};
}

std::pair<std::string, service::TokenResponse> GetAccessTokenFromUserCredentials(const std::string& username,
                                                                                 int attempt,
                                                                                 const config::UpdateRepository& repo) {
  std::string user = username;
  for (;; ++attempt) {
    auto [typedUser, password] = PromptForCredentials(user);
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

config::Login AuthenticateUsingCredentials(const config::Installation& installation, const std::string& username,
                                           const std::string& password) {
  console::Logln("Initializing Zu-Rerev Updates with user's KAVO Credentials");
  const config::UpdateRepository& repo = installation.Repository;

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
    if (console::PromptsForbidden()) console::PrintErrorMessageAndExit(noPromptForLoginMsg);
    std::tie(user, tokens) =
        GetAccessTokenFromUserCredentials(username.empty() ? installation.Username : username, 1, repo);
  }
  return config::Login{.Username = user, .RefreshToken = tokens.RefreshToken, .AccessToken = tokens.AccessToken};
}

}  // namespace session
