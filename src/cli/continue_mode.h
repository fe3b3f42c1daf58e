// `update --continue`: puts the files the administrator resolved after a
// merge with conflicts in place.
#pragma once

namespace cli {

// Refuses, changing nothing, while any conflicting file lacks its ".final"
// version; otherwise replaces each file with it, removes the companions and
// conflicts.yaml, and ends the process with status 0.
[[noreturn]] void ContinueMerge();

}  // namespace cli
