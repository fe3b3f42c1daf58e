#include "fault.h"

namespace updatesvc {

Fault FaultFromJson(const nlohmann::json& f) {
  Fault fault;
  fault.Status = f.value("status", 0);
  fault.Body = f.value("body", "");
  fault.ContentType = f.value("content-type", "application/json");
  fault.DelayMs = f.value("delay-ms", 0);
  fault.CutBodyAt = f.value("cut-body-at", -1L);
  fault.Location = f.value("location", "");
  fault.NoContentLength = f.value("no-content-length", false);
  fault.StallAfter = f.value("stall-after", -1L);
  fault.ContentLengthText = f.value("content-length", "");
  fault.ExtraBytes = f.value("extra-bytes", 0L);
  fault.Skip = f.value("skip", 0L);
  return fault;
}

nlohmann::json FaultToJson(const Fault& fault) {
  return nlohmann::json{{"status", fault.Status},
                        {"body", fault.Body},
                        {"content-type", fault.ContentType},
                        {"delay-ms", fault.DelayMs},
                        {"cut-body-at", fault.CutBodyAt},
                        {"location", fault.Location},
                        {"no-content-length", fault.NoContentLength},
                        {"stall-after", fault.StallAfter},
                        {"content-length", fault.ContentLengthText},
                        {"extra-bytes", fault.ExtraBytes},
                        {"skip", fault.Skip}};
}

bool ShapesBody(const Fault& fault) {
  return fault.CutBodyAt >= 0 || fault.NoContentLength || fault.StallAfter >= 0 || !fault.ContentLengthText.empty() ||
         fault.ExtraBytes > 0;
}

}  // namespace updatesvc
