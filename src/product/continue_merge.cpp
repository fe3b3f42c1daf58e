#include "product/continue_merge.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/history.h"
#include "config/paths.h"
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
#include "product/resolutions.h"
#include "product/text_merge.h"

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
    "'--{} {}' names no file that the last update left in conflict; they are listed in '{}'.";
constexpr const char* keptHasFinalMsg =
    "'--keep-mine {}' keeps the administrator's lines, but '{}' holds another resolution: remove it, or leave out "
    "--keep-mine.";
constexpr const char* keptMineMsg =
    "'{}': the administrator's lines are kept in {} conflict region(s), now and in later updates while they stay as "
    "they are ('update --forget-resolution {}' forgets the rule).\n";
constexpr const char* noFolderMsg = "unable to read the current folder";

constexpr const char* notRecordedMsg = "[WARNING] The resolutions could not be recorded in '{}': {}\n";

constexpr const char* forgottenMsg = "Forgot {} recorded resolution(s) of '{}'.\n";
constexpr const char* nothingToForgetMsg = "No resolution is recorded for '{}'.\n";
constexpr const char* notInProductMsg = "'--forget-resolution {}' names no file of the product '{}'.";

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

// The file a path leads to, links resolved; empty when it leads nowhere.
std::string resolved(const std::string& path) {
  char* found = ::realpath(path.c_str(), nullptr);
  if (!found) return "";
  std::string result(found);
  std::free(found);
  return result;
}

// A name from the command line as an absolute, clean path.
std::string absoluteOf(const std::string& name) {
  if (name.starts_with("/")) return fs::CleanPath(name);
  std::vector<char> here(PATH_MAX + 1);
  if (!::getcwd(here.data(), here.size())) {
    console::HandleErrorAndExit(noFolderMsg, console::SystemError("getcwd", ".", errno));
  }
  return fs::CleanPath(std::string(here.data()) + "/" + name);
}

// The targets the administrator accepts as they are, each named by its own
// path or by its ".final" one. The product may be reached through a link
// that the current folder does not show, so a name also matches by the file
// it leads to.
std::set<std::string> acceptedTargets(const std::map<std::string, patchFile>& entries,
                                      const std::vector<std::string>& accepted, const std::string& conflictsFile,
                                      const char* flag = "accept") {
  std::set<std::string> targets;
  for (const std::string& name : accepted) {
    const std::string path = absoluteOf(name);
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
    if (!found) console::HandleErrorAndExit(fmt::format(unknownAcceptedMsg, flag, name, conflictsFile));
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
    refusals.push_back(fmt::format(refusedMsg, entry.FinalFile, FaultPlace(*fault), reason, target));
  }
  if (refusals.empty()) return warnings;
  for (size_t i = 0; i + 1 < refusals.size(); ++i) console::WriteErr(console::KeywordLine(refusals[i]));
  console::HandleErrorAndExit(refusals.back());
}

// The record of the run that left the conflicts gets their resolutions: the
// newest one that lists any of them. A --continue run again after a kill
// adds none twice.
void recordResolutions(const std::string& productRoot, const std::map<std::string, patchFile>& entries,
                       const std::set<std::string>& accepted) {
  const config::History history = config::ReadHistory(productRoot);
  for (config::RunRecord record : history.Runs) {
    const auto lists = [&record](const std::string& path) {
      return std::find(record.Conflicts.begin(), record.Conflicts.end(), path) != record.Conflicts.end();
    };
    if (std::none_of(entries.begin(), entries.end(), [&](const auto& entry) { return lists(entry.first); })) continue;
    const int64_t now = config::NowMilliseconds();
    const std::string user = config::CurrentSystemUser();
    for (const auto& item : entries) {
      const std::string& path = item.first;
      const patchFile& entry = item.second;
      const bool done = std::any_of(record.Resolutions.begin(), record.Resolutions.end(),
                                    [&path](const config::RecordedResolution& r) { return r.Path == path; });
      // A conflict past the record's bounds gets no resolution there either.
      if (done || !lists(path)) continue;
      const bool asItIs = accepted.contains(ResolvedTarget(entry.FinalFile));
      record.Resolutions.push_back(
          {.Path = path, .How = asItIs ? "accepted" : "checked", .Time = now, .SystemUser = user});
    }
    config::WriteRunRecordOrWarn(productRoot, record);
    return;
  }
}

// The text of a file, when it is a regular file small enough to record.
std::optional<std::string> recordable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > MaxRecordedBytes) {
    return std::nullopt;
  }
  std::string content;
  if (fs::ReadContent(path, content)) return std::nullopt;
  return content;
}

// How each region of a resolved file was resolved: its regions come again
// from the merge of the file as the update left it with the two pristine
// versions beside it, its resolution from the ".final". A file put in
// place with a marker left teaches nothing.
std::vector<RecordedResolution> resolutionsOf(const std::string& target, const patchFile& entry, int64_t from,
                                              int64_t to, int64_t now) {
  const auto mine = recordable(target);
  const auto older = recordable(entry.OldFile);
  const auto yours = recordable(entry.UpdatedFile);
  const auto resolved = recordable(entry.FinalFile);
  if (!mine || !older || !yours || !resolved || FindConflictMarker(*resolved)) return {};
  const TextMerge merge = MergeText(*mine, *older, *yours, entry.OldFile, entry.UpdatedFile);
  if (merge.Error || !merge.Conflict) return {};
  const std::optional<MarkedText> marked = ParseMarked(merge.Marked);
  if (!marked) return {};
  std::vector<RecordedResolution> records = ResolutionsOf(target, *marked, *resolved);
  for (RecordedResolution& record : records) {
    record.From = from;
    record.To = to;
    record.Recorded = now;
    record.Used = now;
  }
  return records;
}

// The rules that keep the administrator's side of each region the file's
// merge meets again.
std::vector<RecordedResolution> keepRulesOf(const std::string& target, const patchFile& entry, int64_t now) {
  const auto mine = recordable(target);
  const auto older = recordable(entry.OldFile);
  const auto yours = recordable(entry.UpdatedFile);
  if (!mine || !older || !yours) return {};
  const TextMerge merge = MergeText(*mine, *older, *yours, entry.OldFile, entry.UpdatedFile);
  if (merge.Error || !merge.Conflict) return {};
  const std::optional<MarkedText> marked = ParseMarked(merge.Marked);
  if (!marked) return {};
  std::vector<RecordedResolution> rules = KeepRulesOf(target, *marked);
  for (RecordedResolution& rule : rules) rule.Recorded = rule.Used = now;
  return rules;
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void ContinueMerge(const config::Installation& installation, const std::vector<std::string>& accepted,
                   const std::vector<std::string>& keptMine, int64_t from, int64_t to) {
  const std::string conflictsFile = config::ConflictsFile(installation);
  const std::string resolvedFile = config::ResolvedFile(installation);
  // Left by a run killed after it removed conflicts.yaml: nothing to finish.
  if (!fs::IsFileExistOrExit(conflictsFile)) fs::DeleteFileIfExistsOrExit(resolvedFile);
  const auto entries = LoadConfigFile(conflictsFile);
  RequireInsideProduct(entries, installation.ProductRoot, conflictsFile);
  const std::set<std::string> acceptedAsTheyAre = acceptedTargets(entries, accepted, conflictsFile);
  // A kept file stays as the merge left it, the administrator's side in
  // each region: it needs no ".final", and one beside it says otherwise.
  const std::set<std::string> kept = acceptedTargets(entries, keptMine, conflictsFile, "keep-mine");
  for (const auto& [name, entry] : entries) {
    const std::string target = ResolvedTarget(entry.FinalFile);
    if (kept.contains(target) && fs::IsFileExistOrExit(entry.FinalFile)) {
      console::HandleErrorAndExit(console::Shown(keptHasFinalMsg, target, entry.FinalFile));
    }
  }

  // A run killed while staging or renaming leaves its temporaries beside the
  // targets; they are not the administrator's, whatever this run does.
  for (const auto& [name, entry] : entries) fs::StagedBatch::RemoveLeftovers(ResolvedTarget(entry.FinalFile));

  // An entry without its ".final" file is done when a run that was killed
  // had put its resolution in place already.
  Resolutions resolutions = readResolutions(resolvedFile, fs::CalculateMD5OrExit(conflictsFile));
  std::vector<std::string> waiting;
  for (const auto& [name, entry] : entries) {
    const std::string target = ResolvedTarget(entry.FinalFile);
    if (kept.contains(target)) continue;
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
  // Read before the files are replaced: the regions come from them.
  std::vector<RecordedResolution> records;
  const int64_t now = nowMs();
  std::vector<std::string> keptLines;
  for (const auto& [name, entry] : entries) {
    const std::string target = ResolvedTarget(entry.FinalFile);
    if (kept.contains(target)) {
      std::vector<RecordedResolution> rules = keepRulesOf(target, entry, now);
      if (!rules.empty()) keptLines.push_back(console::Shown(keptMineMsg, target, rules.size(), target));
      for (RecordedResolution& rule : rules) records.push_back(std::move(rule));
      continue;
    }
    if (!fs::IsFileExistOrExit(entry.FinalFile)) continue;
    for (RecordedResolution& record : resolutionsOf(target, entry, from, to, now)) records.push_back(std::move(record));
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
  recordResolutions(installation.ProductRoot, entries, acceptedAsTheyAre);
  for (const std::string& warning : acceptedWarnings) console::WriteErr(warning);
  if (!records.empty()) {
    const std::string store = config::ResolutionStore(installation.Home);
    // Recorded without a line: --continue says what it did to the product,
    // and a record changes nothing until a replay, which is said.
    if (auto err = StoreResolutions(store, records)) {
      console::WriteErrf(notRecordedMsg, store, err->Text);
    } else {
      for (const std::string& line : keptLines) console::WriteErr(line);
    }
  }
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

void ForgetResolution(const config::Installation& installation, const std::string& name) {
  std::string path = absoluteOf(name);
  if (path.ends_with(finalSuffix)) path.resize(path.size() - finalSuffix.size());
  const std::string root = fs::CleanPath(installation.ProductRoot);
  // A real path of the product may be reached through a link.
  const std::string real = resolved(fs::DirName(path));
  const std::string realRoot = resolved(root);
  if (!path.starts_with(root + "/") && !real.empty() && !realRoot.empty() && (real + "/").starts_with(realRoot + "/")) {
    path = root + real.substr(realRoot.size()) + "/" + fs::BaseName(path);
  }
  if (!path.starts_with(root + "/")) console::PrintErrorMessageAndExit(console::Shown(notInProductMsg, name, root));
  const size_t forgotten = ForgetResolutions(config::ResolutionStore(installation.Home), path);
  if (forgotten == 0) console::PrintMessageAndGracefullyExit(console::Shown(nothingToForgetMsg, path));
  console::PrintMessageAndGracefullyExit(console::Shown(forgottenMsg, forgotten, path));
}

}  // namespace product
