// The layout of the command's help and usage texts.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace cli {

class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
};

// "Usage:", the command line, and the flag list, as printed after a parse
// error.
std::string UsageText(const CLI::App& app);

}  // namespace cli
