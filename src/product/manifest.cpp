#include "product/manifest.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_map>

#include "fs/atomic_file.h"
#include "fs/files.h"
#include "fs/path.h"

namespace product {

namespace {

constexpr std::string_view headerLine = "kavo-update backup manifest 1";
// Far above what the manifest of any product holds; a damaged one is refused
// before it is read.
constexpr int64_t maxManifestSize = int64_t{256} << 20;
constexpr char hexDigits[] = "0123456789abcdef";

// Names may hold any byte but "/" and NUL: blanks, line breaks and "%" are
// written as %XX, and so is a "-" that starts a value, since "-" alone
// stands for none.
std::string escaped(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescaped(std::string_view token, std::string& out) {
  out.clear();
  if (token == "-") return true;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '%') {
      out += token[i];
      continue;
    }
    const int high = i + 1 < token.size() ? hexValue(token[i + 1]) : -1;
    const int low = i + 2 < token.size() ? hexValue(token[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

template <typename Number>
bool number(std::string_view token, Number& value, int base = 10) {
  if (token.empty()) return false;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, base);
  return ec == std::errc{} && end == token.data() + token.size();
}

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

bool isDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool validRelative(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/')) return false;
  if (path.find('\0') != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  return fs::CleanPath(std::string(path)) == path && path.find("/../") == std::string_view::npos &&
         !path.ends_with("/..") && path.find("/./") == std::string_view::npos && !path.ends_with("/.");
}

console::MaybeError parseEntry(std::string_view line, ManifestEntry& entry) {
  const std::vector<std::string_view> f = fields(line);
  if (f.size() < 6 || f[0].size() != 1) return console::Error{"not an entry"};
  entry = ManifestEntry{};
  entry.Type = f[0][0];
  const size_t wanted = entry.Type == 'l' ? 7 : 6;
  if ((entry.Type != 'd' && entry.Type != 'f' && entry.Type != 'l') || f.size() != wanted) {
    return console::Error{"not an entry"};
  }
  unsigned mode = 0;
  if (f[1].size() != 4 || !number(f[1], mode, 8)) return console::Error{"no permission bits"};
  entry.Mode = static_cast<mode_t>(mode);
  if (!number(f[2], entry.Size) || entry.Size < 0) return console::Error{"no size"};
  if (entry.Type == 'f') {
    if (!isDigest(f[3])) return console::Error{"no digest"};
    entry.Digest = std::string(f[3]);
  } else if (f[3] != "-") {
    return console::Error{"a digest for what is not a file"};
  }
  if (f[4] != "-") {
    const std::vector<std::string_view> parts = [&] {
      std::vector<std::string_view> p;
      size_t start = 0;
      for (size_t colon; (colon = f[4].find(':', start)) != std::string_view::npos; start = colon + 1) {
        p.push_back(f[4].substr(start, colon - start));
      }
      p.push_back(f[4].substr(start));
      return p;
    }();
    FileSource source;
    if (entry.Type != 'f' || parts.size() != 4 || !number(parts[0], source.Device) || !number(parts[1], source.Inode) ||
        !number(parts[2], source.ModifiedNs) || !number(parts[3], source.ChangedNs)) {
      return console::Error{"no file identity"};
    }
    entry.Source = source;
  }
  if (!unescaped(f[5], entry.Relative) || !validRelative(entry.Relative)) return console::Error{"no path"};
  if (entry.Type == 'l' && !unescaped(f[6], entry.Target)) return console::Error{"no link target"};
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

bool TreeOrderLess(std::string_view a, std::string_view b) {
  // Comparing name by name: "/a/x" before "/a.b", since "a" < "a.b".
  for (;;) {
    if (a.starts_with('/')) a.remove_prefix(1);
    if (b.starts_with('/')) b.remove_prefix(1);
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    const std::string_view na = a.substr(0, a.find('/'));
    const std::string_view nb = b.substr(0, b.find('/'));
    if (na != nb) return na < nb;
    a.remove_prefix(na.size());
    b.remove_prefix(nb.size());
  }
}

std::string ManifestText(const Manifest& manifest) {
  std::string text = std::string(headerLine) + "\n";
  for (const ManifestEntry& e : manifest.Entries) {
    const std::string source = e.Source ? fmt::format("{}:{}:{}:{}", e.Source->Device, e.Source->Inode,
                                                      e.Source->ModifiedNs, e.Source->ChangedNs)
                                        : std::string("-");
    text += fmt::format("{} {:04o} {} {} {} {}", e.Type, e.Mode & 07777, e.Size, e.Digest.empty() ? "-" : e.Digest,
                        source, escaped(e.Relative));
    if (e.Type == 'l') text += " " + escaped(e.Target);
    text += "\n";
  }
  text += fmt::format("end {}\n", manifest.Entries.size());
  return text;
}

console::MaybeError ParseManifest(std::string_view text, Manifest& manifest) {
  manifest = Manifest{};
  size_t lineNumber = 0;
  bool ended = false;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return console::Error{fmt::format("line {}: cut short", lineNumber + 1)};
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    ++lineNumber;
    if (ended) return console::Error{fmt::format("line {}: after the end", lineNumber)};
    if (lineNumber == 1) {
      if (line != headerLine) return console::Error{"line 1: not a backup manifest"};
      continue;
    }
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
    if (auto err = parseEntry(line, entry)) return console::Error{fmt::format("line {}: {}", lineNumber, err->Text)};
    if (!manifest.Entries.empty() && !TreeOrderLess(manifest.Entries.back().Relative, entry.Relative)) {
      return console::Error{fmt::format("line {}: out of order", lineNumber)};
    }
    manifest.Entries.push_back(std::move(entry));
  }
  if (!ended) return console::Error{lineNumber == 0 ? std::string("empty") : "cut short: it has no end line"};
  return std::nullopt;
}

console::MaybeError WriteManifest(const std::string& backup, const Manifest& manifest) {
  const std::string path = ManifestPath(backup);
  if (auto err = fs::MakeDirAll(fs::DirName(path), 0755)) return err;
  return fs::WriteFileAtomically(path, ManifestText(manifest), 0644);
}

console::MaybeError ReadManifest(const std::string& backup, Manifest& manifest, bool& found) {
  const std::string path = ManifestPath(backup);
  found = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return console::SystemError("lstat", path, errno);
  }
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

std::optional<std::string> FirstDifference(const Manifest& manifest, const fs::TreeListing& backup) {
  const auto& recorded = manifest.Entries;
  const auto& listed = backup.Entries;
  size_t r = 0;
  size_t l = 0;
  while (r < recorded.size() || l < listed.size()) {
    // The links the backup left out are only named in the manifest.
    if (r < recorded.size() && recorded[r].Type == 'l' &&
        (l == listed.size() || TreeOrderLess(recorded[r].Relative, listed[l].Relative))) {
      ++r;
      continue;
    }
    if (l == listed.size() || (r < recorded.size() && TreeOrderLess(recorded[r].Relative, listed[l].Relative))) {
      return fmt::format("'{}' is missing", recorded[r].Relative);
    }
    const fs::TreeListing::Entry& entry = listed[l];
    if (r == recorded.size() || TreeOrderLess(entry.Relative, recorded[r].Relative) || recorded[r].Type == 'l') {
      return fmt::format("'{}' has been added", entry.Relative);
    }
    const ManifestEntry& want = recorded[r];
    if (kindOf(entry) != want.Type) {
      return fmt::format("'{}' is {}, where the manifest records {}", entry.Relative, listedKindName(entry),
                         kindName(want.Type));
    }
    if ((entry.Mode & 07777) != (want.Mode & 07777)) {
      return fmt::format("'{}' has the permission bits {:04o}, where the manifest records {:04o}", entry.Relative,
                         entry.Mode & 07777, want.Mode & 07777);
    }
    if (want.Type == 'f' && entry.Size != want.Size) {
      return fmt::format("'{}' holds {} bytes, where the manifest records {}", entry.Relative, entry.Size, want.Size);
    }
    ++r;
    ++l;
  }
  return std::nullopt;
}

std::optional<std::string> FirstChangedContent(const Manifest& manifest, const fs::TreeListing& backup,
                                               const std::vector<std::string>& digests) {
  std::unordered_map<std::string_view, const ManifestEntry*> byPath;
  for (const ManifestEntry& e : manifest.Entries) byPath.emplace(e.Relative, &e);
  for (size_t i = 0; i < backup.Entries.size(); ++i) {
    const fs::TreeListing::Entry& entry = backup.Entries[i];
    if (entry.Type != DT_REG) continue;
    const auto found = byPath.find(entry.Relative);
    if (found == byPath.end()) return fmt::format("'{}' has been added", entry.Relative);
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
  tree.Size -= it->Size;
  if (it->Type != DT_LNK) tree.SizeWithoutLinks -= it->Size;
  tree.Entries.erase(it);
}

}  // namespace product
