#include "session/channel.h"

#include <fmt/format.h>

#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "console/prompt.h"
#include "fs/attributes.h"
#include "fs/files.h"
#include "fs/path.h"
#include "service/endpoints.h"
#include "session/login.h"
#include "updates/update_log.h"

namespace session {

namespace {

constexpr const char* loadingLogMsg = "Loading tev log file...";
constexpr const char* loadedLogMsg = "Loading tev log completed successfully";
constexpr const char* badLogMsg = "unable to read the update log {}";
constexpr const char* channelPrompt = "Channel for '{}': ";
constexpr const char* noPromptForChannelMsg =
    "the product has no channel yet and '--json' never asks for one: give it with '--channel'.";
constexpr const char* usingDefaultMsg = "Using the default channel {} because the channel is not specified\n";
// On a line of its own, below the prompt whose input broke off.
constexpr const char* unreadableInputMsg = "unable to read your input";
// The slots take, in order, the recorded channel, the option's value and the path of the
// configuration file.
constexpr const char* flagIgnoredMsg =
    "the channel '{}' chosen earlier stays; '-c {}' is ignored. To change the channel, set 'channel' in '{}'.";

// The newest log is named by its level, with or without the ending.
std::string newestLogPath(const std::string& logDir, int64_t level) {
  std::string withSuffix = fs::Join(logDir, std::to_string(level) + std::string(updates::updateLogSuffix));
  std::string bare = fs::Join(logDir, std::to_string(level));
  if (!fs::IsFileExistOrExit(withSuffix) && fs::IsFileExistOrExit(bare)) return bare;
  return withSuffix;
}

std::string channelOfNewestLog(const config::Installation& installation, const std::string& logDir) {
  const std::string& productFolder = installation.ProductRoot;
  console::Logln(loadingLogMsg);
  const std::string path = newestLogPath(logDir, updates::ExtractProductInfo(productFolder));
  const std::string content = fs::ReadWholeFileOrWarn(path);
  console::Logln(loadedLogMsg);
  updates::UpdateLog log;
  if (auto err = updates::DecodeUpdateLog(content, log)) console::HandleErrorAndExit(fmt::format(badLogMsg, path), err);
  if (!log.Channel.empty()) return log.Channel;
  return service::GetDefaultChannel(installation.Repository);
}

std::string askForChannel(const config::Installation& installation, const std::string& userName) {
  if (console::PromptsForbidden()) console::PrintErrorMessageAndExit(noPromptForChannelMsg);
  console::WriteErrf(channelPrompt, console::TrimWhiteSpace(userName));
  std::string typed;
  const console::MaybeError readError = console::ReadLine(typed);
  std::string chosen = console::TrimWhiteSpace(typed);
  if (chosen.empty()) {
    chosen = service::GetDefaultChannel(installation.Repository);
    console::WriteErrf(usingDefaultMsg, chosen);
  }
  // Only now, so that at the end of input the default is still announced.
  if (readError) console::HandleErrorAndExit({"", unreadableInputMsg}, readError);
  return chosen;
}

}  // namespace

void SayWhenFlagIgnored(const config::Installation& installation, const std::string& channelOption) {
  if (!channelOption.empty() && channelOption != installation.Channel) {
    console::WriteErr(console::KeywordLine(fmt::format(flagIgnoredMsg, installation.Channel, channelOption,
                                                       config::ConfigFilePath(installation.ProductRoot))));
  }
}

std::string ChooseChannel(const config::Installation& installation, const std::string& channelOption,
                          bool createLogFolder) {
  if (!installation.Channel.empty()) return installation.Channel;

  const std::string logDir = config::UpdateLogFolder(installation.ProductRoot);
  if (createLogFolder) fs::CreateFolderOwnedAsParentOrExit(logDir);
  const bool noLogs = !fs::IsFileExistOrExit(logDir) || fs::IsFolderEmptyOrExit(logDir);
  const std::string candidate = noLogs ? channelOption : channelOfNewestLog(installation, logDir);
  return candidate.empty() ? askForChannel(installation, installation.Username) : candidate;
}

}  // namespace session
