// A download streamed into a file that takes its name only once the caller
// has checked it: the request, the transfer, and what the transfer came to.
#pragma once

#include <cstddef>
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

// The pieces of 128 KiB that downloads copy their bytes into, to be written
// and hashed; made as needed, up to a bound, and shared by the downloads that
// run at once. A transfer that hashing holds up (the bytes arrive faster, or
// in bursts of what the socket held) lags behind its digest by as many as
// the pool allows, so the digest's thread is never left waiting for the
// transfer, while the memory of all of them stays bounded.
class PiecePool {
 public:
  // What one download alone may lag by: 2 MiB.
  static constexpr size_t OneDownload = 16;
  explicit PiecePool(size_t most);
  ~PiecePool();
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;

  struct Piece;
  // For the sinks, on the transfers' thread alone: a free piece, waiting
  // for one when all are taken.
  Piece* Take();
  // From any thread: the piece is free again.
  void Give(Piece* piece);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A body on its way into a file: copied once into pieces of 128 KiB, each
// written to the file (with a write-behind) when it is full and hashed
// meanwhile on a thread of its own, while the next pieces arrive.
class FileSink {
 public:
  // A body longer than `maxBytes` (unless UnknownSize) stops the transfer;
  // `what` names the download in that error ("the distribution").
  // `progress` hears the bytes written so far after each piece. Its pieces
  // come from the pool, or from one of its own.
  FileSink(fs::AtomicFile& file, int64_t maxBytes, std::string_view what, std::function<void(int64_t)> progress,
           PiecePool* pool = nullptr);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Sends the body of the request's 2xx answer here; the sink must outlive
  // the transfer.
  void Attach(Request& request);
  // The transfer has ended: hands over what is left and lets the threads
  // that hash and write it finish on their own; Finish waits for them.
  void End();
  // Whether they have finished, so that Finish will not wait.
  bool Done() const;
  // Called, on one of those threads, once they have; set before End.
  void WhenDone(std::function<void()> done);
  // Stops the digest's thread, waiting for it; to be called before anything
  // that may end the process. Safe to call more than once, also after End.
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
  std::unique_ptr<PiecePool> ownPool_;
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
