// Lines the tool prints that tests in more than one file expect, each
// written once. The end-to-end tests add theirs in e2e/expected.h.
#pragma once

#include <string>

namespace support {

// A report that starts with the tool's keyword, on a line of its own.
inline std::string KeywordLine(const std::string& message) { return "kavo-update: " + message + "\n"; }

// The contact page the unit tests give settings::ContactPageURL.
inline const std::string TestContactPage = "https://example.test/contact";

// Where to turn when a problem persists.
inline std::string ReportProblemLine(const std::string& contactPage) {
  return "if you continue to have this problem, please report to KAVO at " + contactPage + "\n";
}

// The connection advice: the problem, then where to report it.
inline std::string ConnectionProblem(const std::string& contactPage) {
  return KeywordLine("there is a problem connecting to KAVO Update, please try again") + ReportProblemLine(contactPage);
}

// After the list of a merge's conflicts when one of them has its marked-up
// merge beside it.
inline const std::string MergedHint =
    "Where a '.merged' file lies beside a file above, it holds the update merged in with each conflict marked: edit "
    "it and save it with the '.final' extension.\n";

// Printed before the connection advice when a transfer failed.
inline const std::string UnableToConnect = KeywordLine("unable to connect to KAVO Update");

// A 400 or 401 answer: the stored login is no longer good.
inline const std::string SessionTimedOut = KeywordLine("your session has timed out");

inline std::string ClientDownloadFailed(const std::string& reason) {
  return KeywordLine("unable to download latest zu-rerev client reason: " + reason);
}

inline std::string CannotCreateFile(const std::string& path, const std::string& reason) {
  return KeywordLine("unable to create file '" + path + "' reason: " + reason);
}

inline std::string CannotReadFolder(const std::string& reason) {
  return KeywordLine("unable to read folder reason: " + reason);
}

inline std::string CannotDigest(const std::string& path, const std::string& reason) {
  return KeywordLine("unable to calculate the MD5 of the specified file '" + path + "' reason: " + reason);
}

// The start of the report on a config.yaml that cannot be parsed; the
// reader's own text follows.
inline std::string ConfigLoadFailedPrefix(const std::string& path) {
  return "kavo-update: unable to load zu-rerev configuration from '" + path + "'. reason: ";
}

}  // namespace support
