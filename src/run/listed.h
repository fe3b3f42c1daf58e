// The updates a run installs, as listed once for the whole run: the types
// the driver and the space check share.
#pragma once

#include <cstdint>
#include <optional>

#include "updates/records.h"

namespace run {

// The updates of one listing as a run uses them: the service's entries,
// sorted by level and with their file lists, and the required-update list
// made from them, entry for entry in the same order.
struct ListedUpdates {
  updates::UpdatesResponse Listing;
  updates::UpdateResponse Required;
};

// What a run installs into the pristine copy: for a product updated before
// (Applied is its level), the updates up to that level, which rebuild the
// previous copy; then the new ones.
struct RunUpdates {
  int64_t Applied = -1;
  std::optional<ListedUpdates> UpToApplied;
  ListedUpdates New;
};

}  // namespace run
