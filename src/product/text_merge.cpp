#include "product/text_merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/fd.h"
#include "fs/files.h"
#include "fs/process.h"

namespace product {

namespace {

using Lines = std::vector<std::string>;

// A run of lines of one file: 0-based start and length.
struct Range {
  size_t Start = 0;
  size_t Count = 0;
  bool Seen = false;
};

// One region where the three files do not all agree. `Odd` names the file
// that differs from the two others ('1', '2' or '3'), or is '0' when all
// three differ.
struct Hunk {
  char Odd = '0';
  std::array<Range, 3> Ranges;
};

console::MaybeError readLines(const std::string& path, Lines& lines) {
  std::string content;
  if (auto err = fs::TryReadContent(path, content)) return err;
  // Each line keeps its line break, so a last line without one stays so.
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    end = end == std::string::npos ? content.size() : end + 1;
    lines.emplace_back(content, begin, end - begin);
    begin = end;
  }
  return std::nullopt;
}

// A decimal number at the front of the text, taken off it; nothing when
// there is none or it does not fit.
std::optional<size_t> takeNumber(std::string_view& text) {
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

// "F:A,Bc", "F:Ac" or "F:Aa" as file, first, last and kind; nothing for any
// other line. Read by hand: the lines are the files' text as much as diff3's.
struct RangeLine {
  size_t File = 0;
  size_t First = 0;
  size_t Last = 0;
  char Kind = 'c';
};

std::optional<RangeLine> readRangeLine(std::string_view line) {
  if (line.size() < 4 || line[0] < '1' || line[0] > '3' || line[1] != ':') return std::nullopt;
  RangeLine range{.File = static_cast<size_t>(line[0] - '1')};
  std::string_view rest = line.substr(2);
  const std::optional<size_t> first = takeNumber(rest);
  if (!first) return std::nullopt;
  range.First = range.Last = *first;
  if (!rest.empty() && rest.front() == ',') {
    rest.remove_prefix(1);
    const std::optional<size_t> last = takeNumber(rest);
    if (!last) return std::nullopt;
    range.Last = *last;
  }
  if (rest.size() != 1 || (rest[0] != 'a' && rest[0] != 'c')) return std::nullopt;
  range.Kind = rest[0];
  return range;
}

// diff3's plain output: "====" or "====N" opens a region, "F:A,Bc" or "F:Ac"
// names lines A to B of file F, "F:Aa" the empty run after line A. The
// files' text lines that follow start with two blanks or a backslash, so
// they never look like either.
console::MaybeError parseHunks(const std::string& path, std::vector<Hunk>& hunks) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return console::Error{"cannot read the answer of diff3"};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("====", 0) == 0) {
      Hunk hunk;
      hunk.Odd = line.size() > 4 ? line[4] : '0';
      hunks.push_back(hunk);
      continue;
    }
    if (hunks.empty()) continue;
    const std::optional<RangeLine> read = readRangeLine(line);
    if (!read) continue;
    Range& range = hunks.back().Ranges[read->File];
    range.Seen = true;
    if (read->Kind == 'a') {
      range.Start = read->First;
      range.Count = 0;
    } else {
      if (read->First == 0 || read->Last < read->First) {
        return console::Error{"unexpected answer of diff3: " + line};
      }
      range.Start = read->First - 1;
      range.Count = read->Last - read->First + 1;
    }
  }
  if (in.bad()) return console::Error{"cannot read the answer of diff3"};
  return std::nullopt;
}

bool fits(const Range& range, const Lines& lines) {
  return range.Seen && range.Start <= lines.size() && range.Count <= lines.size() - range.Start;
}

void appendLines(std::string& out, const Lines& lines, size_t start, size_t count) {
  for (size_t i = start; i < start + count; ++i) out += lines[i];
}

// Unified hunk header numbers: an empty run is named by the line before it.
std::string unifiedRange(const Range& range) {
  if (range.Count == 0) return std::to_string(range.Start) + ",0";
  if (range.Count == 1) return std::to_string(range.Start + 1);
  return std::to_string(range.Start + 1) + "," + std::to_string(range.Count);
}

void appendUnified(std::string& out, char sign, const Lines& lines, const Range& range) {
  for (size_t i = range.Start; i < range.Start + range.Count; ++i) {
    out += sign;
    out += lines[i];
    if (lines[i].empty() || lines[i].back() != '\n') out += "\n\\ No newline at end of file\n";
  }
}

TextMerge failed(console::Error error) {
  TextMerge result;
  result.Error = std::move(error);
  return result;
}

}  // namespace

Diff3Run Diff3Run::Start(const std::string& mine, const std::string& older, const std::string& yours,
                         const std::string& scratch) {
  Diff3Run run;
  run.mine_ = mine;
  run.older_ = older;
  run.yours_ = yours;
  run.scratch_ = scratch;
  // The child holds its own copy of the descriptor.
  fs::UniqueFd out(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.Valid()) {
    run.error_ = console::SystemError("open", scratch, errno);
    return run;
  }
  run.child_ = fs::StartProcess({"diff3", "--", mine, older, yours}, out.Get());
  run.waited_ = false;
  return run;
}

Diff3Run::Diff3Run(Diff3Run&& other) noexcept
    : mine_(std::move(other.mine_)),
      older_(std::move(other.older_)),
      yours_(std::move(other.yours_)),
      scratch_(std::move(other.scratch_)),
      child_(std::move(other.child_)),
      waited_(std::exchange(other.waited_, true)),
      error_(std::move(other.error_)) {}

void Diff3Run::Wait() {
  if (waited_) return;
  waited_ = true;
  fs::ProcessResult result = fs::WaitProcess(child_);
  if (result.Error) {
    error_ = result.Error;
  } else if (result.Status != 0) {
    error_ = console::Error{"diff3 cannot compare the files (exit status " + std::to_string(result.Status) + ")"};
  }
}

TextMerge MergeText(const std::string& mine, const std::string& older, const std::string& yours,
                    const std::string& scratch, const std::string& oldLabel, const std::string& newLabel) {
  return Diff3Run::Start(mine, older, yours, scratch).Finish(oldLabel, newLabel);
}

TextMerge Diff3Run::Finish(const std::string& oldLabel, const std::string& newLabel) {
  Wait();
  if (error_) return failed(*error_);
  const std::string& scratch = scratch_;
  std::vector<Hunk> hunks;
  std::array<Lines, 3> files;
  const std::array<const std::string*, 3> paths{&mine_, &older_, &yours_};
  if (auto err = parseHunks(scratch, hunks)) return failed(*err);
  for (size_t i = 0; i < 3; ++i) {
    if (auto err = readLines(*paths[i], files[i])) return failed(*err);
  }
  TextMerge result;
  const Lines& mineLines = files[0];
  size_t cursor = 0;
  for (const Hunk& hunk : hunks) {
    const Range& m = hunk.Ranges[0];
    bool sound = m.Start >= cursor;
    for (size_t i = 0; i < 3; ++i) sound = sound && fits(hunk.Ranges[i], files[i]);
    if (!sound) return failed(console::Error{"unexpected answer of diff3"});
    appendLines(result.Merged, mineLines, cursor, m.Start - cursor);
    if (hunk.Odd == '3') {
      // Only the update changed this region.
      appendLines(result.Merged, files[2], hunk.Ranges[2].Start, hunk.Ranges[2].Count);
    } else {
      // Only the administrator changed it, or both alike: theirs stands.
      appendLines(result.Merged, mineLines, m.Start, m.Count);
      if (hunk.Odd == '0') {
        result.Conflict = true;
        result.Rejected += "@@ -" + unifiedRange(hunk.Ranges[1]) + " +" + unifiedRange(hunk.Ranges[2]) + " @@\n";
        appendUnified(result.Rejected, '-', files[1], hunk.Ranges[1]);
        appendUnified(result.Rejected, '+', files[2], hunk.Ranges[2]);
      }
    }
    cursor = m.Start + m.Count;
  }
  appendLines(result.Merged, mineLines, cursor, mineLines.size() - cursor);
  if (result.Conflict) result.Rejected = "--- " + oldLabel + "\n+++ " + newLabel + "\n" + result.Rejected;
  return result;
}

}  // namespace product
