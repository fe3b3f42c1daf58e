#include "service/endpoints.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "console/exits.h"
#include "console/log.h"
#include "fs/fd.h"
#include "service/decode.h"
#include "service/request.h"

namespace service {

namespace {

constexpr const char* channelAPIPath = "/channels/3.0.0";
constexpr const char* toolVersionPath = "/tevadmin/3.0.0/version/zu-rerev/";
constexpr const char* cannotCreateFileMsg = "unable to create file '{}'";
constexpr const char* cannotDownloadClientMsg = "unable to download latest zu-rerev client";

}  // namespace

void from_json(const Json& j, DefaultChannel& out) { Member(j, "channel-name", out.DefaultChannel); }

void from_json(const Json& j, InPlaceVersionInfo& out) {
  Member(j, "compatible", out.Compatible);
  Member(j, "download-link", out.DownloadLink);
}

std::string GetChannelAPIURL(const config::UpdateRepository& repo) { return repo.URL + channelAPIPath; }

std::string GetDefaultChannel(const config::UpdateRepository& repo) {
  Response response = InvokeGETRequest(GetChannelAPIURL(repo) + "/default", repo);
  console::Logf("Response status code is {}.\n", response.Status);
  if (response.Status == 404) ExitWithErrorBody(response);
  DefaultChannel body;
  ProcessResponseFromServer(response, body);
  return body.DefaultChannel;
}

std::string CheckWithTEVAdminForUpdates(const std::string& toolVersion, const config::UpdateRepository& repo) {
  Response response = InvokeGETRequest(repo.URL + toolVersionPath + toolVersion, repo);
  if (response.Status == 404) {
    // The service's reason is for the verbose log only.
    ErrorResponse error;
    if (auto err = ProcessServerResponse(response, error)) {
      console::Logln(err->Text);
    } else {
      console::Logln(error.Error.Message);
    }
    console::HandleUnableToConnectErrorAndExit();
  }
  InPlaceVersionInfo info;
  ProcessResponseFromServer(response, info);
  // Compatible starts as false, so an answer that lacks the member counts as not compatible and
  // yields the link.
  if (info.Compatible) return "";
  return info.DownloadLink;
}

void DownloadInPlaceClient(const std::string& filePath, const std::string& url) {
  const std::string cannotCreate = fmt::format(cannotCreateFileMsg, filePath);
  // Opened before the request, so a path that cannot be written fails before anything is fetched;
  // a file already there is emptied.
  fs::UniqueFd file(::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.Valid()) console::HandleErrorAndExit(cannotCreate, console::SystemError("open", filePath, errno));

  console::MaybeError writeError;
  Request request;
  request.URL = url;
  request.Protocols = "https";
  request.DetectStalls = true;
  request.BodySink = [&](long, std::string_view data) {
    writeError = fs::WriteAll(file.Get(), data, filePath);
    // Returning false stops the transfer; writeError keeps the cause for the check after it.
    return !writeError;
  };
  Response response;
  if (auto err = TrySendRequest(request, NoLimit, response)) console::HandleErrorAndExit(cannotDownloadClientMsg, err);
  // Looked at before the status and BodyError, so a failed write is reported as the file's trouble
  // and not as a broken download.
  if (writeError) console::HandleErrorAndExit(cannotCreate, writeError);
  if (response.Status < 200 || response.Status > 299) {
    console::HandleErrorAndExit(cannotDownloadClientMsg, console::Error{response.StatusText});
  }
  if (response.BodyError) console::HandleErrorAndExit(cannotDownloadClientMsg, response.BodyError);
  // Closing can still report a write that failed late, so the download counts as done only after
  // it.
  if (file.Reset() != 0) console::HandleErrorAndExit(cannotCreate, console::SystemError("close", filePath, errno));
}

}  // namespace service
