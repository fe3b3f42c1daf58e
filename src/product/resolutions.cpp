/*
 * Conflict resolutions made by hand are remembered here and applied again when the same conflict
 * returns. ParseMarked splits a merged text into contexts and regions; ResolutionsOf and
 * KeepRulesOf turn these into records, and StoreResolutions writes each to its own YAML file,
 * named by a SHA-256 key. ReplayResolutions computes the same keys from a new merge and fills in
 * what it finds. It only reads the store, so the caller passes the keys it used to
 * TouchResolutions, which keeps those records from expiring.
 */
#include "product/resolutions.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>

#include "config/yaml_text.h"
#include "fs/atomic_file.h"
#include "fs/digest.h"
#include "fs/files.h"
#include "fs/path.h"
#include "product/text_merge.h"

namespace product {

namespace {

constexpr std::string_view recordSuffix = ".yaml";
// A record holds at most its two sides and the resolution, each bounded.
constexpr int64_t maxRecordFileBytes = int64_t{4} * MaxRecordedBytes;

// The marker lines of the merge's labels (text_merge.h).
constexpr std::string_view oursMarker = "<<<<<<< yours";
constexpr std::string_view baseMarker = "||||||| previous";
constexpr std::string_view splitMarker = "=======";
constexpr std::string_view theirsMarker = ">>>>>>> update";
// Eight characters, the seven of the marker and a blank, precede each label. A label changed in
// text_merge.h alone stops the build here, where otherwise ParseMarked would no longer recognise
// the merge's regions.
static_assert(oursMarker.substr(8) == std::string_view(yoursLabel) &&
              baseMarker.substr(8) == std::string_view(previousLabel) &&
              theirsMarker.substr(8) == std::string_view(updateLabel));

// The lines of a text, each with its line break (the last one may lack it).
std::vector<std::string_view> linesOf(std::string_view text) {
  // "a\nb" gives "a\n" and "b", and an empty text gives no lines. The views point into `text`,
  // which must outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, next - start));
    start = next;
  }
  return lines;
}

// The whole line must equal the marker, label included, so a similar line with another label stays
// content. Markers in files with CRLF line ends match too.
bool isMarker(std::string_view line, std::string_view marker) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line == marker;
}

std::string sha256(std::string_view text) {
  fs::Digest digest(fs::DigestAlgorithm::SHA256);
  digest.Update(text);
  return digest.Hex();
}

// A key names a file of the store: 64 lower-case hexadecimal digits and
// nothing else, so that no record can name a path outside it.
bool isKey(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string recordPath(const std::string& store, const std::string& key) {
  return fs::Join(store, key + std::string(recordSuffix));
}

std::optional<RecordedResolution> readRecord(const std::string& store, const std::string& key) {
  const std::string path = recordPath(store, key);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the store is no record. The size is
  // checked before the content is read into memory. A file that is absent, too large or malformed
  // gives the same answer: nothing is recorded.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxRecordFileBytes) return std::nullopt;
  std::string content;
  if (fs::ReadContent(path, content)) return std::nullopt;
  try {
    const YAML::Node root = YAML::Load(content);
    if (!root.IsMap()) return std::nullopt;
    RecordedResolution record;
    record.Key = config::ReadText(root["key"]);
    record.Path = config::ReadText(root["path"]);
    record.Ours = config::ReadText(root["ours"]);
    record.Theirs = config::ReadText(root["theirs"]);
    record.Resolution = config::ReadText(root["resolution"]);
    record.Whole = config::ReadSwitch(root["whole"]);
    record.KeepMine = config::ReadSwitch(root["keep-mine"]);
    record.From = config::ReadInteger(root["from"]);
    record.To = config::ReadInteger(root["to"]);
    record.Recorded = config::ReadInteger(root["recorded"]);
    record.Used = config::ReadInteger(root["used"]);
    // The key inside must agree with the file's name, so a record copied or renamed to another key
    // is ignored.
    if (record.Key != key) return std::nullopt;
    return record;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

console::MaybeError writeRecord(const std::string& store, const RecordedResolution& record) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  config::EmitTextField(out, "key", record.Key);
  config::EmitTextField(out, "path", record.Path);
  config::EmitTextField(out, "ours", record.Ours);
  config::EmitTextField(out, "theirs", record.Theirs);
  config::EmitTextField(out, "resolution", record.Resolution);
  out << YAML::Key << "whole" << YAML::Value << record.Whole;
  out << YAML::Key << "keep-mine" << YAML::Value << record.KeepMine;
  out << YAML::Key << "from" << YAML::Value << record.From;
  out << YAML::Key << "to" << YAML::Value << record.To;
  out << YAML::Key << "recorded" << YAML::Value << record.Recorded;
  out << YAML::Key << "used" << YAML::Value << record.Used;
  out << YAML::EndMap;
  // An emitter error is returned before the write, so an existing record of that key is not
  // replaced by a broken one.
  if (!out.good()) return console::Error{out.GetLastError()};
  return fs::WriteFileAtomically(recordPath(store, record.Key), std::string(out.c_str()) + "\n", 0600);
}

// Every readable record of the store, by key.
std::map<std::string, RecordedResolution> allRecords(const std::string& store) {
  // Files with other names and records that cannot be read are left out, so neither pruning nor
  // expiry touches them. A missing store gives an empty map.
  std::map<std::string, RecordedResolution> records;
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return records;
  for (const std::string& name : fs::ListDir(store).Names) {
    if (!name.ends_with(recordSuffix)) continue;
    const std::string key = name.substr(0, name.size() - recordSuffix.size());
    if (!isKey(key)) continue;
    if (auto record = readRecord(store, key)) records[key] = std::move(*record);
  }
  return records;
}

void removeRecord(const std::string& store, const std::string& key) { (void)::unlink(recordPath(store, key).c_str()); }

// The lifetime runs from the last use, not from the recording. A record whose lifetime ends
// exactly at `now` is still valid.
bool expired(const RecordedResolution& record, int64_t now) { return record.Used + RecordLifetimeMs < now; }

}  // namespace

// Only a carriage return directly before a line feed is dropped: "a\r\nb\rc" becomes "a\nb\rc".
std::string NormalisedLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// A state machine over the lines, in which a marker counts only where it can occur: "=======" in a
// context is ordinary text. The base section is optional, as a region may go straight from its own
// side to the update's.
std::optional<MarkedText> ParseMarked(std::string_view marked) {
  enum class In { Context, Ours, Base, Theirs };
  MarkedText parsed;
  parsed.Contexts.emplace_back();
  In in = In::Context;
  MarkedRegion region;
  for (std::string_view line : linesOf(marked)) {
    switch (in) {
      case In::Context:
        if (isMarker(line, oursMarker)) {
          in = In::Ours;
        } else {
          parsed.Contexts.back().append(line);
        }
        break;
      case In::Ours:
        if (isMarker(line, baseMarker)) {
          in = In::Base;
        } else if (isMarker(line, splitMarker)) {
          in = In::Theirs;
        } else {
          region.Ours.append(line);
        }
        break;
      case In::Base:
        if (isMarker(line, splitMarker)) {
          in = In::Theirs;
        } else {
          region.Base.append(line);
        }
        break;
      case In::Theirs:
        if (isMarker(line, theirsMarker)) {
          parsed.Regions.push_back(std::move(region));
          region = MarkedRegion{};
          // Every closed region opens a new context, even if it stays empty. There is therefore
          // always one context more than regions, and ResolutionsOf and ReplayResolutions rely on
          // it when they pair region i with contexts i and i + 1.
          parsed.Contexts.emplace_back();
          in = In::Context;
        } else {
          region.Theirs.append(line);
        }
        break;
    }
  }
  // The text ended inside a region, so its regions cannot be told apart reliably and none are
  // returned.
  if (in != In::Context) return std::nullopt;
  return parsed;
}

// The zero bytes keep the parts apart: without them the sides "ab" and "c" would hash like "a" and
// "bc". The base is not part of the key, and normalised line ends let a CRLF and an LF copy of a
// conflict share one record.
std::string RegionKey(const std::string& path, const MarkedRegion& region) {
  std::string text = path;
  text += '\0';
  text += NormalisedLineEnds(region.Ours);
  text += '\0';
  text += NormalisedLineEnds(region.Theirs);
  return sha256(text);
}

// The leading word keeps these keys apart from those of single regions. All regions enter in
// order, so a change in any side gives another key.
std::string WholeFileKey(const std::string& path, const MarkedText& marked) {
  std::string text = "whole";
  text += '\0';
  text += path;
  for (const MarkedRegion& region : marked.Regions) {
    text += '\0';
    text += NormalisedLineEnds(region.Ours);
    text += '\0';
    text += NormalisedLineEnds(region.Theirs);
  }
  return sha256(text);
}

// The update's side is left out on purpose of the hash: the rule applies to whatever a later
// update brings, as long as the administrator's own lines are the same.
std::string KeepMineKey(const std::string& path, const MarkedRegion& region) {
  std::string text = "keep-mine";
  text += '\0';
  text += path;
  text += '\0';
  text += NormalisedLineEnds(region.Ours);
  return sha256(text);
}

std::vector<RecordedResolution> KeepRulesOf(const std::string& path, const MarkedText& marked) {
  std::vector<RecordedResolution> rules;
  for (const MarkedRegion& region : marked.Regions) {
    // Only the oversized region is skipped; the others still get their rules.
    if (region.Ours.size() + region.Theirs.size() > MaxRecordedBytes) continue;
    // From, To, Recorded and Used are not set here or in ResolutionsOf. Used matters most, since
    // expiry and pruning go by it.
    rules.push_back(RecordedResolution{.Key = KeepMineKey(path, region),
                                       .Path = path,
                                       .Ours = NormalisedLineEnds(region.Ours),
                                       .Theirs = NormalisedLineEnds(region.Theirs),
                                       .Resolution = NormalisedLineEnds(region.Ours),
                                       .KeepMine = true});
  }
  return rules;
}

std::vector<RecordedResolution> ResolutionsOf(const std::string& path, const MarkedText& marked,
                                              std::string_view resolved) {
  std::vector<RecordedResolution> records;
  if (marked.Regions.empty()) return records;
  const std::string text = NormalisedLineEnds(resolved);
  std::vector<std::string> contexts;
  for (const std::string& context : marked.Contexts) contexts.push_back(NormalisedLineEnds(context));
  // The bound covers the resolved text and both sides of all regions together, which is what a
  // whole-file record would hold. Above it nothing is recorded.
  size_t bytes = text.size();
  for (const MarkedRegion& region : marked.Regions) bytes += region.Ours.size() + region.Theirs.size();
  if (bytes > MaxRecordedBytes) return records;

  // Each region lies between the contexts around it: the first must start
  // the file, the last end it, and each in between must be found, whole
  // lines, after the one before. A context between two regions that is
  // empty cannot tell where one ends and the next begins.
  std::vector<std::string> cut;
  // With contexts "a\n", "m\n", "z\n" and the text "a\nX\nm\nY\nz\n", the search starts at 2,
  // finds "m\n" at 4 and cuts "X\n"; from 6 the last context leaves "Y\n".
  bool cuttable = text.starts_with(contexts.front());
  size_t at = contexts.front().size();
  for (size_t i = 1; cuttable && i < contexts.size(); ++i) {
    const std::string& context = contexts[i];
    if (i + 1 == contexts.size()) {
      // The size test stops the last context from overlapping the one before. With contexts "a\n"
      // and "a\n" and the text "a\n", `at` is 2 and 2 + 2 exceeds the size 2, so the text is not
      // cut although it ends with the context.
      cuttable = text.size() >= at + context.size() && text.ends_with(context);
      if (cuttable) cut.push_back(text.substr(at, text.size() - context.size() - at));
      break;
    }
    // A match inside a line is passed over: in "xm\nm\n" a search for "m\n" from 0 rejects the
    // match at 1, which follows an "x", and takes the one at 3.
    size_t found = context.empty() ? std::string::npos : text.find(context, at);
    while (found != std::string::npos && found > 0 && text[found - 1] != '\n') found = text.find(context, found + 1);
    cuttable = found != std::string::npos;
    if (!cuttable) break;
    cut.push_back(text.substr(at, found - at));
    at = found + context.size();
  }
  if (cuttable && cut.size() == marked.Regions.size()) {
    for (size_t i = 0; i < cut.size(); ++i) {
      const MarkedRegion& region = marked.Regions[i];
      // An empty cut is a valid resolution: the region's lines were all removed.
      records.push_back(RecordedResolution{.Key = RegionKey(path, region),
                                           .Path = path,
                                           .Ours = NormalisedLineEnds(region.Ours),
                                           .Theirs = NormalisedLineEnds(region.Theirs),
                                           .Resolution = cut[i]});
    }
    return records;
  }
  // The text could not be cut, for instance because lines outside the regions were edited too. One
  // record then holds the entire resolved text, with the sides of all regions joined.
  std::string ours;
  std::string theirs;
  for (const MarkedRegion& region : marked.Regions) {
    ours += NormalisedLineEnds(region.Ours);
    theirs += NormalisedLineEnds(region.Theirs);
  }
  records.push_back(RecordedResolution{.Key = WholeFileKey(path, marked),
                                       .Path = path,
                                       .Ours = ours,
                                       .Theirs = theirs,
                                       .Resolution = text,
                                       .Whole = true});
  return records;
}

console::MaybeError StoreResolutions(const std::string& store, const std::vector<RecordedResolution>& records) {
  // Returning early also avoids creating a store folder with nothing in it.
  if (records.empty()) return std::nullopt;
  if (::mkdir(store.c_str(), 0700) != 0 && errno != EEXIST) return console::SystemError("mkdir", store, errno);
  for (const RecordedResolution& record : records) {
    // Records written before a failure stay in the store.
    if (auto err = writeRecord(store, record)) return err;
  }
  std::map<std::string, RecordedResolution> all = allRecords(store);
  if (all.size() <= MaxRecords) return std::nullopt;
  std::vector<const RecordedResolution*> byUse;
  byUse.reserve(all.size());
  // The pointers refer to entries of `all`, which must stay unchanged until the removal below is
  // done.
  for (const auto& [key, record] : all) byUse.push_back(&record);
  std::sort(byUse.begin(), byUse.end(), [](auto* a, auto* b) { return a->Used < b->Used; });
  // The least recently used go first, until MaxRecords are left: with a limit of 3 and 5 records,
  // i takes the values 0 and 1.
  for (size_t i = 0; i + MaxRecords < byUse.size(); ++i) removeRecord(store, byUse[i]->Key);
  return std::nullopt;
}

Replay ReplayResolutions(const std::string& store, const std::string& path, const MarkedText& marked, int64_t now) {
  Replay replay;
  replay.Regions = marked.Regions.size();
  const auto known = [&](const std::string& key) -> std::optional<RecordedResolution> {
    std::optional<RecordedResolution> record = readRecord(store, key);
    // A record found by its key must also name this path and be within its lifetime, even if
    // ExpireResolutions has not run yet.
    if (!record || record->Path != path || expired(*record, now)) return std::nullopt;
    return record;
  };
  // Without regions there is nothing to replay, and Text is left unset.
  if (replay.Regions == 0) return replay;
  const std::string whole = WholeFileKey(path, marked);
  // A whole-file record is tried first and settles all regions at once, so no region or keep rule
  // is looked up after it.
  if (const auto record = known(whole); record && record->Whole) {
    replay.Replayed = replay.Regions;
    replay.Text = record->Resolution;
    replay.UsedKeys.push_back(whole);
    return replay;
  }
  std::string text = marked.Contexts.front();
  for (size_t i = 0; i < marked.Regions.size(); ++i) {
    const MarkedRegion& region = marked.Regions[i];
    const std::string key = RegionKey(path, region);
    const std::string keep = KeepMineKey(path, region);
    // A resolution of exactly this conflict takes precedence over a keep rule, which knows only
    // one side of it.
    if (const auto record = known(key); record && !record->Whole && !record->KeepMine) {
      text += record->Resolution;
      ++replay.Replayed;
      replay.UsedKeys.push_back(key);
    } else if (const auto rule = known(keep); rule && rule->KeepMine && rule->Ours == NormalisedLineEnds(region.Ours)) {
      // The administrator's lines, as they are; the update's go aside.
      text += region.Ours;
      replay.Dropped += region.Theirs;
      ++replay.Kept;
      replay.UsedKeys.push_back(keep);
    } else {
      // An unsettled region is written back with its markers, so that ParseMarked can read the
      // result again. Each parsed side is empty or ends with a line break, so the marker after it
      // starts its own line. The base marker is written even if the region came without one.
      for (const std::string_view piece :
           {oursMarker, std::string_view("\n"), std::string_view(region.Ours), baseMarker, std::string_view("\n"),
            std::string_view(region.Base), splitMarker, std::string_view("\n"), std::string_view(region.Theirs),
            theirsMarker, std::string_view("\n")}) {
        text.append(piece);
      }
    }
    text += marked.Contexts[i + 1];
  }
  replay.Text = std::move(text);
  return replay;
}

void TouchResolutions(const std::string& store, const std::vector<std::string>& keys, int64_t now) {
  for (const std::string& key : keys) {
    std::optional<RecordedResolution> record = readRecord(store, key);
    // A record removed since the replay is skipped. A failed write is ignored as well: the record
    // merely keeps its older time of use.
    if (!record) continue;
    record->Used = now;
    (void)writeRecord(store, *record);
  }
}

std::vector<std::pair<std::string, size_t>> KeptFiles(const std::string& store, const std::string& productRoot) {
  std::map<std::string, size_t> counts;
  for (const auto& [key, record] : allRecords(store)) {
    // The added slash keeps a root "/opt/app" from matching files under "/opt/app2". The result is
    // ordered by path, with the number of keep rules for each.
    if (record.KeepMine && record.Path.starts_with(productRoot + "/")) ++counts[record.Path];
  }
  return {counts.begin(), counts.end()};
}

size_t ForgetResolutions(const std::string& store, const std::string& path) {
  size_t forgotten = 0;
  // A key is a hash and does not reveal its path, so every record has to be read to find those of
  // one file. Region, whole-file and keep records all go.
  for (const auto& [key, record] : allRecords(store)) {
    if (record.Path != path) continue;
    removeRecord(store, key);
    ++forgotten;
  }
  return forgotten;
}

void ExpireResolutions(const std::string& store, int64_t now) {
  // The loop runs over a copy read beforehand, so removing files does not disturb it.
  for (const auto& [key, record] : allRecords(store)) {
    if (expired(record, now)) removeRecord(store, key);
  }
}

}  // namespace product
