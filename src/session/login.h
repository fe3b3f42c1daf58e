// Logging in with the e-mail address and password of the user's KAVO
// account, from the flags or typed at the terminal, and storing the login.
#pragma once

#include <string>
#include <utility>

#include "config/config.h"
#include "console/error.h"
#include "service/token.h"

namespace session {

// Logs the user in (up to three attempts when asking at the terminal) and
// writes the user name and both tokens to config.yaml. Every failure ends the
// process before anything is written.
config::InPlaceConfig& AuthenticateUsingCredentials(const std::string& username, const std::string& password);

std::pair<std::string, service::TokenResponse> GetAccessTokenFromUserCredentials(const std::string& username,
                                                                                 int attempt,
                                                                                 const config::UpdateRepository& repo);

// Asks for the e-mail address when none is given, then for the password.
std::pair<std::string, std::string> PromptForCredentials(const std::string& username);

// The valid e-mail address syntax of the HTML standard, matched whole.
console::MaybeError ValidateEmailAddress(const std::string& email);

}  // namespace session
