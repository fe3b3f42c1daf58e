// Writes the synthetic product the benchmarks work on, the same bytes for the
// same seed and size:
//   old/       the product distribution unpacked (the previous pristine copy)
//   new/       the same with about 2% of the files changed (some keeping their
//              size), removed and added: the pristine copy after an update
//   product/   old/ with local edits at the top of text files that the update
//              changes at the bottom, so that each merges cleanly
//   dist.zip   old/ below one folder named like the product, as distributed
//   large.bin  one large file for the digest
//   updates/   ten update archives that together turn old/ into new/, each
//              carrying its share of the changed and added files, and with
//              --updates N (above ten) the later ones after them, each
//              changing again the text files of one of the ten, by a line
//              of its own at the bottom
//   catalog.yaml  the products section of the local update service's data
//              file: the product, its distribution and those updates
// At scale 1 the tree holds about 15,000 files and 600 MB; every count and
// size follows the scale.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

constexpr const char* pattern = "store-server-5.1.0";
constexpr time_t stamp = 1735689600;  // every entry of the zip, so its bytes never vary
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// splitmix64: small, fast, and the same sequence everywhere.
struct Random {
  uint64_t State;
  uint64_t Next() {
    uint64_t z = (State += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int64_t Between(int64_t low, int64_t high) { return low + static_cast<int64_t>(Next() % (high - low + 1)); }
};

enum class Kind { Text, Binary };

struct File {
  std::string Path;  // relative to the tree's root
  Kind Type = Kind::Text;
  int64_t Size = 0;
  uint64_t Seed = 0;
};

// A text file of configuration lines; `size` is reached exactly, the last
// line cut short where needed and ended by a newline.
std::string textContent(int64_t size, uint64_t seed) {
  Random random{seed};
  std::string text;
  text.reserve(size);
  for (int line = 0; static_cast<int64_t>(text.size()) < size; ++line) {
    char buffer[96];
    const int n = std::snprintf(buffer, sizeof buffer, "setting.%d.%04llu = value-%016llx\n", line,
                                static_cast<unsigned long long>(random.Next() % 10000),
                                static_cast<unsigned long long>(random.Next()));
    text.append(buffer, n);
  }
  text.resize(size);
  text.back() = '\n';
  return text;
}

void fill(std::vector<char>& buffer, Random& random) {
  for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    const uint64_t v = random.Next();
    std::memcpy(buffer.data() + i, &v, 8);
  }
}

// Binary content streamed in pieces, so a large file never sits in memory.
// `patch` (when not negative) overwrites 64 bytes at that offset, leaving
// the size as it is.
void writeBinary(const stdfs::path& path, int64_t size, uint64_t seed, int64_t patch = -1) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 * MiB);
  Random random{seed};
  for (int64_t done = 0; done < size;) {
    fill(buffer, random);
    const int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(buffer.size()));
    if (patch >= done && patch < done + n) {
      for (int64_t i = patch; i < std::min(patch + 64, done + n); ++i) buffer[i - done] ^= 0x5a;
    }
    out.write(buffer.data(), n);
    done += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeText(const stdfs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int64_t scaled(double count, double scale) { return std::max<int64_t>(1, std::llround(count * scale)); }

// The distribution's files, laid out like a Java server product.
std::vector<File> layout(double scale, Random& random) {
  std::vector<File> files;
  auto add = [&](std::string path, Kind type, int64_t size) {
    files.push_back({std::move(path), type, size, random.Next()});
  };
  const int64_t total = scaled(15000, scale);
  const int64_t wars = scaled(8, scale);
  const int64_t jars = scaled(0.15 * total, 1);
  // Unpacked web applications hold a share of the text files and jars.
  for (int64_t w = 0; w < wars; ++w) {
    const std::string app = "repository/deployment/server/webapps/app" + std::to_string(w);
    add(app + ".war", Kind::Binary, std::max<int64_t>(64 * KiB, std::llround(4 * MiB * scale)));
    for (int i = 0; i < 30; ++i) add(app + "/WEB-INF/conf/page" + std::to_string(i) + ".xml", Kind::Text, 0);
    for (int i = 0; i < 5; ++i) {
      add(app + "/WEB-INF/lib/module" + std::to_string(i) + ".jar", Kind::Binary, random.Between(8 * KiB, 212 * KiB));
    }
  }
  for (int64_t i = 0; static_cast<int64_t>(files.size()) < wars * 36 + jars; ++i) {
    add("lib/dependency-" + std::to_string(i) + ".jar", Kind::Binary, random.Between(8 * KiB, 212 * KiB));
  }
  for (int64_t i = 0; i < 4; ++i) {
    add("repository/database/store-" + std::to_string(i) + ".db", Kind::Binary,
        std::max<int64_t>(64 * KiB, std::llround(45 * MiB * scale)));
  }
  for (int64_t i = 0; static_cast<int64_t>(files.size()) < total; ++i) {
    // Forty files to a folder, folders two deep, as configuration trees are.
    add("repository/conf/module" + std::to_string(i / 400) + "/part" + std::to_string(i / 40 % 10) + "/config" +
            std::to_string(i) + ".properties",
        Kind::Text, 0);
  }
  for (auto& f : files) {
    if (f.Type == Kind::Text) f.Size = Random{f.Seed}.Between(1 * KiB, 20 * KiB);
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  return files;
}

// What the update does to the files, by index into the layout.
struct Changes {
  std::set<size_t> EditedText;     // changed at the bottom, and edited locally at the top
  std::set<size_t> ChangedText;    // changed at the bottom only
  std::set<size_t> SameSizeText;   // one character changed
  std::set<size_t> ChangedBinary;  // new bytes, a different size
  std::set<size_t> SameSizeBinary;
  std::set<size_t> Removed;
  std::vector<File> Added;
};

Changes choose(const std::vector<File>& files, double scale, Random& random) {
  std::vector<size_t> text, binary, large;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].Path.ends_with(".db")) {
      large.push_back(i);
    } else {
      (files[i].Type == Kind::Text ? text : binary).push_back(i);
    }
  }
  std::set<size_t> taken;
  auto pick = [&](const std::vector<size_t>& from, int64_t count, std::set<size_t>& into) {
    for (int64_t n = 0; n < count && taken.size() < files.size(); ++n) {
      size_t i = from[random.Next() % from.size()];
      if (!taken.insert(i).second) continue;  // a few fewer rather than a loop that may not end
      into.insert(i);
    }
  };
  Changes c;
  pick(text, scaled(180, scale), c.EditedText);
  pick(text, scaled(30, scale), c.ChangedText);
  pick(text, scaled(20, scale), c.SameSizeText);
  pick(binary, scaled(15, scale), c.ChangedBinary);
  pick(binary, scaled(15, scale), c.SameSizeBinary);
  // A large database file the update changes, keeping its size.
  c.SameSizeBinary.insert(large.front());
  taken.insert(large.front());
  pick(text, scaled(20, scale), c.Removed);
  pick(binary, scaled(10, scale), c.Removed);
  for (int64_t i = 0; i < scaled(30, scale); ++i) {
    const bool isText = i % 3 != 0;
    c.Added.push_back({"repository/conf/added/new" + std::to_string(i) + (isText ? ".properties" : ".jar"),
                       isText ? Kind::Text : Kind::Binary,
                       isText ? random.Between(1 * KiB, 20 * KiB) : random.Between(8 * KiB, 212 * KiB), random.Next()});
  }
  return c;
}

// The update's change at the bottom of a text file: its last line replaced
// by a longer one.
std::string updated(std::string text) {
  const size_t cut = text.rfind('\n', text.size() - 2);
  text.resize(cut == std::string::npos ? 0 : cut + 1);
  return text + "setting.updated = changed by the update\n";
}

void writeFile(const stdfs::path& root, const File& f, const std::string* text = nullptr, int64_t patch = -1) {
  const stdfs::path path = root / f.Path;
  stdfs::create_directories(path.parent_path());
  if (f.Type == Kind::Binary) {
    writeBinary(path, f.Size, f.Seed, patch);
  } else {
    writeText(path, text != nullptr ? *text : textContent(f.Size, f.Seed));
  }
}

void writeTrees(const stdfs::path& out, const std::vector<File>& files, const Changes& c) {
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    writeFile(out / "old", f);
    if (c.EditedText.contains(i)) {
      const std::string original = textContent(f.Size, f.Seed);
      const std::string edited = "# tuned by the administrator\n" + original;
      writeFile(out / "product", f, &edited);
      const std::string update = updated(original);
      writeFile(out / "new", f, &update);
      continue;
    }
    writeFile(out / "product", f);
    if (c.Removed.contains(i)) continue;
    if (c.ChangedText.contains(i)) {
      const std::string update = updated(textContent(f.Size, f.Seed));
      writeFile(out / "new", f, &update);
    } else if (c.SameSizeText.contains(i)) {
      std::string text = textContent(f.Size, f.Seed);
      size_t at = text.find("value-", text.size() / 2);
      if (at == std::string::npos) at = text.find("value-");
      text[at] = 'V';
      writeFile(out / "new", f, &text);
    } else if (c.ChangedBinary.contains(i)) {
      writeFile(out / "new", {f.Path, f.Type, f.Size + 4 * KiB, f.Seed + 1});
    } else if (c.SameSizeBinary.contains(i)) {
      writeFile(out / "new", f, nullptr, f.Size / 2);
    } else {
      writeFile(out / "new", f);
    }
  }
  for (const File& f : c.Added) writeFile(out / "new", f);
  // An installed product names itself; the backup writes its config.yaml here.
  stdfs::create_directories(out / "product" / "updates");
  writeText(out / "product" / "updates" / "product.txt", std::string(pattern) + "\n");
}

void check(bool ok, zip_t* archive, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + zip_strerror(archive));
}

// Adds the folders above `name` (up to its last "/") that are not in yet.
void addFolders(zip_t* archive, std::set<std::string>& folders, const std::string& name) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    const std::string folder = name.substr(0, slash + 1);
    if (!folders.insert(folder).second) continue;
    const zip_int64_t index = zip_dir_add(archive, folder.c_str(), ZIP_FL_ENC_UTF_8);
    check(index >= 0, archive, folder);
    check(zip_file_set_mtime(archive, index, stamp, 0) == 0, archive, folder);
    check(zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (040755U) << 16) == 0, archive, folder);
  }
}

// Adds the file at `source` as `name`, after the folders above it; binaries
// are stored, text deflated.
void addEntry(zip_t* archive, std::set<std::string>& folders, const std::string& name, const stdfs::path& source,
              bool text) {
  addFolders(archive, folders, name);
  zip_source_t* source_ = zip_source_file(archive, source.c_str(), 0, -1);
  check(source_ != nullptr, archive, name);
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source_, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(source_);
  check(index >= 0, archive, name);
  check(zip_set_file_compression(archive, index, text ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) == 0, archive, name);
  check(zip_file_set_mtime(archive, index, stamp, 0) == 0, archive, name);
  check(zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (0100644U) << 16) == 0, archive, name);
}

// Adds `text` as `name`, deflated, after the folders above it; the text
// must stay alive until the archive is closed.
void addText(zip_t* archive, std::set<std::string>& folders, const std::string& name, const std::string& text) {
  addFolders(archive, folders, name);
  zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
  check(source != nullptr, archive, name);
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(source);
  check(index >= 0, archive, name);
  check(zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 0) == 0, archive, name);
  check(zip_file_set_mtime(archive, index, stamp, 0) == 0, archive, name);
  check(zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (0100644U) << 16) == 0, archive, name);
}

void closeZip(zip_t* archive, const std::string& path) {
  if (zip_close(archive) != 0) {
    const std::string why = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
}

zip_t* createZip(const std::string& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path);
  return archive;
}

// old/ below one folder named like the product. Binaries are stored, as a
// distribution's already compressed jars are; text is deflated.
void writeZip(const stdfs::path& out, const std::vector<File>& files) {
  const std::string path = (out / "dist.zip").string();
  zip_t* archive = createZip(path);
  std::set<std::string> folders;
  for (const File& f : files) {
    addEntry(archive, folders, std::string(pattern) + "/" + f.Path, out / "old" / f.Path, f.Type == Kind::Text);
  }
  closeZip(archive, path);
}

// The update archives' entries are named "<archive name>/basalt.home/<path>".
constexpr const char* kernelVersion = "4.9.0";
// The updates that together turn old/ into new/.
constexpr int mainUpdates = 10;
// The first update's level (2025-01-01 in milliseconds), one week apart.
constexpr int64_t firstLevel = 1735689600000;
constexpr int64_t levelStep = 7LL * 24 * 3600 * 1000;

struct Update {
  std::string Number;
  std::vector<std::string> Modified, Added, Removed;
  std::string Archive() const { return std::string("KAVO-BASALT-UPDATE-") + kernelVersion + "-" + Number + ".zip"; }
};

// The update's changes dealt out over the first ten updates in turn, each
// file to one of them, so that installing those ten in order gives new/;
// each later one carries the text files of the one ten before it, with a
// line of its own at the bottom.
std::vector<Update> writeUpdates(const stdfs::path& out, const std::vector<File>& files, const Changes& c, int count) {
  std::vector<Update> updates(static_cast<size_t>(count));
  for (int u = 0; u < count; ++u) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", u + 1);
    updates[u].Number = number;
  }
  const int dealt = std::min(count, mainUpdates);
  std::set<size_t> changed;
  for (const auto* set : {&c.EditedText, &c.ChangedText, &c.SameSizeText, &c.ChangedBinary, &c.SameSizeBinary}) {
    changed.insert(set->begin(), set->end());
  }
  size_t turn = 0;
  for (size_t i : changed) updates[turn++ % dealt].Modified.push_back(files[i].Path);
  for (const File& f : c.Added) updates[turn++ % dealt].Added.push_back(f.Path);
  for (size_t i : c.Removed) updates[turn++ % dealt].Removed.push_back(files[i].Path);

  std::set<std::string> binary;
  for (const File& f : files) {
    if (f.Type == Kind::Binary) binary.insert(f.Path);
  }
  for (const File& f : c.Added) {
    if (f.Type == Kind::Binary) binary.insert(f.Path);
  }
  for (int u = mainUpdates; u < count; ++u) {
    for (const std::string& relative : updates[u - mainUpdates].Modified) {
      if (!binary.contains(relative)) updates[u].Modified.push_back(relative);
    }
  }
  stdfs::create_directories(out / "updates");
  for (size_t u = 0; u < updates.size(); ++u) {
    const Update& update = updates[u];
    const std::string path = (out / "updates" / update.Archive()).string();
    zip_t* archive = createZip(path);
    std::set<std::string> folders;
    const std::string root = update.Archive().substr(0, update.Archive().size() - 4) + "/basalt.home/";
    // At the smallest sizes an update may carry no file, and an archive
    // without entries is not written at all.
    addFolders(archive, folders, root);
    std::vector<std::string> carried = update.Modified;
    carried.insert(carried.end(), update.Added.begin(), update.Added.end());
    std::sort(carried.begin(), carried.end());
    // The later updates' texts, alive until the archive is written.
    std::vector<std::string> texts;
    texts.reserve(carried.size());
    for (const std::string& relative : carried) {
      if (static_cast<int>(u) < mainUpdates) {
        addEntry(archive, folders, root + relative, out / "new" / relative, !binary.contains(relative));
        continue;
      }
      std::ifstream in(out / "new" / relative, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      texts.push_back(text + "setting.update-" + update.Number + " = changed by update " + update.Number + "\n");
      addText(archive, folders, root + relative, texts.back());
    }
    closeZip(archive, path);
  }
  return updates;
}

// A double-quoted YAML scalar; the names here are plain, but a path may not be.
std::string quoted(const std::string& text) {
  std::string q = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') q += '\\';
    q += ch;
  }
  return q + "\"";
}

void writeCatalog(const stdfs::path& out, const std::vector<Update>& updates) {
  const stdfs::path root = stdfs::absolute(out);
  const std::string name(pattern, std::strrchr(pattern, '-'));
  std::string y = "products:\n";
  y += "  - name: " + quoted(name) + "\n";
  y += "    version: " + quoted(std::strrchr(pattern, '-') + 1) + "\n";
  y += "    kernel-version: " + quoted(kernelVersion) + "\n";
  y += "    supported: true\n";
  y += "    distribution: " + quoted((root / "dist.zip").string()) + "\n";
  y += "    updates:\n";
  auto list = [&](const char* key, const std::vector<std::string>& names) {
    y += std::string("        ") + key + ":";
    if (names.empty()) y += " []";
    y += "\n";
    for (const auto& n : names) y += "          - " + quoted(n) + "\n";
  };
  for (size_t i = 0; i < updates.size(); ++i) {
    const Update& u = updates[i];
    y += "      - level: " + std::to_string(firstLevel + static_cast<int64_t>(i) * levelStep) + "\n";
    y += "        number: " + quoted(u.Number) + "\n";
    y += "        channel: \"stable\"\n";
    y += "        platform-name: \"basalt\"\n";
    y += "        platform-version: " + quoted(kernelVersion) + "\n";
    y += "        archive: " + quoted((root / "updates" / u.Archive()).string()) + "\n";
    list("modified-files", u.Modified);
    list("added-files", u.Added);
    list("removed-files", u.Removed);
  }
  writeText(out / "catalog.yaml", y);
}

int usage() {
  std::cerr << "usage: bench-generate OUT [--scale S] [--seed N] [--updates N]\n"
               "Writes the synthetic product into the folder OUT, which must not exist, with N updates\n"
               "(10 by default).\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const stdfs::path out = argv[1];
  double scale = 1;
  uint64_t seed = 1;
  int updates = mainUpdates;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string flag = argv[i];
    try {
      if (flag == "--scale") {
        scale = std::stod(argv[i + 1]);
      } else if (flag == "--seed") {
        seed = std::stoull(argv[i + 1]);
      } else if (flag == "--updates") {
        updates = std::stoi(argv[i + 1]);
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (!(scale > 0) || scale > 100) {
    std::cerr << "bench-generate: the scale must be above 0 and at most 100\n";
    return 2;
  }
  if (updates < 1 || updates > 9999) {
    std::cerr << "bench-generate: the updates must number 1 to 9999\n";
    return 2;
  }
  try {
    if (!stdfs::create_directory(out)) throw std::runtime_error(out.string() + " exists already");
    Random random{seed};
    const std::vector<File> files = layout(scale, random);
    const Changes changes = choose(files, scale, random);
    writeTrees(out, files, changes);
    writeZip(out, files);
    writeCatalog(out, writeUpdates(out, files, changes, updates));
    writeBinary(out / "large.bin", std::max<int64_t>(1 * MiB, std::llround(500 * MiB * scale)), random.Next());
    int64_t bytes = 0;
    for (const File& f : files) bytes += f.Size;
    std::cout << files.size() << " files, " << bytes << " bytes\n";
  } catch (const std::exception& e) {
    std::cerr << "bench-generate: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
