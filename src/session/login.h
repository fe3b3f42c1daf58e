// Logging in with the e-mail address and password of the user's KAVO
// account, from the flags or typed at the terminal, and storing the login.
#pragma once

#include <string>
#include <utility>

#include "config/config.h"
#include "config/installation.h"
#include "console/error.h"
#include "service/token.h"

namespace session {

inline constexpr const char* loggedInMsg = "Done!\n";

// Logs the user in (up to three attempts when asking at the terminal) and
// returns the user name and both tokens, for the caller to store and then
// say loggedInMsg. Every failure ends the process.
config::Login AuthenticateUsingCredentials(const config::Installation& installation, const std::string& username,
                                           const std::string& password);

std::pair<std::string, service::TokenResponse> GetAccessTokenFromUserCredentials(const std::string& username,
                                                                                 int attempt,
                                                                                 const config::UpdateRepository& repo);

// Asks for the e-mail address when none is given, then for the password.
std::pair<std::string, std::string> PromptForCredentials(const std::string& username);

// The valid e-mail address syntax of the HTML standard, matched whole.
console::MaybeError ValidateEmailAddress(const std::string& email);

}  // namespace session
