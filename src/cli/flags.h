// The values of the command-line flags, as one value the parser returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/sequence.h"

namespace cli {

struct Flags {
  std::string Username;
  std::string Password;
  // --password-stdin: Password comes from the first line of standard input.
  bool PasswordStdin = false;
  std::string Channel;
  bool Verbose = false;
  int64_t UserGivenTimestamp = 0;
  bool Continue = false;
  bool Revert = false;
  // --revert-to: whether it was given, and the backup's folder name.
  bool RevertTo = false;
  std::string RevertToName;
  bool Version = false;
  bool Status = false;
  bool History = false;  // with --status: the history of the runs
  bool DryRun = false;
  bool Json = false;
  bool Details = false;
  // --accept: resolved files --continue puts in place without checking them.
  std::vector<std::string> AcceptedFiles;
  // --keep-mine: files whose conflicts keep the administrator's lines.
  std::vector<std::string> KeptFiles;
  // --hold <level> with --for, --until and --reason; whether each was given.
  bool Hold = false;
  int64_t HoldLevel = 0;
  bool HoldFor = false;
  std::string HoldForText;
  bool HoldUntil = false;
  std::string HoldUntilText;
  bool HoldReason = false;
  std::string HoldReasonText;
  bool Unhold = false;
  bool IgnoreHold = false;
  bool NoHold = false;  // with --revert or --revert-to: set no hold
  // --forget-resolution <file>: whether given, and the file.
  bool Forget = false;
  std::string ForgetName;
  // --bundle-create and --bundle: the bundle's file, empty when not given.
  std::string BundleCreate;
  std::string Bundle;
  // --from-level (whether given) and --to-level, for --bundle-create.
  bool FromLevelGiven = false;
  int64_t FromLevel = 0;
  int64_t ToLevel = 0;
  // --sign-key: the private key --bundle-create signs with.
  std::string SignKey;
  // --bundle-request: the request file to write; --request: the one
  // --bundle-create answers.
  std::string BundleRequest;
  std::string Request;
};

// What of the flags the steps of an update run or a dry run take.
run::RunFlags RunFlagsOf(const Flags& flags);

}  // namespace cli
