#include "service/download.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "fs/digest.h"

namespace service {

namespace {

// What the digest's thread may lag behind the transfer: a few pieces, so
// that a moment of slow hashing never holds the transfer up, and little
// memory per download.
constexpr size_t digestSlotSize = size_t{128} << 10;
constexpr size_t digestSlots = 4;

}  // namespace

// The bytes of a download are copied once, into one of a few slots, and
// hashed from there on a thread of its own; the transfer waits only when
// every slot is still being hashed. Where no thread can be started the
// digest is taken on the transfer's thread.
struct FileSink::Digest {
  Digest() {
    for (auto& slot : slots) free.push_back(&slot);
    try {
      worker = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  ~Digest() { Stop(); }

  void Update(std::string_view data) {
    if (!worker.joinable()) {
      md5.Update(data);
      return;
    }
    while (!data.empty()) {
      if (filling == nullptr) {
        std::unique_lock lock(mutex);
        freed.wait(lock, [this] { return !free.empty(); });
        filling = free.front();
        free.pop_front();
        fill = 0;
      }
      const size_t n = std::min(data.size(), filling->Bytes.size() - fill);
      std::memcpy(filling->Bytes.data() + fill, data.data(), n);
      fill += n;
      data.remove_prefix(n);
      if (fill == filling->Bytes.size()) handOver();
    }
  }

  // Waits for every byte handed over to be hashed, then ends the thread.
  void Stop() {
    if (!worker.joinable()) return;
    if (filling != nullptr) handOver();
    {
      std::lock_guard lock(mutex);
      ending = true;
    }
    handed.notify_one();
    worker.join();
  }

  std::string Hex() {
    Stop();
    return md5.Hex();
  }

  struct Slot {
    std::array<char, digestSlotSize> Bytes;
    size_t Size = 0;
  };

  void handOver() {
    filling->Size = fill;
    {
      std::lock_guard lock(mutex);
      full.push_back(filling);
    }
    handed.notify_one();
    filling = nullptr;
    fill = 0;
  }

  void work() {
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex);
        handed.wait(lock, [this] { return !full.empty() || ending; });
        if (full.empty()) return;
        slot = full.front();
        full.pop_front();
      }
      md5.Update(std::string_view(slot->Bytes.data(), slot->Size));
      {
        std::lock_guard lock(mutex);
        free.push_back(slot);
      }
      freed.notify_one();
    }
  }

  fs::Digest md5{fs::DigestAlgorithm::MD5};
  std::array<Slot, digestSlots> slots;
  std::mutex mutex;
  std::condition_variable handed;  // a slot is full, or the end has come
  std::condition_variable freed;   // a slot is hashed
  std::deque<Slot*> free;
  std::deque<Slot*> full;  // in the order of the bytes
  bool ending = false;
  // Only the transfer's thread touches these.
  Slot* filling = nullptr;
  size_t fill = 0;
  std::thread worker;
};

Request StreamingDownloadRequest(const std::string& url, const std::string& bearer) {
  Request request = DownloadRequest(url, bearer);
  request.IgnoreContentLength = true;
  request.Headers.emplace_back("Connection", "close");
  return request;
}

std::optional<int64_t> ParseContentLength(const std::string& text) {
  int64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

FileSink::FileSink(fs::AtomicFile& file, int64_t maxBytes, std::string_view what, std::function<void(int64_t)> progress)
    : file_(file),
      maxBytes_(maxBytes),
      what_(what),
      progress_(std::move(progress)),
      digest_(std::make_unique<Digest>()) {}

FileSink::~FileSink() { Stop(); }

void FileSink::Attach(Request& request) {
  request.BodySink = [this](long, std::string_view data) { return take(data); };
}

bool FileSink::take(std::string_view data) {
  if (maxBytes_ != UnknownSize && bytes_ + static_cast<int64_t>(data.size()) > maxBytes_) {
    tooLong_ = console::Error{fmt::format("{} is larger than the {} bytes announced", what_, maxBytes_)};
    return false;
  }
  // The copy for the digest first: its thread hashes it while the write
  // goes on here.
  digest_->Update(data);
  if ((writeError_ = file_.Write(data))) return false;
  bytes_ += static_cast<int64_t>(data.size());
  if (progress_) progress_(bytes_);
  return true;
}

void FileSink::Stop() { digest_->Stop(); }

StreamedDownload FileSink::Finish(Response answer) {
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
