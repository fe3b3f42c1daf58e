// How the service sends a body: a text or a file streamed through a fixed
// buffer, shaped by a test control; and the MD5 digests of the files it
// hands out.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "console/error.h"
#include "fault.h"

namespace updatesvc {

// What a body's shaping needs besides the fault: the request, to find its
// connection, and the flag that ends a stalled answer when the service stops.
struct BodyContext {
  const httplib::Request& Request;
  const std::atomic<bool>& Stopping;
  const Fault* Shape = nullptr;  // none: the body goes out as it is
};

// Answers with the text as the body.
void SendText(const BodyContext& context, httplib::Response& res, const std::string& text,
              const std::string& contentType);

// Answers with the file's content, read through a fixed buffer as the client
// takes it. False, with nothing set, when the file cannot be opened.
bool SendFile(const BodyContext& context, httplib::Response& res, const std::string& path,
              const std::string& contentType);

// Run on every answer once the server has set its own headers: puts in the
// Content-Length text a shaped body asked for.
void FinishAnswer(httplib::Response& res);

// The MD5 digests of files, kept while a file's size and modification time
// stay as they were, so that a large distribution is read once, not on
// every request for its details.
class DigestCache {
 public:
  // The digest in lower-case hexadecimal into `hex`, or why it cannot be
  // taken.
  console::MaybeError CalculateMD5(const std::string& path, std::string& hex);

 private:
  struct Entry {
    off_t Size = 0;
    int64_t ModifiedNs = 0;
    std::string Hex;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace updatesvc
