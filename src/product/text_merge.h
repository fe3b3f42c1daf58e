// Three-way merge of one text file: the administrator's version ("mine"),
// the previous pristine version ("older") and the new pristine version
// ("yours"), through libgit2 in the process. A change of the update lands
// only where the previous pristine version anchors it, so an update can
// never slide onto a look-alike block elsewhere in the file; a change the
// administrator also touched, or touched right beside, is a conflict.
#pragma once

#include <string>
#include <string_view>

#include "console/error.h"

namespace product {

// The labels of the marked-up merge's regions, as a person reads them.
inline constexpr const char* yoursLabel = "yours";
inline constexpr const char* previousLabel = "previous";
inline constexpr const char* updateLabel = "update";

struct TextMerge {
  // Some change of the update overlaps a change of the administrator.
  bool Conflict = false;
  // The new content of the administrator's file: the clean merge, or with a
  // conflict their version of every overlapping region and every other
  // change of the update applied.
  std::string Merged;
  // With a conflict: the same merge with each overlapping region marked in
  // diff3 style (yours, previous, update), to be edited into the resolution.
  std::string Marked;
  // With a conflict: the update's changes that were not applied, as a
  // unified diff without context from `oldLabel` to `newLabel`.
  std::string Rejected;
  // The three versions cannot be merged line by line (one is binary, or too
  // large for the library); the other fields are empty then.
  console::MaybeError Error;
};

TextMerge MergeText(std::string_view mine, std::string_view older, std::string_view yours, const std::string& oldLabel,
                    const std::string& newLabel);

// The whole difference from `older` to `yours` as a unified diff with three
// lines of context under the two labels, or the one line that says that
// binary files differ; empty for equal texts. An error leaves `diff` empty.
console::MaybeError WholeDiff(std::string_view older, std::string_view yours, const std::string& oldLabel,
                              const std::string& newLabel, std::string& diff);

// Text that holds a NUL byte near its start is taken for binary, as the
// merge library does.
bool LooksBinary(std::string_view content);

}  // namespace product
