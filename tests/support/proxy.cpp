/*
 * Accepts connections on a loopback port in one thread and serves each in a worker thread of its
 * own. A worker reads the request head, notes method and target, connects to the named host and
 * then copies bytes both ways until one side ends. The mutex guards the list of workers and the
 * list of seen requests, which the test may read while the proxy runs.
 */
#include "support/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

namespace {

int connectTo(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Copies both ways until either side closes.
void relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Thirty seconds without traffic in either direction also end the relay.
    if (::poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error is read like data: recv returns what is left first, then 0 or -1, which
      // ends the relay.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!sendAll(i == 0 ? b : a, std::string(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

TestProxy::TestProxy() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; getsockname then writes the chosen port back
  // into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("proxy cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestProxy::~TestProxy() {
  // Set before the shutdown, which wakes the blocked accept. The descriptor is closed only after
  // the join, so the loop cannot call accept on a number that has been reused.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  std::lock_guard lock(mutex_);
  for (auto& w : workers_) w.join();
}

std::vector<std::string> TestProxy::Seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void TestProxy::acceptLoop() {
  while (!stopping_) {
    const int client = ::accept(listenFd_, nullptr, nullptr);
    if (client < 0) return;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void TestProxy::serve(int client) {
  std::string head;
  char buf[4096];
  // The head may arrive in pieces, and the last piece may already hold bytes that follow the blank
  // line.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    // Noted before connecting, so a request whose target cannot be reached is listed too.
    std::lock_guard lock(mutex_);
    seen_.push_back(method + " " + target);
  }
  int upstream = -1;
  if (method == "CONNECT") {
    upstream = connectTo(target);
    if (upstream >= 0 && sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      // Bytes the client sent right behind its CONNECT head belong to the tunnel and must go
      // first.
      const std::string early = head.substr(head.find("\r\n\r\n") + 4);
      if (early.empty() || sendAll(upstream, early)) relay(client, upstream);
    }
  } else if (target.rfind("http://", 0) == 0) {
    const size_t slash = target.find('/', 7);
    const std::string hostPort = target.substr(7, slash - 7);
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    upstream = connectTo(hostPort);
    // Only the target is rewritten, from absolute form to a path. substr(sp2) keeps the space and
    // the HTTP version; the rest of head brings the headers and any body bytes already read.
    if (upstream >= 0 && sendAll(upstream, method + " " + path + line.substr(sp2) + head.substr(line.size()))) {
      relay(client, upstream);
    }
  }
  // Reached with no upstream when the connection failed or the target had neither supported form.
  if (upstream < 0) sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

}  // namespace support
