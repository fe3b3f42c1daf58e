// The three-way merge of a text file: the update's version and the previous
// one come from update archives. The input is the three versions (the
// administrator's, the previous, the new) separated by form feeds.
#include "product/text_merge.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const size_t cut = rest.find('\f');
    if (cut == std::string_view::npos) return 0;
    parts[i] = rest.substr(0, cut);
    rest.remove_prefix(cut + 1);
  }
  parts[2] = rest;
  const product::TextMerge merge = product::MergeText(parts[0], parts[1], parts[2], "o", "n");
  if (merge.Error) {
    // Only binary content is refused: every text merges, and the regions
    // found for the diff are always the library's.
    const bool binary =
        product::LooksBinary(parts[0]) || product::LooksBinary(parts[1]) || product::LooksBinary(parts[2]);
    if (!binary) std::abort();
    return 0;
  }
  if (merge.Conflict != !merge.Marked.empty() || merge.Conflict == merge.Rejected.empty()) std::abort();
  std::string diff;
  if (product::WholeDiff(parts[1], parts[2], "o", "n", diff)) std::abort();
  return 0;
}
