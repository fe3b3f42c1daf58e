#include "service/download.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/digest.h"

namespace service {

namespace {

// The pieces a download's bytes are copied into, which are also what the
// file is written in: libcurl hands a body over in 16 KiB, which would cost
// eight times the writes.
constexpr size_t pieceSize = size_t{128} << 10;

}  // namespace

struct PiecePool::Piece {
  std::array<char, pieceSize> Bytes;
  size_t Size = 0;
  std::atomic<int> Pending{0};  // of the threads that hash and write it
};

struct PiecePool::State {
  std::mutex Mutex;
  std::condition_variable Freed;
  std::vector<std::unique_ptr<Piece>> All;  // made as needed
  std::deque<Piece*> Free;
  size_t Most = 0;
};

PiecePool::PiecePool(size_t most) : state_(std::make_unique<State>()) { state_->Most = std::max<size_t>(most, 1); }

PiecePool::~PiecePool() = default;

PiecePool::Piece* PiecePool::Take() {
  State& s = *state_;
  std::unique_lock lock(s.Mutex);
  if (s.Free.empty() && s.All.size() < s.Most) {
    try {
      s.All.push_back(std::make_unique_for_overwrite<Piece>());
      s.Free.push_back(s.All.back().get());
    } catch (const std::bad_alloc&) {
      // Waiting for a piece does as well, only slower.
    }
  }
  s.Freed.wait(lock, [&s] { return !s.Free.empty(); });
  Piece* piece = s.Free.front();
  s.Free.pop_front();
  return piece;
}

void PiecePool::Give(Piece* piece) {
  {
    std::lock_guard lock(state_->Mutex);
    state_->Free.push_back(piece);
  }
  state_->Freed.notify_one();
}

// The bytes of a download are copied once, into pieces of the pool; from
// there one thread of its own hashes them and another writes them to the
// file, each piece in the order of the bytes, while the transfer's thread
// goes on receiving. It waits only when every piece of the pool is still
// being hashed or written. Where the threads cannot be started, both are
// done on the transfer's thread, each piece as it comes.
struct FileSink::Digest {
  using Piece = PiecePool::Piece;

  Digest(fs::AtomicFile& file, PiecePool& pool) : file(file), pool(pool) {
    try {
      running = 2;
      hasher = std::thread([this] { work(toHash, [this](Piece& piece) { hash(piece); }); });
      writer = std::thread([this] { work(toWrite, [this](Piece& piece) { store(piece); }); });
    } catch (const std::system_error&) {
      // Neither, or both.
      if (hasher.joinable()) {
        end();
        hasher.join();
      }
      ended = false;
      running = 0;
    }
  }
  ~Digest() { (void)Stop(); }

  // Takes the bytes; a failure to write them (or bytes before them) stops
  // all writing.
  console::MaybeError Update(std::string_view data) {
    if (auto err = failure()) return err;
    if (!writer.joinable()) {
      md5.Update(data);
      return writeError = file.Write(data);
    }
    while (!data.empty()) {
      if (filling == nullptr) {
        filling = pool.Take();
        fill = 0;
      }
      const size_t n = std::min(data.size(), filling->Bytes.size() - fill);
      std::memcpy(filling->Bytes.data() + fill, data.data(), n);
      fill += n;
      data.remove_prefix(n);
      if (fill == filling->Bytes.size()) handOver();
    }
    return std::nullopt;
  }

  // Hands over what is left and lets the threads end once they have hashed
  // and written it all (the file then closed, its writing to the disk
  // begun), without waiting for that.
  void End() {
    if (!writer.joinable()) {
      if (!ended && !writeError) writeError = file.Finish();
      ended = true;
      return;
    }
    if (ended) return;
    if (filling != nullptr) handOver();
    end();
  }

  // Ends, and waits for every byte handed over to be hashed and written;
  // returns the failure of any write.
  console::MaybeError Stop() {
    End();
    if (hasher.joinable()) hasher.join();
    if (writer.joinable()) writer.join();
    return failure();
  }

  std::string Hex() {
    (void)Stop();
    return md5.Hex();
  }

  // Whether everything handed over has been hashed and written.
  bool Done() const { return running == 0; }
  // Called on whichever thread is done last; set before End.
  std::function<void()> OnDone;

 private:
  struct Queue {
    std::deque<Piece*> Pieces;  // in the order of the bytes
    std::condition_variable Handed;
  };

  console::MaybeError failure() {
    std::lock_guard lock(mutex);
    return writeError;
  }

  void handOver() {
    filling->Size = fill;
    filling->Pending = 2;
    {
      std::lock_guard lock(mutex);
      toHash.Pieces.push_back(filling);
      toWrite.Pieces.push_back(filling);
    }
    toHash.Handed.notify_one();
    toWrite.Handed.notify_one();
    filling = nullptr;
    fill = 0;
  }

  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    toHash.Handed.notify_one();
    toWrite.Handed.notify_one();
  }

  // Each of the two threads: the pieces of its queue, until the end.
  void work(Queue& queue, const std::function<void(Piece&)>& use) {
    for (;;) {
      Piece* piece = nullptr;
      {
        std::unique_lock lock(mutex);
        queue.Handed.wait(lock, [&] { return !queue.Pieces.empty() || ended; });
        if (queue.Pieces.empty()) break;
        piece = queue.Pieces.front();
        queue.Pieces.pop_front();
      }
      use(*piece);
      // The second of the two to be done with it gives it back.
      if (piece->Pending.fetch_sub(1) == 1) pool.Give(piece);
    }
    if (&queue == &toWrite) finishFile();
    if (running.fetch_sub(1) == 1 && OnDone) OnDone();
  }

  void hash(Piece& piece) { md5.Update(std::string_view(piece.Bytes.data(), piece.Size)); }

  // After a failure nothing more is written.
  void store(Piece& piece) {
    if (failure()) return;
    if (auto err = file.Write(std::string_view(piece.Bytes.data(), piece.Size))) {
      std::lock_guard lock(mutex);
      writeError = err;
    }
  }

  void finishFile() {
    if (failure()) return;
    if (auto err = file.Finish()) {
      std::lock_guard lock(mutex);
      writeError = err;
    }
  }

  fs::AtomicFile& file;
  PiecePool& pool;
  fs::Digest md5{fs::DigestAlgorithm::MD5};  // the hasher's alone, until it ends
  std::mutex mutex;
  Queue toHash;
  Queue toWrite;
  // Under the lock where the threads run: set by the transfer's thread once
  // it hands over no more; the first failure to write.
  bool ended = false;
  console::MaybeError writeError;
  // Only the transfer's thread touches these.
  Piece* filling = nullptr;
  size_t fill = 0;
  std::atomic<int> running{0};  // of the two threads
  std::thread hasher;
  std::thread writer;
};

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

FileSink::FileSink(fs::AtomicFile& file, int64_t maxBytes, std::string_view what, std::function<void(int64_t)> progress,
                   PiecePool* pool)
    : file_(file),
      maxBytes_(maxBytes),
      what_(what),
      progress_(std::move(progress)),
      ownPool_(pool == nullptr ? std::make_unique<PiecePool>(PiecePool::OneDownload) : nullptr),
      digest_(std::make_unique<Digest>(file, pool == nullptr ? *ownPool_ : *pool)) {}

FileSink::~FileSink() { Stop(); }

void FileSink::Attach(Request& request) {
  request.BodySink = [this](long, std::string_view data) { return take(data); };
}

bool FileSink::take(std::string_view data) {
  if (maxBytes_ != UnknownSize && bytes_ + static_cast<int64_t>(data.size()) > maxBytes_) {
    tooLong_ = console::Error{fmt::format("{} is larger than the {} bytes announced", what_, maxBytes_)};
    return false;
  }
  if ((writeError_ = digest_->Update(data))) return false;
  bytes_ += static_cast<int64_t>(data.size());
  if (progress_) progress_(bytes_);
  return true;
}

void FileSink::End() { digest_->End(); }

bool FileSink::Done() const { return digest_->Done(); }

void FileSink::WhenDone(std::function<void()> done) { digest_->OnDone = std::move(done); }

void FileSink::Stop() {
  if (auto err = digest_->Stop(); err && !writeError_) writeError_ = err;
}

StreamedDownload FileSink::Finish(Response answer) {
  Stop();
  StreamedDownload result;
  result.MD5 = digest_->Hex();
  result.Bytes = bytes_;
  result.WriteError = writeError_;
  result.Answer = std::move(answer);
  result.TransferError = tooLong_ ? tooLong_ : result.Answer.BodyError;
  const bool whole = result.Answer.Status >= 200 && result.Answer.Status < 300;
  if (whole && !tooLong_ && !result.WriteError && result.Answer.ContentLength) {
    const std::optional<int64_t> announced = ParseContentLength(*result.Answer.ContentLength);
    // Short of the length announced, whether the transfer or this check
    // found it: the same words either way.
    if (announced && *announced != result.Bytes && (!result.TransferError || result.Answer.CutShort)) {
      result.TransferError =
          console::Error{fmt::format("the transfer ended after {} of {} bytes", result.Bytes, *announced)};
    }
  }
  return result;
}

StreamedDownload StreamToFile(Request request, Limit limit, fs::AtomicFile& file, int64_t maxBytes,
                              std::string_view what, const std::function<void(int64_t)>& progress) {
  FileSink sink(file, maxBytes, what, progress);
  sink.Attach(request);
  Response response;
  const console::MaybeError err = TrySendRequest(request, limit, response);
  // Settling may end the process, which no thread of ours may outlive.
  sink.Stop();
  return sink.Finish(SettleRequest(err, std::move(response)));
}

}  // namespace service
