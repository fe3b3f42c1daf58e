// The history of the runs as --status shows it: a section per run for
// people (--status --history), and the `runs` of the status document, where
// each update log is joined by the record of the run that wrote it and the
// recorded runs that wrote none (failed, interrupted, reverts) come in too.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "config/history.h"
#include "run/product_state.h"

namespace run {

// The result a record shows: a run still recorded as running while no run
// holds the product's lock was killed.
std::string ShownResult(const config::RunRecord& record, const ProductState& state);

// The history as lines, newest first, each path and word from the records
// made safe for the terminal.
std::string HistoryText(const ProductState& state);

// The `runs` of the status document, oldest first.
nlohmann::ordered_json HistoryRuns(const ProductState& state);

// The records that cannot be read, as the status document lists them.
nlohmann::ordered_json UnreadableRecords(const ProductState& state);

}  // namespace run
