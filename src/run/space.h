// The space an update run needs, known before it writes anything: the
// backup, the two pristine copies, the update archives still to download
// and their unpacked contents in the tool's home, and what the merge stages
// in the product. Each file system the run writes to is counted once.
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
  int64_t Distribution = 0;     // what the distribution unpacks to, once per pristine copy
  int64_t Downloads = 0;        // the archives not yet stored
  int64_t UnpackedUpdates = 0;  // what every listed archive unpacks to
  int64_t UnpackedNew = 0;      // the same for the new updates alone
  int64_t WorkFolder = 0;       // the work folder as an earlier run left it, which the run empties first
  int64_t HomeFree = 0;
  int64_t ProductFree = 0;
};

// The figures: the home's file system first, then the product's when it is
// another one; on one file system the two needs add up under the home. The
// work folder the run empties counts as free, as far as the run fills it
// again after the backup, which is taken before it is emptied.
std::vector<SpaceFigure> SpaceFigures(const config::RunPaths& paths, const SpaceSizes& sizes, bool sameFileSystem);

// Measures what a run of the listed updates will write (backup: whether it
// takes one) and what is free. An archive not yet stored counts with the
// size a request for its headers announces, also for its unpacked
// contents, which are known only once it is stored; one whose size cannot
// be learnt that way counts as empty, and its download meets the failure.
// A distribution not yet stored counts as empty too: its download and the
// copy's own check stand for it.
std::vector<SpaceFigure> NeededSpace(const config::RunPaths& paths, const RunUpdates& listed, bool backup);

// Ends the process with one keyword line, status 1, for the first file
// system where the run does not fit.
void RequireSpace(const std::vector<SpaceFigure>& figures);

// Bytes in MB with one decimal: what is needed rounded up, what is free
// rounded down, so that a shortage never reads as equal figures.
std::string NeededMB(int64_t bytes);
std::string FreeMB(int64_t bytes);

}  // namespace run
