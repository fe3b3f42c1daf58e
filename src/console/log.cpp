#include "console/log.h"

#include "console/output.h"

namespace console {

namespace {

void doNothinglnFunc(const std::string&) {}
void doNothingfFunc(const std::string&) {}

void verbosePrintlnFunc(const std::string& text) { WriteErr(text + "\n"); }
void verbosePrintfFunc(const std::string& text) { WriteErr(text); }

}  // namespace

LogFunc loglnFunc = doNothinglnFunc;
LogFunc logfFunc = doNothingfFunc;

void EnableVerboseMode() {
  loglnFunc = verbosePrintlnFunc;
  logfFunc = verbosePrintfFunc;
}

bool VerboseModeEnabled() { return loglnFunc == verbosePrintlnFunc; }

}  // namespace console
