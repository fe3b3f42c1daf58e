#include "run/dry_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/config.h"
#include "console/exits.h"
#include "console/output.h"
#include "console/prompt.h"
#include "fs/disk.h"
#include "run/hold.h"
#include "run/space.h"

namespace run {

namespace {

constexpr const char* headingMsg = "Plan: {} update(s) on channel {}, level {} -> {}: {}\n";
constexpr const char* actionLineMsg = "  {:<8}  {}\n";
constexpr const char* spaceLineMsg = "Space: {} MB needed in '{}', {} MB free.\n";
constexpr const char* noRoomLineMsg =
    "Space: {} MB needed in '{}', {} MB free: not enough, a run would stop before its backup.\n";
constexpr const char* storedSpaceLineMsg = "Space with the updates stored: {} MB needed in '{}', {} MB free.\n";
constexpr const char* noRoomStoredLineMsg =
    "Space with the updates stored: {} MB needed in '{}', {} MB free: not enough, a run would stop before it "
    "installs them.\n";
constexpr const char* nothingChangedMsg = "Nothing was changed: this was a dry run.\n";
constexpr const char* interruptedMsg = "interrupted";

// Paths and the service's words may be any bytes: what is not UTF-8 is
// replaced rather than refused, and everything but ASCII is escaped.
std::string dumped(const nlohmann::ordered_json& document) {
  // The indent of -1 keeps the document on one line. Under the library's default handler a byte
  // that is not UTF-8 would throw, even while a failure is being reported.
  return document.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// An error in writing is dropped, since this already is the report of a failure.
void writeFailureDocument(std::string_view message) {
  (void)console::WriteDocument(FailureDocument(message.empty() ? interruptedMsg : message));
}

}  // namespace

std::vector<const product::PlannedFile*> SortedByPath(const product::MergePlan& plan) {
  std::vector<const product::PlannedFile*> files;
  for (const product::PlannedFile& file : plan.Files) files.push_back(&file);
  std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->Path < b->Path; });
  return files;
}

std::string_view ActionName(product::MergeAction action) {
  switch (action) {
    case product::MergeAction::Remove:
      return "remove";
    case product::MergeAction::Add:
      return "add";
    case product::MergeAction::Replace:
      return "replace";
    case product::MergeAction::Merge:
      return "merge";
    case product::MergeAction::Conflict:
      return "conflict";
    case product::MergeAction::Replay:
      return "replay";
    case product::MergeAction::Keep:
      return "keep";
  }
  return "";
}

std::string PlanText(const PlannedUpdates& planned, const std::string& channel) {
  std::string updates;
  for (const PlannedUpdate& update : planned.Updates) {
    if (!updates.empty()) updates += ", ";
    updates += console::Shown("{} ({})", update.Number, update.Level);
  }
  std::string text =
      console::Shown(headingMsg, planned.Updates.size(), channel, planned.From, planned.To, std::string_view(updates));
  for (const product::PlannedFile* file : SortedByPath(planned.Plan)) {
    text += console::Shown(actionLineMsg, ActionName(file->Action), file->Path);
  }
  for (const SpaceFigure& figure : planned.Space) {
    const std::string needed = NeededMB(figure.Needed);
    const std::string free = FreeMB(figure.Available);
    text += figure.Fits() ? console::Shown(spaceLineMsg, needed, figure.Folder, free)
                          : console::Shown(noRoomLineMsg, needed, figure.Folder, free);
  }
  for (const SpaceFigure& figure : planned.StoredSpace) {
    const std::string needed = NeededMB(figure.Needed);
    const std::string free = FreeMB(figure.Available);
    text += figure.Fits() ? console::Shown(storedSpaceLineMsg, needed, figure.Folder, free)
                          : console::Shown(noRoomStoredLineMsg, needed, figure.Folder, free);
  }
  return text + nothingChangedMsg;
}

std::string PlanDocument(const PlannedUpdates& planned, const std::string& pattern, const std::string& channel) {
  nlohmann::ordered_json updates = nlohmann::ordered_json::array();
  for (const PlannedUpdate& update : planned.Updates) updates.push_back(update.Number);
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const product::PlannedFile* file : SortedByPath(planned.Plan)) {
    actions.push_back({{"path", file->Path}, {"action", ActionName(file->Action)}});
  }
  nlohmann::ordered_json document = {{"schema", dryRunSchema}, {"mode", "dry-run"},    {"product", pattern},
                                     {"channel", channel},     {"from", planned.From}, {"to", planned.To},
                                     {"updates", updates},     {"actions", actions}};
  // The home's file system, where the backup, the copies and the downloads
  // go, and the product's when it is another one; before the downloads and
  // with the updates stored.
  const auto spaceMembers = [&document](const std::vector<SpaceFigure>& figures, const char* home,
                                        const char* product) {
    const char* keys[] = {home, product};
    for (size_t i = 0; i < figures.size() && i < std::size(keys); ++i) {
      const SpaceFigure& figure = figures[i];
      document[keys[i]] = {{"needed", figure.Needed}, {"available", figure.Available}, {"folder", figure.Folder}};
    }
  };
  if (planned.Held) document["hold"] = HoldJson(*planned.Held);
  spaceMembers(planned.Space, "space", "product-space");
  spaceMembers(planned.StoredSpace, "space-stored", "product-space-stored");
  return dumped(document);
}

std::string FailureDocument(std::string_view message) {
  return dumped({{"schema", dryRunSchema}, {"mode", "dry-run"}, {"error", message}});
}

void StartDryRunDocument() {
  console::KeepStandardOutputForDocument();
  console::ForbidPrompts();
  console::SetFailureReport(writeFailureDocument);
}

void DryRun(config::Installation installation, config::ConfigWriter& writer, const RunFlags& flags, bool json,
            const service::Exchange& exchange) {
  PlannedUpdates planned = PlanProduct(installation, writer, flags, exchange);
  // With nothing to apply, nothing is needed.
  if (planned.Space.empty()) {
    planned.Space.push_back({installation.Home, 0, fs::GetAvailableSpace(installation.Home)});
    planned.StoredSpace = planned.Space;
  }
  if (json) {
    // The document is owed once: a failure to write it ends without another.
    console::SetFailureReport(nullptr);
    if (auto err = console::WriteDocument(PlanDocument(planned, installation.Product.Pattern, installation.Channel))) {
      console::HandleErrorAndExit(console::unableToWriteOutputMsg, err);
    }
    return;
  }
  if (planned.Updates.empty()) return;  // the check has said so, as a run does
  if (auto err = console::WriteOut(PlanText(planned, installation.Channel))) {
    console::HandleErrorAndExit(console::unableToWriteOutputMsg, err);
  }
}

}  // namespace run
