// Texts the tool prints, shared by the end-to-end cases.
#pragma once

#include <string>

namespace e2e {

inline const std::string Banner = "\n-------------- Welcome to KAVO Zu-rerev Updates --------------\n\n";

inline const std::string Usage =
    "Usage:\n"
    "  update [flags]\n"
    "\n"
    "Flags:\n"
    "  -u, --username string   Specify your KAVO account email\n"
    "  -p, --password string   Specify your KAVO account password\n"
    "  -c, --channel string    Specify your updates channel\n"
    "  -v, --verbose           Enable verbose mode\n"
    "  -t, --timestamp int     Timestamp up to which updates should be retrieved\n"
    "      --continue          Merge resolved conflicts\n"
    "      --revert            Revert to the previous state of the product\n"
    "  -d, --details           View details of the updates\n"
    "      --version           Display zu-rerev update version information\n"
    "  -h, --help              help for update\n";

inline std::string KeywordLine(const std::string& message) { return "kavo-update: " + message + "\n"; }

}  // namespace e2e
