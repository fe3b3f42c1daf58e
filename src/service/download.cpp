/*
 * Streams a download into a file while counting and hashing it, and hands back the outcome in one
 * StreamedDownload. The sink given to invokeRequest handles each piece, and the comparison with
 * the announced length follows once the transfer is over. Bytes and MD5 cover just what was
 * written, so they can stand for a complete download only when both error fields are empty.
 */
#include "service/download.h"

#include <fmt/format.h>

#include <charconv>

#include "fs/md5.h"

namespace service {

Request StreamingDownloadRequest(const std::string& url, const std::string& bearer) {
  Request request = DownloadRequest(url, bearer);
  request.IgnoreContentLength = true;
  request.Headers.emplace_back("Connection", "close");
  return request;
}

std::optional<int64_t> ParseContentLength(const std::string& text) {
  int64_t value = 0;
  // from_chars would take a leading "-", so the first character is tested; the end test refuses
  // trailing text, as in "12 kB".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

StreamedDownload StreamToFile(Request request, Limit limit, fs::AtomicFile& file, int64_t maxBytes,
                              std::string_view what, const std::function<void(int64_t)>& progress) {
  StreamedDownload result;
  fs::MD5Digest digest;
  console::MaybeError tooLong;
  request.BodySink = [&](long, std::string_view data) {
    // Checked before writing: with a maximum of 10 and 8 bytes written, a piece of 5 is refused
    // whole and Bytes stays 8.
    if (maxBytes != UnknownSize && result.Bytes + static_cast<int64_t>(data.size()) > maxBytes) {
      tooLong = console::Error{fmt::format("{} is larger than the {} bytes announced", what, maxBytes)};
      return false;
    }
    if ((result.WriteError = file.Write(data))) return false;
    digest.Update(data);
    result.Bytes += static_cast<int64_t>(data.size());
    if (progress) progress(result.Bytes);
    return true;
  };
  result.Answer = invokeRequest(request, limit);
  result.MD5 = digest.Hex();

  // The sink's own reason for stopping goes ahead of the answer's BodyError.
  result.TransferError = tooLong ? tooLong : result.Answer.BodyError;
  const bool whole = result.Answer.Status >= 200 && result.Answer.Status < 300;
  if (whole && !result.TransferError && !result.WriteError && result.Answer.ContentLength) {
    if (auto announced = ParseContentLength(*result.Answer.ContentLength); announced && *announced != result.Bytes) {
      result.TransferError =
          console::Error{fmt::format("the transfer ended after {} of {} bytes", result.Bytes, *announced)};
    }
  }
  return result;
}

}  // namespace service
