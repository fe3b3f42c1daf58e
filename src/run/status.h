// `update --status`: the installation's state as the tool's files tell it,
// read without a request, a lock or a file written; as lines for people or,
// with --json, as one JSON document for programs.
#pragma once

#include <string>
#include <string_view>

#include "run/product_state.h"

namespace run {

// The schema of the status document; it changes only when a member's
// meaning does.
inline constexpr int statusSchema = 1;

// The state as one JSON document, with its line break.
std::string StatusDocument(const ProductState& state);
// The document of a product the tool never ran on (no config.yaml).
std::string NeverRunDocument(const std::string& productRoot);
// The document of a --status that failed, with the failure's message.
std::string StatusFailureDocument(std::string_view message);

// For --status --json, before anything else: standard output is kept for
// the document, and every failure from here on ends with the failure
// document.
void StartStatusDocument();

// Prints the state on standard output and ends the process with status 0;
// with `history`, the lines end with the history of the runs (the document
// always carries it). Before the tool ever ran on the product (no
// config.yaml), says so.
[[noreturn]] void ShowStatus(const std::optional<config::Installation>& installation, const std::string& productRoot,
                             bool json, bool history = false);

}  // namespace run
