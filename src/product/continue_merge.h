// `update --continue`: puts the files the administrator resolved after a
// merge with conflicts in place.
#pragma once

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
[[noreturn]] void ContinueMerge(const config::Installation& installation,
                                const std::vector<std::string>& accepted = {});

}  // namespace product
