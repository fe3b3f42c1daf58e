#include "console/log.h"

#include "console/output.h"

namespace console {

LogFunc loglnFunc = doNothinglnFunc;
LogFunc logfFunc = doNothingfFunc;

void doNothinglnFunc(const std::string&) {}
void doNothingfFunc(const std::string&) {}

void verbosePrintlnFunc(const std::string& text) { WriteErr(text + "\n"); }
void verbosePrintfFunc(const std::string& text) { WriteErr(text); }

void EnableVerboseMode() {
  loglnFunc = verbosePrintlnFunc;
  logfFunc = verbosePrintfFunc;
}

}  // namespace console
