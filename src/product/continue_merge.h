// `update --continue`: puts the files the administrator resolved after a
// merge with conflicts in place.
#pragma once

namespace product {

// Refuses, changing nothing, while any conflicting file lacks its ".final"
// version; otherwise replaces every file with it as one staged batch (a
// failure changes nothing), removes the companions and conflicts.yaml, and
// ends the process with status 0. A run that was killed can be run again:
// a file whose ".final" is gone but which holds the resolution recorded for
// it counts as resolved, and the temporaries left beside the files go.
[[noreturn]] void ContinueMerge();

}  // namespace product
