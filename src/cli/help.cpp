/*
 * Builds the help text from the options registered on the parser, so a new flag appears without a
 * change here. One pass collects the names and descriptions, a second pads them into columns; the
 * same usage text serves the help output and parse errors.
 */
#include "cli/help.h"

#include <algorithm>
#include <vector>

namespace cli {

namespace {

struct FlagLine {
  std::string Names;
  std::string Help;
};

std::vector<FlagLine> flagLines(const CLI::App& app) {
  std::vector<FlagLine> lines;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) continue;  // positional arguments are ignored
    std::string names;
    const auto& shorts = option->get_snames();
    // Four spaces take the place of a missing "-x, ", which keeps the long names aligned.
    names += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
    // Each option that is not positional needs a long name: front() on an empty list is undefined.
    names += "--" + option->get_lnames().front();
    const std::string type = option->get_type_name();
    if (!type.empty()) names += " " + type;
    lines.push_back({names, option->get_description()});
  }
  return lines;
}

std::string flagList(const CLI::App& app) {
  const auto lines = flagLines(app);
  size_t width = 0;
  for (const auto& line : lines) width = std::max(width, line.Names.size());
  std::string text = "Flags:\n";
  for (const auto& line : lines) {
    // With a widest name of 21 characters, that name gets 3 spaces and one of 10 gets 14, so the
    // descriptions start in one column.
    text += "  " + line.Names + std::string(width - line.Names.size() + 3, ' ') + line.Help + "\n";
  }
  return text;
}

}  // namespace

std::string UsageText(const CLI::App& app) { return "Usage:\n  " + app.get_name() + " [flags]\n\n" + flagList(app); }

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  return app->get_description() + "\n\n" + UsageText(*app);
}

}  // namespace cli
