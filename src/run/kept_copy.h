// The pristine copy a run leaves at the level it reached, kept in the
// installation's folder of the tool's home beside the work folder (which
// every run empties), with a record of what it is: the distribution it was
// unpacked from, the updates installed into it in order, and a manifest of
// its tree with each file's SHA-256 and identity. A later run whose product
// stands at that level, by exactly those updates, takes it as its previous
// copy instead of unpacking the distribution and installing every earlier
// update again; any doubt about it means the rebuild.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/installation.h"
#include "fs/copy.h"
#include "product/manifest.h"
#include "run/listed.h"

namespace run {

// One update installed into a kept copy: its number and its archive's MD5.
struct KeptUpdate {
  std::string Number;
  std::string MD5;

  bool operator==(const KeptUpdate&) const = default;
};

struct KeptRecord {
  std::string DistributionMD5;
  std::vector<KeptUpdate> Updates;
  // Whether the tree was complete in its place when the record was
  // written; one that was not is checked by its digests before any use.
  bool Finished = false;
  // The boot the tree was kept in: after a reboot the identities say
  // nothing of what a crash left unwritten, so the digests are read.
  std::string BootId;
  product::Manifest Tree;
};

std::string KeptRecordText(const KeptRecord& record);
// The record in the text, or why it is none.
console::MaybeError ParseKeptRecord(std::string_view text, KeptRecord& record);

// The updates of a listing, in order, as a record names them.
std::vector<KeptUpdate> KeptUpdatesOf(const ListedUpdates& listed);

// This boot's id, empty where the system names none.
std::string CurrentBootId();

// A kept copy found to serve: its record, and its tree as listed when it was
// checked against it.
struct KeptCopy {
  KeptRecord Record;
  fs::TreeListing Tree;
};

// The digests of a pristine copy as it was copied from the previous one,
// by path, with each file's identity right after the copy: a file the
// installer has not touched since still has them.
struct CopiedDigests {
  struct File {
    product::FileSource Source;
    std::string Digest;
  };
  std::map<std::string, File, std::less<>> Files;
};

// Whether the kept copy can serve as the previous copy: its record names
// this distribution and exactly these updates, and the tree matches the
// record. False, with one verbose line saying why, when the caller must
// rebuild the previous copy.
// What was read and listed is left in `kept`.
bool KeptCopyServes(const config::RunPaths& paths, const std::string& distributionMD5, const ListedUpdates& upToLevel,
                    KeptCopy& kept);

// Whether a copy is kept whose record names this distribution and exactly
// these updates, its tree left unchecked: what the space a run needs is
// measured by before the run looks at the tree. Prints nothing.
bool KeptCopyNamed(const config::RunPaths& paths, const std::string& distributionMD5,
                   const std::optional<ListedUpdates>& upToLevel);

// Makes paths.Previous the kept copy found to serve, moved there by an
// update run (`move`); for a dry run, which reads the kept copy where it
// lies as its previous copy, copies it as paths.Pristine.
// False, with one verbose line, when it cannot be moved; a failed copy ends
// the process.
bool TakeKeptCopy(const config::RunPaths& paths, bool move);

// Makes one of the two copies from the other (`from` and `to` are
// paths.Pristine and paths.Previous, either way round) as a clone: the same
// folders, each file a hard link to the one in `from` (a copy where no link
// can be made), so that the two share the files until the installer
// replaces one, which it does by a rename. Takes the digests and the
// listing from `known` (the kept copy `from` now is, as it was checked) or
// by reading the files, and notes the identities of paths.Pristine's
// files. A failure ends the process.
CopiedDigests ClonePristineTree(const config::RunPaths& paths, const std::string& from, const std::string& to,
                                const KeptCopy* known);

// Keeps paths.Pristine, which stands at the level the run reached by
// `installed`, in place of any copy kept before, and removes
// paths.Previous, which shares its files. Best effort: a failure
// says why in the verbose log and leaves no record, so the next run
// rebuilds.
void KeepPristineCopy(const config::RunPaths& paths, const std::string& distributionMD5,
                      const std::vector<KeptUpdate>& installed, const CopiedDigests& copied);

}  // namespace run
