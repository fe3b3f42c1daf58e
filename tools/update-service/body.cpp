#include "body.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fs/digest.h"
#include "fs/fd.h"

namespace updatesvc {

namespace {

// Carries the Content-Length text of a shaped body from the endpoint to
// FinishAnswer, which runs once the server has set the real length.
constexpr const char* lengthTextHeader = "X-Update-Service-Content-Length";
constexpr size_t bufferSize = size_t{64} * 1024;
constexpr auto stallPoll = std::chrono::milliseconds(50);

// Reads up to `size` bytes at `offset`; the count, 0 at the end, negative
// on failure.
using Reader = std::function<ssize_t(char* buffer, size_t size, uint64_t offset)>;

// What happens once the bytes to send have gone out.
enum class End { Finish, Drop, Stall };

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The socket of a connection, found among the process's descriptors by its
// two ports, as httplib does not hand it to an endpoint; -1 when not found.
// The worker serving the connection holds it open while it looks.
int connectionOf(int localPort, int remotePort) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
      continue;
    }
    if (portOf(local) == localPort && portOf(peer) == remotePort) return fd;
  }
  return -1;
}

// Returns once the client has closed the connection or the service stops;
// sends nothing meanwhile.
void waitForHangUp(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    if (fd < 0) {
      std::this_thread::sleep_for(stallPoll);
      continue;
    }
    pollfd p{fd, POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(stallPoll.count()));
    if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return;
  }
}

constexpr auto extraBytesDelay = std::chrono::seconds(1);

// A body on its way out: the bytes up to Limit, then what AtLimit says.
struct ShapedBody {
  Reader Read;
  uint64_t Limit = 0;
  End AtLimit = End::Finish;
  int LocalPort = -1;
  int RemotePort = -1;
  const std::atomic<bool>* Stopping = nullptr;
  std::vector<char> Buffer = std::vector<char>(bufferSize);
  size_t Extra = 0;  // bytes sent after the last one of the body

  // False ends the answer there and drops the connection.
  bool Next(size_t offset, httplib::DataSink& sink, bool chunked) {
    if (offset < Limit) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(Buffer.size(), Limit - offset));
      const ssize_t got = Read(Buffer.data(), want, offset);
      if (got <= 0 || !sink.write(Buffer.data(), static_cast<size_t>(got))) return false;
      if (Extra == 0 || offset + static_cast<size_t>(got) < Limit) return true;
      const std::string extra(Extra, 'x');
      // A while after the body, once the client took it as whole and may
      // have sent its next request on this connection.
      std::this_thread::sleep_for(extraBytesDelay);
      return sink.write(extra.data(), extra.size());
    }
    switch (AtLimit) {
      case End::Finish:
        if (!chunked) return false;
        sink.done();
        return true;
      case End::Drop:
        return false;
      case End::Stall:
        waitForHangUp(connectionOf(LocalPort, RemotePort), *Stopping);
        return false;
    }
    return false;
  }
};

void send(const BodyContext& context, httplib::Response& res, uint64_t size, const std::string& contentType,
          Reader read) {
  auto body = std::make_shared<ShapedBody>();
  body->Read = std::move(read);
  body->Limit = size;
  body->LocalPort = context.Request.local_port;
  body->RemotePort = context.Request.remote_port;
  body->Stopping = &context.Stopping;
  uint64_t announced = size;
  bool chunked = false;
  if (const Fault* f = context.Shape; f != nullptr && ShapesBody(*f)) {
    if (f->CutBodyAt >= 0 && static_cast<uint64_t>(f->CutBodyAt) < body->Limit) {
      body->Limit = static_cast<uint64_t>(f->CutBodyAt);
      body->AtLimit = End::Drop;
    }
    if (f->StallAfter >= 0 && static_cast<uint64_t>(f->StallAfter) <= body->Limit) {
      body->Limit = static_cast<uint64_t>(f->StallAfter);
      body->AtLimit = End::Stall;
    }
    if (!f->ContentLengthText.empty()) {
      res.set_header(lengthTextHeader, f->ContentLengthText);
      // One byte more than is sent keeps httplib asking for it, and the
      // refusal then closes the connection: the client cannot tell where
      // the body ends otherwise.
      announced = size + 1;
      if (body->AtLimit == End::Finish) body->AtLimit = End::Drop;
    }
    chunked = f->NoContentLength;
    if (f->ExtraBytes > 0 && !chunked && body->AtLimit == End::Finish) body->Extra = static_cast<size_t>(f->ExtraBytes);
  }
  if (chunked) {
    res.set_chunked_content_provider(
        contentType, [body](size_t offset, httplib::DataSink& sink) { return body->Next(offset, sink, true); });
  } else if (announced == 0) {
    // httplib takes a provider of no length for a chunked one.
    res.set_content("", contentType);
  } else {
    res.set_content_provider(announced, contentType, [body](size_t offset, size_t, httplib::DataSink& sink) {
      return body->Next(offset, sink, false);
    });
  }
}

}  // namespace

void SendText(const BodyContext& context, httplib::Response& res, const std::string& text,
              const std::string& contentType) {
  if (context.Shape == nullptr || !ShapesBody(*context.Shape)) {
    res.set_content(text, contentType);
    return;
  }
  auto kept = std::make_shared<const std::string>(text);
  send(context, res, kept->size(), contentType, [kept](char* buffer, size_t size, uint64_t offset) {
    const size_t n = std::min<size_t>(size, kept->size() - static_cast<size_t>(offset));
    std::copy_n(kept->data() + offset, n, buffer);
    return static_cast<ssize_t>(n);
  });
}

bool SendFile(const BodyContext& context, httplib::Response& res, const std::string& path,
              const std::string& contentType) {
  auto fd = std::make_shared<fs::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd->Valid() || ::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  send(context, res, static_cast<uint64_t>(st.st_size), contentType, [fd](char* buffer, size_t size, uint64_t offset) {
    for (;;) {
      const ssize_t n = ::pread(fd->Get(), buffer, size, static_cast<off_t>(offset));
      if (n >= 0 || errno != EINTR) return n;
    }
  });
  return true;
}

void FinishAnswer(httplib::Response& res) {
  if (!res.has_header(lengthTextHeader)) return;
  const std::string text = res.get_header_value(lengthTextHeader);
  res.headers.erase(lengthTextHeader);
  res.headers.erase("Content-Length");
  res.headers.erase("Keep-Alive");
  res.set_header("Content-Length", text);
  res.set_header("Connection", "close");
}

console::MaybeError DigestCache::CalculateMD5(const std::string& path, std::string& hex) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return console::SystemError("stat", path, errno);
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(path);
        it != entries_.end() && it->second.Size == st.st_size && it->second.ModifiedNs == modified) {
      hex = it->second.Hex;
      return std::nullopt;
    }
  }
  // Read without the lock: a large file takes a while, and other requests
  // need not wait for it.
  if (auto err = fs::CalculateMD5(path, hex)) return err;
  std::lock_guard lock(mutex_);
  entries_[path] = Entry{st.st_size, modified, hex};
  return std::nullopt;
}

}  // namespace updatesvc
