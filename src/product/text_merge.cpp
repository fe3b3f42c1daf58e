#include "product/text_merge.h"

#include <git2.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace product {

namespace {

// Set up once per process, whichever thread merges first, and never shut
// down: the process ends without running library teardown anyway.
void startLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

console::Error libraryError(const char* what) {
  const git_error* last = git_error_last();
  return console::Error{std::string(what) + ": " + (last && last->message ? last->message : "unknown error")};
}

// The bytes the library looks at to tell binary content from text.
constexpr size_t binaryProbe = 8000;

using Lines = std::vector<std::string_view>;

// Each line keeps its line break, so a last line without one stays so.
Lines splitLines(std::string_view content) {
  Lines lines;
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    end = end == std::string_view::npos ? content.size() : end + 1;
    lines.push_back(content.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

// One change of a side against the previous version: 0-based starts.
struct Change {
  size_t Base = 0;
  size_t BaseCount = 0;
  size_t Side = 0;
  size_t SideCount = 0;
};

// A hunk's start as the unified format numbers it: an empty run is named
// by the line before it.
size_t startOf(int start, int count) { return static_cast<size_t>(count == 0 ? start : start - 1); }

class Patch {
 public:
  Patch(std::string_view from, std::string_view to, int context) {
    // The library's init functions rather than its INIT macros, which name
    // the version field alone.
    git_diff_options options{};
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.context_lines = static_cast<uint32_t>(context);
    // Binary content is decided before; what reaches here is compared by
    // lines whatever it holds.
    options.flags = GIT_DIFF_FORCE_TEXT;
    if (git_patch_from_buffers(&patch_, from.data(), from.size(), nullptr, to.data(), to.size(), nullptr, &options) !=
        0) {
      error_ = libraryError("cannot compare the versions");
      patch_ = nullptr;
    }
  }
  Patch(const Patch&) = delete;
  Patch& operator=(const Patch&) = delete;
  ~Patch() { git_patch_free(patch_); }

  const console::MaybeError& Error() const { return error_; }
  size_t Hunks() const { return patch_ ? git_patch_num_hunks(patch_) : 0; }
  const git_diff_hunk* Hunk(size_t index, size_t& lines) const {
    const git_diff_hunk* hunk = nullptr;
    return git_patch_get_hunk(&hunk, &lines, patch_, index) == 0 ? hunk : nullptr;
  }
  const git_diff_line* Line(size_t hunk, size_t line) const {
    const git_diff_line* found = nullptr;
    return git_patch_get_line_in_hunk(&found, patch_, hunk, line) == 0 ? found : nullptr;
  }

  // Without context every hunk is one change.
  std::optional<std::vector<Change>> Changes() const {
    std::vector<Change> changes;
    for (size_t i = 0; i < Hunks(); ++i) {
      size_t lines = 0;
      const git_diff_hunk* h = Hunk(i, lines);
      if (!h) return std::nullopt;
      changes.push_back(Change{.Base = startOf(h->old_start, h->old_lines),
                               .BaseCount = static_cast<size_t>(h->old_lines),
                               .Side = startOf(h->new_start, h->new_lines),
                               .SideCount = static_cast<size_t>(h->new_lines)});
    }
    return changes;
  }

 private:
  git_patch* patch_ = nullptr;
  console::MaybeError error_;
};

// A region of the merge: where only the administrator changed the file
// (Mode 1), only the update (2), or both differently (0); starts and
// counts in the previous version, the administrator's and the update's.
struct Region {
  int Mode = 0;
  size_t Base = 0, BaseCount = 0;
  size_t Mine = 0, MineCount = 0;
  size_t Yours = 0, YoursCount = 0;
};

// Regions that overlap or touch, counted in either side, are one region,
// and a conflict when either was one.
void append(std::vector<Region>& regions, const Region& next) {
  if (!regions.empty()) {
    Region& last = regions.back();
    if (next.Mine <= last.Mine + last.MineCount || next.Yours <= last.Yours + last.YoursCount) {
      if (next.Mode != last.Mode) last.Mode = 0;
      last.BaseCount = next.Base + next.BaseCount - last.Base;
      last.MineCount = next.Mine + next.MineCount - last.Mine;
      last.YoursCount = next.Yours + next.YoursCount - last.Yours;
      return;
    }
  }
  regions.push_back(next);
}

bool sameLines(const Lines& a, size_t at, const Lines& b, size_t bt, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (a[at + i] != b[bt + i]) return false;
  }
  return true;
}

// The regions of the merge, as the library finds them: the two sides'
// changes against the previous version walked together; changes that
// overlap or touch in the previous version conflict unless they are the
// same change.
std::vector<Region> regionsOf(const std::vector<Change>& mine, const std::vector<Change>& yours, const Lines& mineLines,
                              const Lines& yoursLines, const Lines& baseLines) {
  std::vector<Region> regions;
  size_t a = 0;
  size_t b = 0;
  while (a < mine.size() && b < yours.size()) {
    const Change& m = mine[a];
    const Change& y = yours[b];
    if (m.Base + m.BaseCount < y.Base) {
      append(regions, {.Mode = 1,
                       .Base = m.Base,
                       .BaseCount = m.BaseCount,
                       .Mine = m.Side,
                       .MineCount = m.SideCount,
                       .Yours = y.Side - y.Base + m.Base,
                       .YoursCount = m.BaseCount});
      ++a;
      continue;
    }
    if (y.Base + y.BaseCount < m.Base) {
      append(regions, {.Mode = 2,
                       .Base = y.Base,
                       .BaseCount = y.BaseCount,
                       .Mine = m.Side - m.Base + y.Base,
                       .MineCount = y.BaseCount,
                       .Yours = y.Side,
                       .YoursCount = y.SideCount});
      ++b;
      continue;
    }
    const bool same = m.Base == y.Base && m.BaseCount == y.BaseCount && m.SideCount == y.SideCount &&
                      sameLines(mineLines, m.Side, yoursLines, y.Side, m.SideCount);
    if (!same) {
      // Widened to cover both changes, each side by what the other one
      // spans beyond its own change.
      const long off = static_cast<long>(m.Base) - static_cast<long>(y.Base);
      const long ffo = off + static_cast<long>(m.BaseCount) - static_cast<long>(y.BaseCount);
      long base = static_cast<long>(m.Base);
      long mineAt = static_cast<long>(m.Side);
      long yoursAt = static_cast<long>(y.Side);
      if (off > 0) {
        base -= off;
        mineAt -= off;
      } else {
        yoursAt += off;
      }
      long baseCount = static_cast<long>(m.Base + m.BaseCount) - base;
      long mineCount = static_cast<long>(m.Side + m.SideCount) - mineAt;
      long yoursCount = static_cast<long>(y.Side + y.SideCount) - yoursAt;
      if (ffo < 0) {
        baseCount -= ffo;
        mineCount -= ffo;
      } else {
        yoursCount += ffo;
      }
      append(regions, {.Mode = 0,
                       .Base = static_cast<size_t>(base),
                       .BaseCount = static_cast<size_t>(baseCount),
                       .Mine = static_cast<size_t>(mineAt),
                       .MineCount = static_cast<size_t>(mineCount),
                       .Yours = static_cast<size_t>(yoursAt),
                       .YoursCount = static_cast<size_t>(yoursCount)});
    }
    const size_t mineEnd = m.Base + m.BaseCount;
    const size_t yoursEnd = y.Base + y.BaseCount;
    if (mineEnd >= yoursEnd) ++b;
    if (yoursEnd >= mineEnd) ++a;
  }
  for (; a < mine.size(); ++a) {
    const Change& m = mine[a];
    append(regions, {.Mode = 1,
                     .Base = m.Base,
                     .BaseCount = m.BaseCount,
                     .Mine = m.Side,
                     .MineCount = m.SideCount,
                     .Yours = m.Base + yoursLines.size() - baseLines.size(),
                     .YoursCount = m.BaseCount});
  }
  for (; b < yours.size(); ++b) {
    const Change& y = yours[b];
    append(regions, {.Mode = 2,
                     .Base = y.Base,
                     .BaseCount = y.BaseCount,
                     .Mine = y.Base + mineLines.size() - baseLines.size(),
                     .MineCount = y.BaseCount,
                     .Yours = y.Side,
                     .YoursCount = y.SideCount});
  }
  return regions;
}

void appendLines(std::string& out, const Lines& lines, size_t start, size_t count) {
  for (size_t i = start; i < start + count; ++i) out += lines[i];
}

std::string unifiedRange(size_t start, size_t count) {
  if (count == 0) return std::to_string(start) + ",0";
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(start + 1) + "," + std::to_string(count);
}

void appendUnified(std::string& out, char sign, std::string_view line) {
  out += sign;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// The file as the merge leaves it where the administrator's version of each
// conflicting region stands, and the update's side of those regions.
void assemble(const std::vector<Region>& regions, const Lines& base, const Lines& mine, const Lines& yours,
              std::string& merged, std::string& rejected) {
  size_t cursor = 0;
  for (const Region& r : regions) {
    appendLines(merged, mine, cursor, r.Mine - cursor);
    if (r.Mode == 2) {
      appendLines(merged, yours, r.Yours, r.YoursCount);
    } else {
      appendLines(merged, mine, r.Mine, r.MineCount);
    }
    if (r.Mode == 0) {
      rejected += "@@ -" + unifiedRange(r.Base, r.BaseCount) + " +" + unifiedRange(r.Yours, r.YoursCount) + " @@\n";
      for (size_t i = r.Base; i < r.Base + r.BaseCount; ++i) appendUnified(rejected, '-', base[i]);
      for (size_t i = r.Yours; i < r.Yours + r.YoursCount; ++i) appendUnified(rejected, '+', yours[i]);
    }
    cursor = r.Mine + r.MineCount;
  }
  appendLines(merged, mine, cursor, mine.size() - cursor);
}

bool fits(const std::vector<Region>& regions, const Lines& base, const Lines& mine, const Lines& yours) {
  size_t cursor = 0;
  for (const Region& r : regions) {
    if (r.Mine < cursor || r.Base > base.size() || r.BaseCount > base.size() - r.Base || r.Mine > mine.size() ||
        r.MineCount > mine.size() - r.Mine || r.Yours > yours.size() || r.YoursCount > yours.size() - r.Yours) {
      return false;
    }
    cursor = r.Mine + r.MineCount;
  }
  return true;
}

struct LibraryMerge {
  std::optional<std::string> Text;  // nothing when the library saw binary content
  bool Clean = false;
  console::MaybeError Error;
};

LibraryMerge libraryMerge(std::string_view mine, std::string_view older, std::string_view yours,
                          git_merge_file_favor_t favor) {
  git_merge_file_input ancestor{};
  git_merge_file_input ours{};
  git_merge_file_input theirs{};
  for (git_merge_file_input* input : {&ancestor, &ours, &theirs}) {
    git_merge_file_input_init(input, GIT_MERGE_FILE_INPUT_VERSION);
  }
  ancestor.ptr = older.data();
  ancestor.size = older.size();
  ours.ptr = mine.data();
  ours.size = mine.size();
  theirs.ptr = yours.data();
  theirs.size = yours.size();
  git_merge_file_options options{};
  git_merge_file_options_init(&options, GIT_MERGE_FILE_OPTIONS_VERSION);
  options.ancestor_label = previousLabel;
  options.our_label = yoursLabel;
  options.their_label = updateLabel;
  options.favor = favor;
  options.flags = GIT_MERGE_FILE_STYLE_DIFF3;
  git_merge_file_result result{};
  LibraryMerge merge;
  if (git_merge_file(&result, &ancestor, &ours, &theirs, &options) != 0) {
    merge.Error = libraryError("cannot merge the versions");
    return merge;
  }
  merge.Clean = result.automergeable != 0;
  if (result.ptr) merge.Text.emplace(result.ptr, result.len);
  git_merge_file_result_free(&result);
  return merge;
}

TextMerge failed(console::Error error) {
  TextMerge result;
  result.Error = std::move(error);
  return result;
}

}  // namespace

bool LooksBinary(std::string_view content) {
  return content.substr(0, std::min(content.size(), binaryProbe)).find('\0') != std::string_view::npos;
}

TextMerge MergeText(std::string_view mine, std::string_view older, std::string_view yours, const std::string& oldLabel,
                    const std::string& newLabel) {
  if (LooksBinary(mine) || LooksBinary(older) || LooksBinary(yours)) {
    return failed(console::Error{"binary content cannot be merged line by line"});
  }
  startLibrary();
  LibraryMerge marked = libraryMerge(mine, older, yours, GIT_MERGE_FILE_FAVOR_NORMAL);
  if (marked.Error) return failed(*marked.Error);
  if (!marked.Text) return failed(console::Error{"the merge library takes the content for binary"});
  TextMerge result;
  if (marked.Clean) {
    result.Merged = std::move(*marked.Text);
    return result;
  }
  // The administrator's side of every conflict, and the regions of the
  // update that it left out, for the diff beside the file.
  LibraryMerge kept = libraryMerge(mine, older, yours, GIT_MERGE_FILE_FAVOR_OURS);
  if (kept.Error) return failed(*kept.Error);
  const Patch mineChanges(older, mine, 0);
  const Patch yoursChanges(older, yours, 0);
  if (mineChanges.Error()) return failed(*mineChanges.Error());
  if (yoursChanges.Error()) return failed(*yoursChanges.Error());
  const std::optional<std::vector<Change>> mineList = mineChanges.Changes();
  const std::optional<std::vector<Change>> yoursList = yoursChanges.Changes();
  if (!mineList || !yoursList) return failed(libraryError("cannot read the differences"));
  const Lines base = splitLines(older);
  const Lines mineLines = splitLines(mine);
  const Lines yoursLines = splitLines(yours);
  const std::vector<Region> regions = regionsOf(*mineList, *yoursList, mineLines, yoursLines, base);
  if (!fits(regions, base, mineLines, yoursLines)) {
    return failed(console::Error{"the differences do not fit the versions"});
  }
  assemble(regions, base, mineLines, yoursLines, result.Merged, result.Rejected);
  // The regions found here must be the library's: a file is never left with
  // a merge that the diff beside it does not account for.
  if (!kept.Text || *kept.Text != result.Merged || result.Rejected.empty()) {
    return failed(console::Error{"the merge and its differences disagree"});
  }
  result.Conflict = true;
  result.Marked = std::move(*marked.Text);
  result.Rejected = "--- " + oldLabel + "\n+++ " + newLabel + "\n" + result.Rejected;
  return result;
}

console::MaybeError WholeDiff(std::string_view older, std::string_view yours, const std::string& oldLabel,
                              const std::string& newLabel, std::string& diff) {
  diff.clear();
  if (older == yours) return std::nullopt;
  if (LooksBinary(older) || LooksBinary(yours)) {
    diff = "Binary files " + oldLabel + " and " + newLabel + " differ\n";
    return std::nullopt;
  }
  startLibrary();
  const Patch patch(older, yours, 3);
  if (patch.Error()) return patch.Error();
  std::string out = "--- " + oldLabel + "\n+++ " + newLabel + "\n";
  for (size_t i = 0; i < patch.Hunks(); ++i) {
    size_t lines = 0;
    const git_diff_hunk* h = patch.Hunk(i, lines);
    if (!h) return libraryError("cannot read the differences");
    out += "@@ -" + unifiedRange(startOf(h->old_start, h->old_lines), static_cast<size_t>(h->old_lines)) + " +" +
           unifiedRange(startOf(h->new_start, h->new_lines), static_cast<size_t>(h->new_lines)) + " @@\n";
    for (size_t j = 0; j < lines; ++j) {
      const git_diff_line* line = patch.Line(i, j);
      if (!line) return libraryError("cannot read the differences");
      const char origin = line->origin;
      // The notes on a missing last line break are written with their lines.
      if (origin != GIT_DIFF_LINE_CONTEXT && origin != GIT_DIFF_LINE_ADDITION && origin != GIT_DIFF_LINE_DELETION) {
        continue;
      }
      appendUnified(out, origin, std::string_view(line->content, line->content_len));
    }
  }
  diff = std::move(out);
  return std::nullopt;
}

}  // namespace product
