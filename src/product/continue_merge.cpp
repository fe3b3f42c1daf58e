#include "product/continue_merge.h"

#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml_text.h"
#include "console/exits.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/digest.h"
#include "fs/files.h"
#include "fs/path.h"
#include "fs/staged_batch.h"
#include "product/conflicts.h"
#include "product/resolution_check.h"

namespace product {

namespace {

constexpr const char* notResolvedMsg = "conflicts for file {} is not resolved. ";
constexpr const char* resolveAdviceMsg =
    "Please resolve the conflicts and run the update command with --continue flag.";
constexpr const char* cannotCopyMsg = "unable to copy file '{}' to '{}'";
constexpr const char* cannotRecordMsg =
    "unable to record the resolved files in '{}'. The product has not been changed.";
constexpr const char* mergedMsg = "successfully merged conflicts.\n";
constexpr const char* refusedMsg =
    "the resolved file '{}' is not put in place: {}{}. Correct it and run 'update --continue' again, or put it in "
    "place as it is with 'update --continue --accept {}'.";
constexpr const char* syntaxUncheckedMsg =
    "[WARNING] The syntax of the resolved file '{}' is not checked: it holds {} bytes, and the check reads at most "
    "{}.\n";
constexpr const char* acceptedWithMarkerMsg =
    "[WARNING] The resolved file '{}' is put in place as asked, though line {} of it is a conflict marker.\n";
constexpr const char* emptyReasonMsg = "it is empty, where '{}' and '{}' both hold text";
constexpr const char* unknownAcceptedMsg =
    "'--accept {}' names no file that the last update left in conflict; they are listed in '{}'.";
constexpr const char* noFolderMsg = "unable to read the current folder";

constexpr const char* conflictsKey = "conflicts";
constexpr const char* resolvedKey = "resolved";

// What a --continue puts in place: the MD5 of each target's resolution, for
// the conflicts.yaml of the given MD5. Once a ".final" file is removed, this
// is what shows that its target already holds the resolution, so a
// --continue killed while cleaning up can be run again.
struct Resolutions {
  std::string ConflictsMd5;
  std::map<std::string, std::string> Digests;  // target → MD5 of its resolution
};

// The resolutions recorded for this very conflicts.yaml; none when the file
// is missing, unreadable, or was written for another one.
Resolutions readResolutions(const std::string& path, const std::string& conflictsMd5) {
  Resolutions found{conflictsMd5, {}};
  if (!fs::IsFileExistOrExit(path)) return found;
  try {
    const YAML::Node root = YAML::Load(fs::ReadWholeFileOrWarn(path));
    if (!root.IsMap() || config::ReadText(root[conflictsKey]) != conflictsMd5) return found;
    const YAML::Node digests = root[resolvedKey];
    if (!digests.IsMap()) return found;
    for (const auto& item : digests) found.Digests[config::ReadText(item.first)] = config::ReadText(item.second);
  } catch (const YAML::Exception&) {
    found.Digests.clear();
  }
  return found;
}

console::MaybeError writeResolutions(const std::string& path, const Resolutions& resolutions) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  config::EmitTextField(out, conflictsKey, resolutions.ConflictsMd5);
  out << YAML::Key << resolvedKey << YAML::Value << YAML::BeginMap;
  for (const auto& [target, digest] : resolutions.Digests) {
    out << YAML::Key;
    config::EmitText(out, target);
    out << YAML::Value;
    config::EmitText(out, digest);
  }
  out << YAML::EndMap << YAML::EndMap;
  if (!out.good()) return console::Error{out.GetLastError()};
  return fs::WriteFileAtomically(path, std::string(out.c_str()) + "\n", 0600);
}

bool holdsResolution(const Resolutions& resolutions, const std::string& target) {
  const auto found = resolutions.Digests.find(target);
  if (found == resolutions.Digests.end()) return false;
  std::string actual;
  return !fs::CalculateMD5(target, actual) && fs::SameDigest(actual, found->second);
}

// Whether the file holds more than white space; a file that cannot be read
// holds nothing the check could compare with.
bool holdsText(const std::string& path) {
  bool text = false;
  const auto err = fs::ReadInPieces(path, [&text](std::string_view piece) {
    text = !IsBlank(piece);
    return !text;
  });
  return !err && text;
}

std::string placeOf(const ResolutionFault& fault) {
  if (fault.Line == 0) return "";
  if (fault.Column == 0) return fmt::format("line {}: ", fault.Line);
  return fmt::format("line {}, column {}: ", fault.Line, fault.Column);
}

// The file a path leads to, links resolved; empty when it leads nowhere.
std::string resolved(const std::string& path) {
  char* found = ::realpath(path.c_str(), nullptr);
  if (!found) return "";
  std::string result(found);
  std::free(found);
  return result;
}

// The targets the administrator accepts as they are, each named by its own
// path or by its ".final" one. The product may be reached through a link
// that the current folder does not show, so a name also matches by the file
// it leads to.
std::set<std::string> acceptedTargets(const std::map<std::string, patchFile>& entries,
                                      const std::vector<std::string>& accepted, const std::string& conflictsFile) {
  std::set<std::string> targets;
  for (const std::string& name : accepted) {
    std::string path = name;
    if (!name.starts_with("/")) {
      std::vector<char> here(PATH_MAX + 1);
      if (!::getcwd(here.data(), here.size())) {
        console::HandleErrorAndExit(noFolderMsg, console::SystemError("getcwd", ".", errno));
      }
      path = std::string(here.data()) + "/" + name;
    }
    path = fs::CleanPath(path);
    const std::string real = resolved(path);
    bool found = false;
    for (const auto& [key, entry] : entries) {
      const std::string target = ResolvedTarget(entry.FinalFile);
      for (const std::string& candidate : {target, entry.FinalFile}) {
        if (path == fs::CleanPath(candidate) || (!real.empty() && real == resolved(candidate))) {
          targets.insert(target);
          found = true;
        }
      }
    }
    if (!found) console::HandleErrorAndExit(fmt::format(unknownAcceptedMsg, name, conflictsFile));
  }
  return targets;
}

// Every ".final" file that is still to be put in place is checked before
// any is: a refusal names each file that fails, one line each. An accepted
// file is not checked, but a marker left in it is worth a warning, which
// comes back to be printed once it is in place.
std::vector<std::string> checkResolutions(const std::map<std::string, patchFile>& entries,
                                          const std::set<std::string>& accepted) {
  std::vector<std::string> refusals;
  std::vector<std::string> warnings;
  for (const auto& [name, entry] : entries) {
    const std::string target = ResolvedTarget(entry.FinalFile);
    if (!fs::IsFileExistOrExit(entry.FinalFile)) continue;
    if (accepted.contains(target)) {
      std::optional<ResolutionFault> marker;
      // A file that cannot be read fails when it is copied, next.
      if (!FindConflictMarkerInFile(entry.FinalFile, marker) && marker) {
        warnings.push_back(console::Shown(acceptedWithMarkerMsg, entry.FinalFile, marker->Line));
      }
      continue;
    }
    // Emptiness is a fault only where both versions it was made from held
    // text: an empty file may well be what the administrator had.
    const bool mustHoldText = holdsText(target) && holdsText(entry.UpdatedFile);
    ResolvedFileCheck check;
    // The same failure as when it is copied, which it would meet next.
    if (auto err = CheckResolvedFile(target, entry.FinalFile, mustHoldText, check)) {
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, entry.FinalFile, target), err);
    }
    if (check.UncheckedSize) {
      console::WriteErrf(syntaxUncheckedMsg, entry.FinalFile, *check.UncheckedSize, MaxSyntaxCheckBytes);
    }
    const std::optional<ResolutionFault>& fault = check.Fault;
    if (!fault) continue;
    const std::string reason = fault->What == ResolutionFault::Kind::Empty
                                   ? fmt::format(emptyReasonMsg, target, entry.UpdatedFile)
                                   : fault->Reason;
    refusals.push_back(fmt::format(refusedMsg, entry.FinalFile, placeOf(*fault), reason, target));
  }
  if (refusals.empty()) return warnings;
  for (size_t i = 0; i + 1 < refusals.size(); ++i) console::WriteErr(console::KeywordLine(refusals[i]));
  console::HandleErrorAndExit(refusals.back());
}

}  // namespace

void ContinueMerge(const config::Installation& installation, const std::vector<std::string>& accepted) {
  const std::string conflictsFile = config::ConflictsFile(installation);
  const std::string resolvedFile = config::ResolvedFile(installation);
  // Left by a run killed after it removed conflicts.yaml: nothing to finish.
  if (!fs::IsFileExistOrExit(conflictsFile)) fs::DeleteFileIfExistsOrExit(resolvedFile);
  const auto entries = LoadConfigFile(conflictsFile);
  RequireInsideProduct(entries, installation.ProductRoot, conflictsFile);
  const std::set<std::string> acceptedAsTheyAre = acceptedTargets(entries, accepted, conflictsFile);

  // A run killed while staging or renaming leaves its temporaries beside the
  // targets; they are not the administrator's, whatever this run does.
  for (const auto& [name, entry] : entries) fs::StagedBatch::RemoveLeftovers(ResolvedTarget(entry.FinalFile));

  // An entry without its ".final" file is done when a run that was killed
  // had put its resolution in place already.
  Resolutions resolutions = readResolutions(resolvedFile, fs::CalculateMD5OrExit(conflictsFile));
  std::vector<std::string> waiting;
  for (const auto& [name, entry] : entries) {
    const std::string target = ResolvedTarget(entry.FinalFile);
    if (!fs::IsFileExistOrExit(entry.FinalFile) && !holdsResolution(resolutions, target)) waiting.push_back(target);
  }
  // Every file still waiting is named, the advice once after the last.
  if (!waiting.empty()) {
    for (size_t i = 0; i + 1 < waiting.size(); ++i) {
      console::WriteErr(console::KeywordLine(fmt::format(notResolvedMsg, waiting[i])));
    }
    console::HandleErrorAndExit({fmt::format(notResolvedMsg, waiting.back()), resolveAdviceMsg});
  }
  const std::vector<std::string> acceptedWarnings = checkResolutions(entries, acceptedAsTheyAre);

  // Every resolved file is copied beside its target before the first one is
  // put in place, so a copy that fails leaves the product as it was, and a
  // repeated --continue finds every ".final" file still there.
  std::vector<std::string> finalFiles;
  fs::StagedBatch batch;
  for (const auto& [name, entry] : entries) {
    if (!fs::IsFileExistOrExit(entry.FinalFile)) continue;
    const std::string target = ResolvedTarget(entry.FinalFile);
    if (auto err = batch.Stage(entry.FinalFile, target)) {
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, entry.FinalFile, target), err);
    }
    std::string digest;
    if (auto err = fs::CalculateMD5(entry.FinalFile, digest)) {
      console::HandleErrorAndExit(fmt::format(cannotCopyMsg, entry.FinalFile, target), err);
    }
    resolutions.Digests[target] = digest;
    finalFiles.push_back(entry.FinalFile);
  }
  if (batch.Size() > 0) {
    if (auto err = writeResolutions(resolvedFile, resolutions)) {
      console::HandleErrorAndExit(fmt::format(cannotRecordMsg, resolvedFile), err);
    }
  }
  if (auto failure = batch.Commit()) {
    console::HandleErrorAndExit(fmt::format(cannotCopyMsg, finalFiles[failure->Index], failure->Target),
                                failure->Error);
  }
  for (const std::string& warning : acceptedWarnings) console::WriteErr(warning);
  for (const auto& [name, entry] : entries) {
    fs::DeleteFileIfExistsOrExit(entry.FinalFile);
    fs::DeleteFileIfExistsOrExit(entry.OldFile);
    fs::DeleteFileIfExistsOrExit(entry.UpdatedFile);
    fs::DeleteFileIfExistsOrExit(entry.DiffFile);
    fs::DeleteFileIfExistsOrExit(ResolvedTarget(entry.FinalFile) + std::string(mergedSuffix));
  }
  if (!entries.empty()) fs::DeleteFileIfExistsOrExit(conflictsFile);
  // Only after conflicts.yaml: until it is gone, this shows what is done.
  fs::DeleteFileIfExistsOrExit(resolvedFile);
  console::PrintMessageAndGracefullyExit(mergedMsg);
}

}  // namespace product
