// The dry run's output: the plan of a run that stops before the merge, as
// lines for people or as one JSON document for programs (--json), which is
// printed on every way out, a failure's included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "product/merge.h"
#include "run/driver.h"
#include "run/sequence.h"

namespace run {

// The schema of the document; it changes only when a member's meaning does.
inline constexpr int dryRunSchema = 1;

// The action's name in the plan: remove, add, replace, merge, conflict, keep.
std::string_view ActionName(product::MergeAction action);

// The plan's files sorted by path, the order the plan is shown and
// recorded in.
std::vector<const product::PlannedFile*> SortedByPath(const product::MergePlan& plan);

// The plan as lines: a heading with the updates, then one line per path
// and action, sorted by path.
std::string PlanText(const PlannedUpdates& planned, const std::string& channel);

// The plan as one JSON document, with its line break.
std::string PlanDocument(const PlannedUpdates& planned, const std::string& pattern, const std::string& channel);

// The document of a dry run that failed, with the failure's message.
std::string FailureDocument(std::string_view message);

// For --json, before anything else of the run: standard output is kept for
// the document, no prompt is ever shown, and every failure from here on
// ends with the failure document.
void StartDryRunDocument();

// The dry run: the plan, printed on standard output; status 0.
void DryRun(config::Installation installation, config::ConfigWriter& writer, const RunFlags& flags, bool json,
            const service::Exchange& exchange = service::Online());

}  // namespace run
