// conflicts.yaml: the files a merge could not finish, each with the paths of
// its companions, kept until `update --continue` puts the resolved files in
// place.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "console/error.h"

namespace product {

// One conflicting file P of the working product.
struct patchFile {
  std::string OldFile;      // P.old: the previous pristine version
  std::string UpdatedFile;  // P.updated: the new pristine version
  std::string DiffFile;     // P.diff: the update's changes that were not applied
  std::string FinalFile;    // P.final: the resolved file, written by the administrator

  bool operator==(const patchFile&) const = default;
};

struct FailedFiles {
  // Keyed by the file's path relative to the product, starting with "/".
  std::map<std::string, patchFile> PatchFileMap;
};

inline constexpr std::string_view finalSuffix = ".final";
// Beside a text conflict P that was merged line by line: P.merged, the merge
// with each conflicting region marked. Not in conflicts.yaml: its path is
// the target's.
inline constexpr std::string_view mergedSuffix = ".merged";
// Beside a file whose conflicts kept the administrator's lines: the
// update's lines that were dropped.
inline constexpr std::string_view theirsSuffix = ".theirs";

// The working-product file that a resolved file replaces: its path without
// ".final" (the path itself when it has no such ending).
std::string ResolvedTarget(const std::string& finalFile);

// Reads the entries of a conflicts file. A missing file, or one that is not
// YAML of this shape, ends the process; an unreadable one is reported and
// read as holding no entries.
std::map<std::string, patchFile> LoadConfigFile(const std::string& path);

// The entries of a conflicts file's text; the reader's message comes back for
// one that is not YAML of that shape, and out is then left as it was.
console::MaybeError ParseConflicts(const std::string& content, std::map<std::string, patchFile>& out);

// Every file an entry names must lie inside the product (links along the
// way resolved): --continue deletes and writes them. A file whose entries
// name anything else is refused as malformed, as LoadConfigFile refuses one,
// before anything is changed.
void RequireInsideProduct(const std::map<std::string, patchFile>& entries, const std::string& productRoot,
                          const std::string& path);

// The record as conflicts.yaml holds it.
std::string ConflictsToYaml(const FailedFiles& record);

// Writes (or replaces) the conflicts file, 0644; a failure ends the process.
void CreateAndWriteToConflictFile(const std::string& path, const FailedFiles& record);

}  // namespace product
