// The test controls: a path made to answer differently, for tests and for
// trying the tool's error handling.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace updatesvc {

// A test control: makes one path answer differently. With Status 0 the
// endpoint answers as usual, and the fields that shape a body shape the
// body of a download (a file the service streams); otherwise they shape
// Body.
struct Fault {
  int Status = 0;  // 0: the endpoint answers as usual, after the delay
  std::string Body{};
  std::string ContentType = "application/json";
  int DelayMs = 0;
  // Announce the whole body but send only this many bytes of it, then drop
  // the connection. Negative: send it all.
  long CutBodyAt = -1;
  // Sent as the Location header when not empty, for redirects.
  std::string Location{};
  // Send the body chunked, without a Content-Length header.
  bool NoContentLength = false;
  // Send this many bytes of the body, then nothing more, holding the
  // connection open until the client goes away or the service stops.
  // Negative: no stall.
  long StallAfter = -1;
  // Sent as the Content-Length value instead of the body's length when not
  // empty; the body then goes out whole and the connection is closed.
  std::string ContentLengthText{};
  // Sends this many bytes more than the Content-Length announces, a second
  // after the body, and keeps the connection: what the client reads next on
  // it is no answer's start.
  long ExtraBytes = 0;
  // The first this many requests to the path, counted from when the fault
  // was set, answer as usual; for a path the tool asks more than once.
  long Skip = 0;
};

// A fault as the control file writes it; missing members keep the defaults.
Fault FaultFromJson(const nlohmann::json& json);
nlohmann::json FaultToJson(const Fault& fault);

// Whether the fault changes how a body is sent.
bool ShapesBody(const Fault& fault);

}  // namespace updatesvc
