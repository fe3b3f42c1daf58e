// The space an update run needs: the backup, the pristine copies (one
// unpacked, the other a clone of it) and the unpacked update archives in the
// tool's home, and what the merge stages in the product. Each file system the run writes to is counted once. It is
// checked twice: before the backup with what is known then, and once the
// archives are stored, with what they really unpack to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/installation.h"

namespace run {

struct RunUpdates;

// What a run needs on one file system and what is free there for it.
struct SpaceFigure {
  std::string Folder;  // the folder the run writes to there: the tool's home, or the product
  int64_t Needed = 0;
  int64_t Available = 0;
  bool Fits() const { return Needed <= Available; }
};

// The sizes the figures are made of, in bytes.
struct SpaceSizes {
  int64_t Backup = 0;           // the product, when the run backs it up
  int64_t DistributionZip = 0;  // the installation's copy of the stored distribution
  int64_t Distribution = 0;     // what the distribution unpacks to, once; the other copy is a clone
  int64_t UnpackedUpdates = 0;  // what every listed archive unpacks to
  int64_t UnpackedNew = 0;      // the same for the new updates alone
  int64_t WorkFolder = 0;       // what emptying the work folder an earlier run left frees
  // The run takes the kept copy as its previous copy: it unpacks no
  // distribution and no earlier update, and the new copy is a clone that
  // takes only what the new updates bring (UnpackedUpdates is then theirs).
  bool Kept = false;
  int64_t HomeFree = 0;
  int64_t ProductFree = 0;
};

// The figures: the home's file system first, then the product's when it is
// another one; on one file system the two needs add up under the home. The
// work folder the run empties counts as free, as far as the run fills it
// again after the backup, which is taken before it is emptied.
std::vector<SpaceFigure> SpaceFigures(const config::RunPaths& paths, const SpaceSizes& sizes, bool sameFileSystem);

// Measures what a run of the listed updates will write (backup: whether it
// is still to be taken) and what is free. What an archive unpacks to comes
// from its central directory; an archive not yet stored counts as nothing,
// since nothing short of its download tells its size: the check after the
// downloads counts it. A distribution not yet stored counts as nothing too:
// its download and the copy's own check stand for it. What the archives
// take in the store is the store's 1 GiB gate's.
// `kept`: whether the run takes the kept copy (before it has looked at the
// tree, whether the record names the distribution and the updates up to the
// product's level, KeptCopyNamed); the earlier updates are not counted then.
std::vector<SpaceFigure> NeededSpace(const config::RunPaths& paths, const RunUpdates& listed, bool backup, bool kept);

// Ends the process with one keyword line, status 1, for the first file
// system where the run does not fit.
void RequireSpace(const std::vector<SpaceFigure>& figures);

// Bytes in MB with one decimal: what is needed rounded up, what is free
// rounded down, so that a shortage never reads as equal figures.
std::string NeededMB(int64_t bytes);
std::string FreeMB(int64_t bytes);

}  // namespace run
