/*
 * Turns the listing of a backup tree into a line-based text and back, and tells how a later
 * listing departs from that record. DescribeTree makes the entries, the text functions put them
 * between a header and a counted end line, and ParseManifest takes them apart again under the same
 * rules. FirstDifference walks recorded and listed entries side by side, so both must be in the
 * order of TreeOrderLess, which the parser enforces. Contents are compared apart from that, by
 * digest, in FirstChangedContent. The manifest's own entry has to leave a listing before the
 * comparison, or it would be reported as added.
 */
#include "product/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <unordered_map>

#include "config/paths.h"
#include "fs/atomic_file.h"
#include "fs/attributes.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/path.h"

namespace product {

namespace {

constexpr std::string_view firstHeaderLine = "kavo-update backup manifest 1";
// The header is compared as a whole line, so a text headed by another version number is refused
// rather than read by the wrong rules.
constexpr std::string_view headerLine = "kavo-update backup manifest 2";
// Far above what the manifest of any product holds; a damaged one is refused
// before it is read.
constexpr int64_t maxManifestSize = int64_t{256} << 20;
constexpr char hexDigits[] = "0123456789abcdef";

// Names may hold any byte but "/" and NUL: blanks, line breaks and "%" are
// written as %XX, and so is a "-" that starts a value, since "-" alone
// stands for none.
std::string escaped(std::string_view text) {
  // A value never becomes an empty field, so the count of fields in a line stays fixed. "a b"
  // gives "a%20b", and a value that is just "-" gives "%2d".
  if (text.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte such as 0xc3 would otherwise be negative: it would pass the
    // test for blanks and index hexDigits out of range.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f || c == '%' || (i == 0 && c == '-')) {
      out += '%';
      out += hexDigits[c >> 4];
      out += hexDigits[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Returns -1 for anything but a hexadecimal digit. Both cases are read, though escaped() writes
// lower case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reverse of escaped(). On failure `out` is left with what was decoded before the bad escape,
// so callers must not use it then.
bool unescaped(std::string_view token, std::string& out) {
  out.clear();
  if (token == "-") return true;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '%') {
      out += token[i];
      continue;
    }
    // An escape cut off by the end of the token yields -1 and is refused: in "a%2" the "%" is at
    // 1, the "2" at 2, and no index 3 exists.
    const int high = i + 1 < token.size() ? hexValue(token[i + 1]) : -1;
    const int low = i + 2 < token.size() ? hexValue(token[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    // The loop's own step passes the "%", these two pass its digits.
    i += 2;
  }
  return true;
}

// The whole token must be one number that fits the type: "12x", "+5", a leading blank and an
// overflow all fail. A minus sign is accepted for signed types only.
template <typename Number>
bool number(std::string_view token, Number& value, int base = 10) {
  if (token.empty()) return false;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, base);
  return ec == std::errc{} && end == token.data() + token.size();
}

// Splits at each single blank, so "a  b" gives "a", "" and "b", and an empty line gives one empty
// field. The views point into `line` and must not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t blank = line.find(' ', start);
    out.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) return out;
    start = blank + 1;
  }
}

// Upper-case digits are refused because digests are later compared as plain strings, where "AB"
// and "ab" would differ.
bool isDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Accepts a path below the root in its one normal spelling: "/a/b" passes, while "/", "/a/",
// "/a//b" and "/a/../b" do not. One spelling per path matters because entries are matched by
// comparing strings.
bool validRelative(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/')) return false;
  // The path has been decoded by now, so a "%00" in the manifest arrives here as a real NUL, which
  // would cut the path short in system calls.
  if (path.find('\0') != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  return fs::CleanPath(std::string(path)) == path && path.find("/../") == std::string_view::npos &&
         !path.ends_with("/..") && path.find("/./") == std::string_view::npos && !path.ends_with("/.");
}

// Reads device:inode:modified:changed, the form appendManifestLine writes. "-" leaves the entry
// without an identity; anything else is accepted for a regular file only.
bool parseSource(std::string_view token, ManifestEntry& entry) {
  if (token == "-") return true;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t colon; (colon = token.find(':', start)) != std::string_view::npos; start = colon + 1) {
    parts.push_back(token.substr(start, colon - start));
  }
  // The loop stops at the last colon, so the piece after it is added here: three colons make the
  // four parts wanted.
  parts.push_back(token.substr(start));
  FileSource source;
  if (entry.Type != 'f' || parts.size() != 4 || !number(parts[0], source.Device) || !number(parts[1], source.Inode) ||
      !number(parts[2], source.ModifiedNs) || !number(parts[3], source.ChangedNs)) {
    return false;
  }
  entry.Source = source;
  return true;
}

// The fields of an entry line, by version: 1 holds type, bits, size, digest,
// identity and path; 2 adds owner, group and time after the bits, and the
// digest of the attributes and the first name of the file after the
// identity. A link ends with its target.
console::MaybeError parseEntry(std::string_view line, int version, ManifestEntry& entry) {
  const std::vector<std::string_view> f = fields(line);
  const size_t extra = version == 1 ? 0 : 5;
  // A line starting with a blank has an empty first field, so its length is checked before its
  // character is read.
  if (f.size() < 6 + extra || f[0].size() != 1) return console::Error{"not an entry"};
  entry = ManifestEntry{};
  entry.Type = f[0][0];
  // The count must match exactly, not just suffice; that is what keeps each index used below
  // within the fields.
  const size_t wanted = (entry.Type == 'l' ? 7 : 6) + extra;
  if ((entry.Type != 'd' && entry.Type != 'f' && entry.Type != 'l') || f.size() != wanted) {
    return console::Error{"not an entry"};
  }
  unsigned mode = 0;
  // Exactly four octal digits, as they are written, so the value cannot exceed 07777. "0755"
  // passes, "755" and "0789" do not.
  if (f[1].size() != 4 || !number(f[1], mode, 8)) return console::Error{"no permission bits"};
  entry.Mode = static_cast<mode_t>(mode);
  // `at` is the index of the size field, 2 in the first version and 5 in the second; the fields
  // both versions share are then read relative to it.
  size_t at = 2;
  if (version > 1) {
    if (!number(f[2], entry.Owner) || !number(f[3], entry.Group)) return console::Error{"no owner"};
    if (!number(f[4], entry.ModifiedNs)) return console::Error{"no time"};
    at = 5;
  }
  if (!number(f[at], entry.Size) || entry.Size < 0) return console::Error{"no size"};
  if (entry.Type == 'f') {
    if (!isDigest(f[at + 1])) return console::Error{"no digest"};
    entry.Digest = std::string(f[at + 1]);
  } else if (f[at + 1] != "-") {
    return console::Error{"a digest for what is not a file"};
  }
  if (!parseSource(f[at + 2], entry)) return console::Error{"no file identity"};
  // Steps over size, digest and identity, to field 5 in version 1 and field 8 in version 2.
  at += 3;
  if (version > 1) {
    // Here "-" is stored as it stands instead of becoming empty, which agrees with the default of
    // ManifestEntry::Attributes.
    if (f[at] != "-" && !isDigest(f[at])) return console::Error{"no digest of the extended attributes"};
    entry.Attributes = std::string(f[at]);
    if (!unescaped(f[at + 1], entry.SameAs) ||
        (!entry.SameAs.empty() && (entry.Type != 'f' || !validRelative(entry.SameAs)))) {
      return console::Error{"no first name"};
    }
    at += 2;
  }
  if (!unescaped(f[at], entry.Relative)) return console::Error{"no path"};
  // validRelative refuses "/", so the backup's own folder is let through separately: as a folder,
  // and in the second version only.
  const bool root = version > 1 && entry.Relative == "/" && entry.Type == 'd';
  if (!root && !validRelative(entry.Relative)) return console::Error{"no path"};
  if (entry.Type == 'l' && !unescaped(f[at + 1], entry.Target)) return console::Error{"no link target"};
  return std::nullopt;
}

std::string_view kindName(char type) {
  switch (type) {
    case 'd':
      return "a folder";
    case 'f':
      return "a file";
    default:
      return "a symbolic link";
  }
}

// Sockets, FIFOs and devices become '?'. parseEntry accepts no such type, so in a comparison with
// a parsed manifest they always show up as another kind.
char kindOf(const fs::TreeListing::Entry& entry) {
  if (entry.Type == DT_DIR) return 'd';
  if (entry.Type == DT_REG) return 'f';
  if (entry.Type == DT_LNK) return 'l';
  return '?';
}

std::string_view listedKindName(const fs::TreeListing::Entry& entry) {
  const char kind = kindOf(entry);
  return kind == '?' ? std::string_view("a special file") : kindName(kind);
}

}  // namespace

std::string ManifestPath(const std::string& backup) { return fs::CleanPath(backup) + std::string(ManifestRelative); }

// A strict order: equal paths give false both ways. Plain byte order would not do, since "."
// (0x2e) sorts before "/" (0x2f) and "/a.b" would land between "/a" and "/a/x".
bool TreeOrderLess(std::string_view a, std::string_view b) {
  // Comparing name by name: "/a/x" before "/a.b", since "a" < "a.b".
  for (;;) {
    if (a.starts_with('/')) a.remove_prefix(1);
    if (b.starts_with('/')) b.remove_prefix(1);
    // The path that runs out first is the folder holding the other, so "/a" comes before "/a/x".
    // When both run out they are equal.
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    const std::string_view na = a.substr(0, a.find('/'));
    const std::string_view nb = b.substr(0, b.find('/'));
    if (na != nb) return na < nb;
    a.remove_prefix(na.size());
    b.remove_prefix(nb.size());
  }
}

namespace {

std::string manifestHeader(const Manifest& manifest) {
  const bool first = manifest.Version == 1;
  std::string text = std::string(first ? firstHeaderLine : headerLine) + "\n";
  if (!first) {
    // The parser insists on a run line in second place, so a manifest without a run is written
    // with the defaults, "run 0 -1 0", and reads back as having one.
    const BackupRun run = manifest.Run.value_or(BackupRun{});
    text += fmt::format("run {} {} {}\n", run.Started, run.From, run.To);
  }
  return text;
}

// The order of the fields here and the indexes in parseEntry belong together: a change to one
// needs the same change in the other, and a new version if older texts must still be read.
void appendManifestLine(const ManifestEntry& e, bool first, std::string& text) {
  const std::string source = e.Source ? fmt::format("{}:{}:{}:{}", e.Source->Device, e.Source->Inode,
                                                    e.Source->ModifiedNs, e.Source->ChangedNs)
                                      : std::string("-");
  // The mask drops the file type bits: 0100644 is written as "0644". Unmasked it would have six
  // digits, which parseEntry refuses.
  text += fmt::format("{} {:04o}", e.Type, e.Mode & 07777);
  if (!first) text += fmt::format(" {} {} {}", e.Owner, e.Group, e.ModifiedNs);
  text += fmt::format(" {} {} {}", e.Size, e.Digest.empty() ? "-" : e.Digest, source);
  if (!first) text += fmt::format(" {} {}", e.Attributes.empty() ? "-" : e.Attributes, escaped(e.SameAs));
  text += " " + (e.Relative == "/" ? std::string("/") : escaped(e.Relative));
  if (e.Type == 'l') text += " " + escaped(e.Target);
  text += "\n";
}

// The count lets a reader notice entry lines lost from the middle, which the order check alone
// would not show.
std::string manifestEnd(const Manifest& manifest) { return fmt::format("end {}\n", manifest.Entries.size()); }

}  // namespace

// Entries are written in the order given, without sorting; ParseManifest refuses the text unless
// that is tree order.
std::string ManifestText(const Manifest& manifest) {
  std::string text = manifestHeader(manifest);
  for (const ManifestEntry& e : manifest.Entries) appendManifestLine(e, manifest.Version == 1, text);
  return text + manifestEnd(manifest);
}

// Reads line by line and stops at the first fault. `manifest` then holds the entries read so far
// and must not be used.
console::MaybeError ParseManifest(std::string_view text, Manifest& manifest) {
  manifest = Manifest{};
  size_t lineNumber = 0;
  bool ended = false;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    // Even the last line needs its newline, so "end 12" cut down to "end 1" is refused without a
    // look at the number.
    if (newline == std::string_view::npos) return console::Error{fmt::format("line {}: cut short", lineNumber + 1)};
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    ++lineNumber;
    if (ended) return console::Error{fmt::format("line {}: after the end", lineNumber)};
    if (lineNumber == 1) {
      if (line == firstHeaderLine) {
        manifest.Version = 1;
      } else if (line != headerLine) {
        return console::Error{"line 1: not a backup manifest"};
      }
      continue;
    }
    if (lineNumber == 2 && manifest.Version > 1) {
      const std::vector<std::string_view> f = fields(line);
      BackupRun run;
      if (f.size() != 4 || f[0] != "run" || !number(f[1], run.Started) || !number(f[2], run.From) ||
          !number(f[3], run.To)) {
        return console::Error{"line 2: not the run that took the backup"};
      }
      manifest.Run = run;
      continue;
    }
    // No entry can be mistaken for this line, since the first field of an entry is a single
    // character.
    if (line.starts_with("end ")) {
      size_t count = 0;
      if (!number(line.substr(4), count) || count != manifest.Entries.size()) {
        return console::Error{
            fmt::format("line {}: the count of entries is not {}", lineNumber, manifest.Entries.size())};
      }
      ended = true;
      continue;
    }
    ManifestEntry entry;
    if (auto err = parseEntry(line, manifest.Version, entry)) {
      return console::Error{fmt::format("line {}: {}", lineNumber, err->Text)};
    }
    // Being strict, the test also refuses a path listed twice, and "/" anywhere but first.
    // FirstDifference relies on this order to pair the entries.
    if (!manifest.Entries.empty() && !TreeOrderLess(manifest.Entries.back().Relative, entry.Relative)) {
      return console::Error{fmt::format("line {}: out of order", lineNumber)};
    }
    manifest.Entries.push_back(std::move(entry));
  }
  if (!ended) return console::Error{lineNumber == 0 ? std::string("empty") : "cut short: it has no end line"};
  return std::nullopt;
}

console::MaybeError WriteManifestText(fs::AtomicFile& file, const Manifest& manifest) {
  // A tree of many thousand entries goes out one bounded piece at a time,
  // not as one text of the whole tree.
  constexpr size_t piece = size_t{256} << 10;
  std::string text = manifestHeader(manifest);
  // The room beyond one piece is for the line that crosses the limit; a longer line merely makes
  // the string grow.
  text.reserve(piece + 4096);
  for (const ManifestEntry& e : manifest.Entries) {
    appendManifestLine(e, manifest.Version == 1, text);
    // Text is flushed once it reaches 256 KiB, always after a whole entry. What remains goes out
    // with the end line below.
    if (text.size() < piece) continue;
    if (auto err = file.Write(text)) return err;
    text.clear();
  }
  text += manifestEnd(manifest);
  return file.Write(text);
}

console::MaybeError WriteManifest(const std::string& backup, const Manifest& manifest) {
  const std::string path = ManifestPath(backup);
  if (auto err = fs::MakeDirAll(fs::DirName(path), 0755)) return err;
  fs::AtomicFile file;
  if (auto err = fs::AtomicFile::Create(path, 0644, file)) return err;
  if (auto err = WriteManifestText(file, manifest)) return err;
  // Reached only when each write succeeded, so a manifest that was only partly written is not
  // committed.
  return file.Commit();
}

console::MaybeError ReadManifest(const std::string& backup, Manifest& manifest, bool& found) {
  const std::string path = ManifestPath(backup);
  found = false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under the manifest's name counts as present
  // and is refused below as not regular.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return console::SystemError("lstat", path, errno);
  }
  // Set before the remaining checks: an error together with `found` means a manifest that is there
  // but cannot be used, not a backup without one.
  found = true;
  if (!S_ISREG(st.st_mode)) return console::Error{"it is not a regular file"};
  if (st.st_size > maxManifestSize) {
    return console::Error{
        fmt::format("it holds {} bytes, more than the {} a manifest may", st.st_size, maxManifestSize)};
  }
  std::string content;
  if (auto err = fs::ReadContent(path, content)) return err;
  return ParseManifest(content, manifest);
}

// A quick look that reports no errors: whatever goes wrong, the answer is none. The entries and
// the end line are not checked here.
std::optional<BackupRun> ReadBackupRun(const std::string& backup) {
  const std::string path = ManifestPath(backup);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The path may change after the lstat: O_NONBLOCK keeps the open from waiting on a FIFO, and
  // O_NOFOLLOW refuses a link.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  // Ample for both lines as manifestHeader writes them: 30 bytes of header, and at most 67 for
  // "run" with three 64-bit numbers, blanks and newline.
  char buffer[256];
  const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  std::string_view head(buffer, static_cast<size_t>(n));
  const size_t firstEnd = head.find('\n');
  if (firstEnd == std::string_view::npos || head.substr(0, firstEnd) != headerLine) return std::nullopt;
  head.remove_prefix(firstEnd + 1);
  const size_t secondEnd = head.find('\n');
  // Without its newline the line may have been cut within a number, which would still read as a
  // valid but smaller one.
  if (secondEnd == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> f = fields(head.substr(0, secondEnd));
  BackupRun run;
  if (f.size() != 4 || f[0] != "run" || !number(f[1], run.Started) || !number(f[2], run.From) ||
      !number(f[3], run.To)) {
    return std::nullopt;
  }
  return run;
}

// Leaves Digest and Source unset, as a listing does not hold them. The root comes first, so result
// i + 1 describes tree.Entries[i].
std::vector<ManifestEntry> DescribeTree(const fs::TreeListing& tree) {
  std::vector<ManifestEntry> described;
  described.reserve(tree.Entries.size() + 1);
  // Keyed by device and inode together, since inode numbers repeat across file systems. The names
  // are views into `tree`, which outlives the map.
  std::map<std::pair<dev_t, ino_t>, std::string_view> firstNames;
  auto describe = [&](const fs::TreeListing::Entry& entry, std::string relative) {
    ManifestEntry e{.Relative = std::move(relative),
                    .Type = kindOf(entry),
                    .Mode = entry.Mode & 07777,
                    .Size = entry.Type == DT_DIR ? 0 : entry.Size,
                    .Owner = entry.Owner,
                    .Group = entry.Group,
                    .ModifiedNs = entry.ModifiedNs,
                    .Attributes = fs::ExtendedAttributesDigest(entry.Attributes),
                    .Target = entry.Type == DT_LNK ? entry.Target : std::string()};
    if (entry.Type == DT_REG && entry.Links > 1) {
      // emplace keeps an existing record, so the first name in listing order wins: with "/a" and
      // "/b" as one file, "/a" gets no SameAs and "/b" gets "/a".
      const auto [at, first] = firstNames.emplace(std::make_pair(entry.Device, entry.Inode), entry.Relative);
      if (!first) e.SameAs = std::string(at->second);
    }
    described.push_back(std::move(e));
  };
  describe(tree.Root, "/");
  for (const fs::TreeListing::Entry& entry : tree.Entries) describe(entry, entry.Relative);
  return described;
}

namespace {

// How a listed entry differs from its record in a manifest of the second
// version, beyond kind, bits and size.
std::optional<std::string> detailDifference(const ManifestEntry& listed, const ManifestEntry& want) {
  const std::string& path = listed.Relative;
  if (listed.Owner != want.Owner || listed.Group != want.Group) {
    return fmt::format("'{}' is owned by {}:{}, where the manifest records {}:{}", path, listed.Owner, listed.Group,
                       want.Owner, want.Group);
  }
  if (listed.Type == 'l' && listed.Target != want.Target) {
    return fmt::format("'{}' links to '{}', where the manifest records '{}'", path, listed.Target, want.Target);
  }
  // A folder's time is left to the caller, which reports it only if nothing else differs.
  if (listed.Type != 'd' && listed.ModifiedNs != want.ModifiedNs) {
    return fmt::format("'{}' has the modification time {}, where the manifest records {}", path, listed.ModifiedNs,
                       want.ModifiedNs);
  }
  if (listed.Attributes != want.Attributes) {
    return fmt::format("'{}' has other extended attributes than the manifest records", path);
  }
  if (listed.SameAs != want.SameAs) {
    if (want.SameAs.empty()) {
      return fmt::format("'{}' is the same file as '{}', where the manifest records a file of its own", path,
                         listed.SameAs);
    }
    return fmt::format("'{}' is not the same file as '{}', as the manifest records", path, want.SameAs);
  }
  return std::nullopt;
}

std::string folderTimeDifference(const ManifestEntry& listed, const ManifestEntry& want) {
  return fmt::format("'{}' has the modification time {}, where the manifest records {}", listed.Relative,
                     listed.ModifiedNs, want.ModifiedNs);
}

}  // namespace

// Merges two sorted lists with one index each: equal paths are compared and both indexes advance,
// otherwise the smaller path is missing or added. With "/a" and "/c" recorded and "/a", "/b" and
// "/c" listed, "/b" sorts before "/c" and is reported as added.
std::optional<std::string> FirstDifference(const Manifest& manifest, const fs::TreeListing& backup) {
  const bool first = manifest.Version == 1;
  const std::vector<ManifestEntry> described = DescribeTree(backup);
  const auto& recorded = manifest.Entries;
  // A manifest of the first version records no root; one of the second
  // always does, and the backup's own folder is checked as the rest.
  size_t r = 0;
  // Index 0 of the described entries is the root, which is passed over for the first version.
  size_t l = first ? 1 : 0;
  const auto& listed = described;
  // A change inside a folder changes its time too: the change is named
  // rather than the folder, whose time counts only when nothing else does.
  std::optional<std::string> folderTime;
  while (r < recorded.size() || l < listed.size()) {
    // The links a backup of an earlier tool left out are only named in its
    // manifest.
    if (first && r < recorded.size() && recorded[r].Type == 'l' &&
        (l == listed.size() || TreeOrderLess(recorded[r].Relative, listed[l].Relative))) {
      ++r;
      continue;
    }
    // When the listing has run out, the loop condition guarantees that a recorded entry is left,
    // so recorded[r] exists.
    if (l == listed.size() || (r < recorded.size() && TreeOrderLess(recorded[r].Relative, listed[l].Relative))) {
      return fmt::format("'{}' is missing", recorded[r].Relative);
    }
    const ManifestEntry& entry = listed[l];
    // The raw entry behind `entry`, shifted by one for the root; its type is needed to name the
    // kind found.
    const fs::TreeListing::Entry& source = l == 0 ? backup.Root : backup.Entries[l - 1];
    // Equal paths get past the first two tests. If a first-version manifest records a link there,
    // the backup had left it out, so whatever is there now was added.
    if (r == recorded.size() || TreeOrderLess(entry.Relative, recorded[r].Relative) ||
        (first && recorded[r].Type == 'l')) {
      return fmt::format("'{}' has been added", entry.Relative);
    }
    const ManifestEntry& want = recorded[r];
    if (kindOf(source) != want.Type) {
      return fmt::format("'{}' is {}, where the manifest records {}", entry.Relative, listedKindName(source),
                         kindName(want.Type));
    }
    if (want.Type != 'l' && entry.Mode != (want.Mode & 07777)) {
      return fmt::format("'{}' has the permission bits {:04o}, where the manifest records {:04o}", entry.Relative,
                         entry.Mode, want.Mode & 07777);
    }
    // Folders are described with size 0, so their size says nothing and is not compared.
    if (want.Type != 'd' && entry.Size != want.Size) {
      return fmt::format("'{}' holds {} bytes, where the manifest records {}", entry.Relative, entry.Size, want.Size);
    }
    if (!first) {
      if (auto difference = detailDifference(entry, want)) return difference;
      // Keeps the first folder whose time differs and goes on, so that a real change further down
      // can still be returned instead.
      if (want.Type == 'd' && entry.ModifiedNs != want.ModifiedNs && !folderTime) {
        folderTime = folderTimeDifference(entry, want);
      }
    }
    ++r;
    ++l;
  }
  return folderTime;
}

std::optional<std::string> FirstChangedContent(const Manifest& manifest, const fs::TreeListing& backup,
                                               const std::vector<std::string>& digests) {
  // The keys are views of the paths in `manifest`, which must stay unchanged while the map is in
  // use.
  std::unordered_map<std::string_view, const ManifestEntry*> byPath;
  for (const ManifestEntry& e : manifest.Entries) byPath.emplace(e.Relative, &e);
  for (size_t i = 0; i < backup.Entries.size(); ++i) {
    const fs::TreeListing::Entry& entry = backup.Entries[i];
    // Only regular files have digests to compare. A recorded file that is absent from the listing
    // goes unnoticed here; FirstDifference reports it.
    if (entry.Type != DT_REG) continue;
    const auto found = byPath.find(entry.Relative);
    if (found == byPath.end()) return fmt::format("'{}' has been added", entry.Relative);
    // A missing digest counts as changed content, and the bound is tested first so that a short
    // list is not read past its end.
    if (i >= digests.size() || digests[i] != found->second->Digest) {
      return fmt::format("'{}' has changed: its content is not the one the manifest records", entry.Relative);
    }
  }
  return std::nullopt;
}

void LeaveOutManifest(fs::TreeListing& tree) {
  const auto it = std::find_if(tree.Entries.begin(), tree.Entries.end(),
                               [](const fs::TreeListing::Entry& e) { return e.Relative == ManifestRelative; });
  // A folder under the manifest's name is no manifest: it stays listed, with
  // whatever it holds, so that it counts as an addition.
  if (it == tree.Entries.end() || it->Type == DT_DIR) return;
  // The totals are corrected before the erase, which invalidates the iterator.
  tree.Size -= it->Size;
  if (it->Type == DT_REG || it->Type == DT_LNK) tree.CopiedSize -= it->Size;
  tree.Entries.erase(it);
}

// Drops the journal and its temporaries from the tool's folder and corrects the totals. Folders,
// files deeper down and temporaries of other targets stay listed.
void LeaveOutRunScratch(fs::TreeListing& tree) {
  // The layout below the root "/" gives the relative names.
  const std::string journal = fs::BaseName(config::JournalFilePath("/"));
  const std::string folder = config::ProductUpdatesFolder("/");
  std::erase_if(tree.Entries, [&](const fs::TreeListing::Entry& e) {
    if (e.Type == DT_DIR || fs::DirName(e.Relative) != folder) return false;
    const std::string name = fs::BaseName(e.Relative);
    const std::optional<std::string_view> temporaryOf = fs::TemporaryTargetBase(name);
    if (name != journal && (!temporaryOf || *temporaryOf != journal)) return false;
    // Adjusting totals inside the predicate works because std::erase_if calls it exactly once per
    // entry.
    tree.Size -= e.Size;
    if (e.Type == DT_REG || e.Type == DT_LNK) tree.CopiedSize -= e.Size;
    return true;
  });
}

}  // namespace product
