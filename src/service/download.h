// A download streamed into a file that takes its name only once the caller
// has checked it: the request, the transfer, and what the transfer came to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/error.h"
#include "fs/atomic_file.h"
#include "service/request.h"

namespace service {

inline constexpr int64_t UnknownSize = -1;

// A GET of a download address with the bearer value handed out with it.
// Its Content-Length is read by StreamToFile rather than checked by the
// transfer, so that a value that is not a number only makes the size
// unknown; the end of the body is then where the connection ends, so the
// service is asked to close it after the answer.
Request StreamingDownloadRequest(const std::string& url, const std::string& bearer);

// A size is a non-empty run of decimal digits that fits.
std::optional<int64_t> ParseContentLength(const std::string& text);

struct StreamedDownload {
  // The status, and the body of an answer other than 2xx (which never
  // reaches the file).
  Response Answer;
  int64_t Bytes = 0;  // written to the file
  std::string MD5;    // of those bytes, lower-case hexadecimal
  // The file refused a write (a full disk).
  console::MaybeError WriteError;
  // The body was cut short, or was longer than allowed or announced.
  console::MaybeError TransferError;
};

// A body on its way into a file: each piece written as it arrives, with a
// write-behind, and its MD5 taken meanwhile on a thread of its own, which
// reads the copy of each piece it is handed while the next pieces arrive.
class FileSink {
 public:
  // A body longer than `maxBytes` (unless UnknownSize) stops the transfer;
  // `what` names the download in that error ("the distribution").
  // `progress` hears the bytes written so far after each piece.
  FileSink(fs::AtomicFile& file, int64_t maxBytes, std::string_view what, std::function<void(int64_t)> progress);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Sends the body of the request's 2xx answer here; the sink must outlive
  // the transfer.
  void Attach(Request& request);
  // Stops the digest's thread; to be called before anything that may end
  // the process. Safe to call more than once.
  void Stop();
  // What the transfer that ended with this answer came to.
  StreamedDownload Finish(Response answer);

  struct Digest;

 private:
  bool take(std::string_view data);

  fs::AtomicFile& file_;
  int64_t maxBytes_;
  std::string what_;
  std::function<void(int64_t)> progress_;
  std::unique_ptr<Digest> digest_;
  int64_t bytes_ = 0;
  console::MaybeError writeError_;
  console::MaybeError tooLong_;
};

// Sends the request with the status table applied and streams the body of
// a 2xx answer into the file, taking its MD5 on the way. A body longer than
// `maxBytes` (unless UnknownSize) stops the transfer; `what` names the
// download in that error ("the distribution"). `progress` hears the bytes
// written so far after each piece.
StreamedDownload StreamToFile(Request request, Limit limit, fs::AtomicFile& file, int64_t maxBytes,
                              std::string_view what, const std::function<void(int64_t)>& progress);

}  // namespace service
