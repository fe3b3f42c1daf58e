#include "console/log.h"

#include "console/output.h"

namespace console::detail {

void writeLog(const std::string& text) { WriteErr(text); }

}  // namespace console::detail
