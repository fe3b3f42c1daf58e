// Recorded resolutions: how the administrator resolved each conflict region
// of a file, kept in the tool's home so that a later merge that meets the
// very same region (the same file, the same text on both sides) can put the
// same resolution in its place. A region is known by a SHA-256 over its path
// and its two sides (line ends made "\n", no labels, no base); only an exact
// match is replayed, and every replay is said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/error.h"

namespace product {

// One conflicting region of a marked-up merge.
struct MarkedRegion {
  std::string Ours;    // the administrator's lines
  std::string Base;    // the previous pristine version's
  std::string Theirs;  // the update's
};

// A marked-up merge cut into what both sides share and the regions between:
// Contexts holds one more piece than Regions (the text before the first
// region, between each two, and after the last).
struct MarkedText {
  std::vector<std::string> Contexts;
  std::vector<MarkedRegion> Regions;
};

// The pieces of a merge marked in diff3 style with the merge's own labels;
// none when its markers do not pair up.
std::optional<MarkedText> ParseMarked(std::string_view marked);

// Line ends made "\n".
std::string NormalisedLineEnds(std::string_view text);

// The key of a region of the file at `path` (its path in the product, so
// that each installation has records of its own), and
// the key of all regions of a file together, for a resolution that could
// not be cut region by region.
std::string RegionKey(const std::string& path, const MarkedRegion& region);
std::string WholeFileKey(const std::string& path, const MarkedText& marked);
std::string KeepMineKey(const std::string& path, const MarkedRegion& region);

// One recorded resolution, as <store>/<key>.yaml holds it.
struct RecordedResolution {
  std::string Key;
  std::string Path;
  std::string Ours;
  std::string Theirs;
  std::string Resolution;
  bool Whole = false;  // the whole file, for all its regions at once
  // A rule of --continue --keep-mine: the administrator's side of the
  // region wins while it stays as it is (the key is over the path and that
  // side alone; Resolution is that side).
  bool KeepMine = false;
  int64_t From = -1;  // the levels of the update that met the conflict
  int64_t To = -1;
  int64_t Recorded = 0;  // milliseconds since the epoch
  int64_t Used = 0;      // recorded or last replayed
};

// The most of a region's side or resolution, and of a whole file, that is
// recorded: configuration files are kilobytes, and a record holds the
// administrator's own text.
inline constexpr size_t MaxRecordedBytes = size_t{256} << 10;
// The most records the store keeps; the least recently used go first.
inline constexpr size_t MaxRecords = 2000;
// A record unused for a year goes.
inline constexpr int64_t RecordLifetimeMs = int64_t{365} * 24 * 3600 * 1000;

// The resolutions of one resolved file: each region's text cut from
// `resolved` by the unchanged context around it, or, when it cannot be cut,
// one record of the whole file. Nothing for a file without regions or one
// too large to record.
std::vector<RecordedResolution> ResolutionsOf(const std::string& path, const MarkedText& marked,
                                              std::string_view resolved);

// The rules that keep the administrator's side of each region of the file;
// nothing for a region too large to record.
std::vector<RecordedResolution> KeepRulesOf(const std::string& path, const MarkedText& marked);

// Writes the records into the store (made 0700 when missing), each
// replacing one of the same key; then the store is pruned to its bound.
console::MaybeError StoreResolutions(const std::string& store, const std::vector<RecordedResolution>& records);

// What a merge makes of a marked-up merge with the store's records.
struct Replay {
  size_t Regions = 0;
  size_t Replayed = 0;
  // Regions a keep-mine rule resolved with the administrator's side, and the
  // update's lines of them that were dropped.
  size_t Kept = 0;
  std::string Dropped;
  // The marked-up merge with each known region resolved as before (the
  // whole file when a whole-file record matched); the others stay marked.
  std::string Text;
  std::vector<std::string> UsedKeys;
};

// Reads the store for the regions of the file; records that are unreadable,
// expired or of another path are passed over.
Replay ReplayResolutions(const std::string& store, const std::string& path, const MarkedText& marked, int64_t now);

// Marks the records as used now, so that they do not expire.
void TouchResolutions(const std::string& store, const std::vector<std::string>& keys, int64_t now);

// The files of the product (paths below `productRoot`) with keep-mine
// rules, and how many regions each has.
std::vector<std::pair<std::string, size_t>> KeptFiles(const std::string& store, const std::string& productRoot);

// Removes every record of the file; how many went.
size_t ForgetResolutions(const std::string& store, const std::string& path);

// Removes the records unused for longer than their lifetime.
void ExpireResolutions(const std::string& store, int64_t now);

}  // namespace product
