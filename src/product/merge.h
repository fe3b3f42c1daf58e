// Carries the difference between two pristine copies of the product (the
// previous pack, at the level the product is at, and the default product
// folder, with the new updates installed) into the administrator's product,
// so that their own changes survive: removed files are deleted, added files
// copied in, changed archives replaced and every other changed file merged
// three-way. Files that cannot be merged are left as conflicts for
// `update --continue`.
#pragma once

#include <string>

namespace product {

// Set by --details: the lists of changed files are printed before merging.
extern bool ShowDetails;

// Both paths clean. The working folder is "diff" beside the default product
// folder, and conflicts.yaml is written beside that. Returns the number of
// conflicts.
int MergeConfigs(const std::string& previousDefaultPack, const std::string& defaultProductFolder);

}  // namespace product
