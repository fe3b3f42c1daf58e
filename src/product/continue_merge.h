// `update --continue`: puts the files the administrator resolved after a
// merge with conflicts in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/installation.h"

namespace product {

// Refuses, changing nothing, while any conflicting file lacks its ".final"
// version, or while any ".final" version fails its checks (a conflict
// marker left, not well-formed for its kind, empty where both versions held
// text), with one line per refused file. `accepted` names files (the
// conflicting file or its ".final", absolute or from the current folder)
// put in place without those checks; one that names no conflict is refused.
// Otherwise replaces every file with it as one staged batch (a failure
// changes nothing), removes the companions and conflicts.yaml, and ends the
// process with status 0. A run that was killed can be run again: a file
// whose ".final" is gone but which holds the resolution recorded for it
// counts as resolved, and the temporaries left beside the files go.
//
// Before it ends, it records how each conflict region was resolved (see
// product/resolutions.h), with the levels of the update that met the
// conflicts, `from` and `to`.
//
// `keptMine` names files (as `accepted` does) whose conflicts keep the
// administrator's lines: each stays as the merge left it, needs no
// ".final", and its regions get rules that keep those lines in later
// merges while they stay as they are; a line says so.
[[noreturn]] void ContinueMerge(const config::Installation& installation, const std::vector<std::string>& accepted = {},
                                const std::vector<std::string>& keptMine = {}, int64_t from = -1, int64_t to = -1);

// `update --forget-resolution <file>`: removes every resolution recorded
// for the file (named by its path or its ".final" one, absolute or from the
// current folder; it must lie in the product), says how many went, and ends
// the process with status 0.
[[noreturn]] void ForgetResolution(const config::Installation& installation, const std::string& name);

}  // namespace product
