// A small forward proxy on 127.0.0.1 for proxy tests: plain HTTP requests in
// absolute form are passed on, CONNECT opens a tunnel. It notes the target
// of every request it saw.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "CONNECT 127.0.0.1:1234" or "POST http://127.0.0.1:1234/token".
  std::vector<std::string> Seen() const;

 private:
  void acceptLoop();
  void serve(int client);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> seen_;
};

}  // namespace support
