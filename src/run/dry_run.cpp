/*
 * Turns the plan of a run into output and stops there: DryRun gets the plan from PlanProduct,
 * orders its files by path and prints it as lines or as one JSON document. Both forms are built
 * from the same PlannedUpdates and the same sorting, so they agree on paths and actions. For JSON,
 * StartDryRunDocument has to run before the planning, because it registers the writer that turns a
 * failure into a document of the same schema.
 */
#include "run/dry_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/config.h"
#include "console/exits.h"
#include "console/output.h"
#include "console/prompt.h"

namespace run {

namespace {

constexpr const char* headingMsg = "Plan: {} update(s) on channel {}, level {} -> {}: {}\n";
// The action is padded to eight columns, the length of "conflict", the longest name, so that the
// paths line up.
constexpr const char* actionLineMsg = "  {:<8}  {}\n";
constexpr const char* nothingChangedMsg = "Nothing was changed: this was a dry run.\n";
constexpr const char* interruptedMsg = "interrupted";

// The pointers lead into plan.Files, so the plan must outlive the result. Entries with equal paths
// keep the plan's order.
std::vector<const product::PlannedFile*> sortedByPath(const product::MergePlan& plan) {
  std::vector<const product::PlannedFile*> files;
  for (const product::PlannedFile& file : plan.Files) files.push_back(&file);
  std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->Path < b->Path; });
  return files;
}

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
  for (const product::PlannedFile* file : sortedByPath(planned.Plan)) {
    text += console::Shown(actionLineMsg, ActionName(file->Action), file->Path);
  }
  return text + nothingChangedMsg;
}

std::string PlanDocument(const PlannedUpdates& planned, const std::string& pattern, const std::string& channel) {
  nlohmann::ordered_json updates = nlohmann::ordered_json::array();
  for (const PlannedUpdate& update : planned.Updates) updates.push_back(update.Number);
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const product::PlannedFile* file : sortedByPath(planned.Plan)) {
    // Each inner pair starts with a string, so the library builds an object with two members and
    // not a nested array.
    actions.push_back({{"path", file->Path}, {"action", ActionName(file->Action)}});
  }
  return dumped({{"schema", dryRunSchema},
                 {"mode", "dry-run"},
                 {"product", pattern},
                 {"channel", channel},
                 {"from", planned.From},
                 {"to", planned.To},
                 {"updates", updates},
                 {"actions", actions}});
}

std::string FailureDocument(std::string_view message) {
  return dumped({{"schema", dryRunSchema}, {"mode", "dry-run"}, {"error", message}});
}

void StartDryRunDocument() {
  console::KeepStandardOutputForDocument();
  console::ForbidPrompts();
  console::SetFailureReport(writeFailureDocument);
}

void DryRun(const RunFlags& flags, bool json) {
  // A failure while planning ends the process in there, so what follows always has a complete
  // plan.
  const PlannedUpdates planned = PlanProduct(flags);
  const config::InPlaceConfig& record = config::GetInPlaceConfig();
  // This branch comes before the test for an empty plan: with no updates a program still gets a
  // document, with two empty arrays and "from" equal to "to".
  if (json) {
    // The document is owed once: a failure to write it ends without another.
    console::SetFailureReport(nullptr);
    if (auto err = console::WriteDocument(PlanDocument(planned, record.Product.Pattern, record.Channel))) {
      console::HandleErrorAndExit(console::unableToWriteOutputMsg, err);
    }
    return;
  }
  if (planned.Updates.empty()) return;  // the check has said so, as a run does
  if (auto err = console::WriteOut(PlanText(planned, record.Channel))) {
    console::HandleErrorAndExit(console::unableToWriteOutputMsg, err);
  }
}

}  // namespace run
