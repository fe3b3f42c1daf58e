/*
 * Keeps the journal of an update run as a YAML file in the product, so that a later run can tell
 * that one was left unfinished and at which step. Writing and parsing share the key names and the
 * two name tables, and have to change together. Parsing reports a bad journal as an error, while
 * loading, writing and removing end the process on failure; a missing file is the one case that
 * loads as no journal.
 */
#include "config/journal.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <utility>

#include "config/paths.h"
#include "config/yaml_text.h"
#include "console/exits.h"
#include "console/log.h"
#include "fs/atomic_file.h"
#include "fs/files.h"
#include "fs/path.h"

namespace config {

namespace {

constexpr const char* cannotReadMsg = "unable to read the journal of an unfinished update run '{}'.";
constexpr const char* cannotWriteMsg = "unable to write the journal of the update run '{}'.";
constexpr const char* cannotRemoveMsg = "unable to remove the journal of the update run '{}'.";

// These texts are the file format as well as the names in the log: changing one makes journals
// already on disk unreadable. A step without an entry here would be written as an empty name,
// which readStep then refuses.
constexpr std::array<std::pair<RunStep, std::string_view>, 3> stepNames{{
    {RunStep::Merging, "merging"},
    {RunStep::Reporting, "reporting"},
    {RunStep::Committing, "committing"},
}};

// None has no entry because it is stored as the absence of the key: JournalToYaml leaves the key
// out and readRecovery turns that back into None.
constexpr std::array<std::pair<CommitRecovery, std::string_view>, 2> recoveryNames{{
    {CommitRecovery::Forward, "rolled forward"},
    {CommitRecovery::Back, "rolled back"},
}};

RunStep readStep(const YAML::Node& node) {
  const std::string name = ReadText(node);
  for (const auto& [step, text] : stepNames) {
    if (text == name) return step;
  }
  // Thrown as a YAML exception so that ParseJournal's one catch turns it into an error, with the
  // place in the text.
  throw YAML::Exception(node.Mark(), "unknown step '" + name + "'");
}

CommitRecovery readRecovery(const YAML::Node& node) {
  if (!node) return CommitRecovery::None;
  const std::string name = ReadText(node);
  for (const auto& [recovery, text] : recoveryNames) {
    if (text == name) return recovery;
  }
  throw YAML::Exception(node.Mark(), "unknown commit recovery '" + name + "'");
}

}  // namespace

std::string_view CommitRecoveryName(CommitRecovery recovery) {
  for (const auto& [known, text] : recoveryNames) {
    if (known == recovery) return text;
  }
  return "";
}

std::string_view RunStepName(RunStep step) {
  for (const auto& [known, text] : stepNames) {
    if (known == step) return text;
  }
  return "";
}

// The dotted keys are flat names at the top level, not nested mappings, so "commit.recovered" can
// stand beside the list "commit".
std::string JournalToYaml(const RunJournal& journal) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "started" << YAML::Value << journal.Started;
  EmitTextField(out, "backup", journal.Backup);
  out << YAML::Key << "backup.size" << YAML::Value << journal.BackupSize;
  if (journal.BackupManifest) out << YAML::Key << "backup.manifest" << YAML::Value << true;
  out << YAML::Key << "from" << YAML::Value << journal.From;
  out << YAML::Key << "to" << YAML::Value << journal.To;
  EmitTextField(out, "step", std::string(RunStepName(journal.Step)));
  if (journal.Recovered != CommitRecovery::None) {
    EmitTextField(out, "commit.recovered", std::string(CommitRecoveryName(journal.Recovered)));
  }
  if (!journal.Commit.empty()) {
    out << YAML::Key << "commit" << YAML::Value << YAML::BeginSeq;
    for (const fs::StagedBatch::Entry& entry : journal.Commit) {
      out << YAML::BeginMap;
      EmitTextField(out, "target", entry.Target);
      if (!entry.Staged.empty()) EmitTextField(out, "staged", entry.Staged);
      if (!entry.Old.empty()) EmitTextField(out, "old", entry.Old);
      // Inode 0 stands for none recorded: it is left out here and comes back as 0 from
      // ParseJournal.
      if (entry.Inode != 0) out << YAML::Key << "inode" << YAML::Value << entry.Inode;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

// Fills a local journal and moves it to `out` only after the last check, so on an error `out`
// keeps what it held.
console::MaybeError ParseJournal(const std::string& content, RunJournal& out) {
  try {
    const YAML::Node root = YAML::Load(content);
    // Empty text loads as a null node, so an empty journal file is refused here instead of passing
    // for a journal with nothing in it.
    if (!root.IsMap()) return console::Error{"the journal is not a mapping"};
    RunJournal journal;
    journal.Started = ReadInteger(root["started"]);
    journal.Backup = ReadText(root["backup"]);
    journal.BackupSize = ReadInteger(root["backup.size"]);
    journal.BackupManifest = ReadSwitch(root["backup.manifest"]);
    journal.From = ReadInteger(root["from"]);
    journal.To = ReadInteger(root["to"]);
    journal.Step = readStep(root["step"]);
    journal.Recovered = readRecovery(root["commit.recovered"]);
    if (const YAML::Node commit = root["commit"]) {
      if (!commit.IsSequence()) return console::Error{"the journal's commit is not a list"};
      for (const YAML::Node& entry : commit) {
        if (!entry.IsMap()) return console::Error{"an entry of the journal's commit is not a mapping"};
        fs::StagedBatch::Entry read{.Target = ReadText(entry["target"]),
                                    .Staged = ReadText(entry["staged"]),
                                    .Old = ReadText(entry["old"]),
                                    .Inode = entry["inode"] ? static_cast<uint64_t>(ReadInteger(entry["inode"])) : 0};
        // One of the two sources is enough: a target with only an old path passes, a target with
        // neither is refused.
        if (read.Target.empty() || (read.Staged.empty() && read.Old.empty())) {
          return console::Error{"an entry of the journal's commit names no target or nothing to move"};
        }
        journal.Commit.push_back(std::move(read));
      }
    }
    // A run stopped while committing can be recovered only from its list of moves, so that step
    // without a list is an error. The reverse is allowed: a journal at another step may carry a
    // list.
    if (journal.Step == RunStep::Committing && journal.Commit.empty()) {
      return console::Error{"the journal's commit lists nothing"};
    }
    if (journal.Backup.empty()) return console::Error{"the journal names no backup"};
    out = std::move(journal);
  } catch (const YAML::Exception& e) {
    return console::Error{e.what()};
  }
  return std::nullopt;
}

// Only ENOENT means that no run was left unfinished. Any other failure ends the process, since
// going on would treat a journal that exists as if there were none.
std::optional<RunJournal> LoadJournal(const std::string& productRoot) {
  const std::string path = JournalFilePath(productRoot);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    console::HandleErrorAndExit(fmt::format(cannotReadMsg, path), console::SystemError("stat", path, errno));
  }
  // lstat does not follow links, so a symbolic link in the journal's place is refused here too,
  // even when it points to a regular file.
  if (!S_ISREG(st.st_mode)) {
    console::HandleErrorAndExit(fmt::format(cannotReadMsg, path), console::Error{"it is not a regular file"});
  }
  // Checked before the read, so an oversized file is never loaded into memory; one of exactly
  // MaxJournalSize bytes is still accepted.
  if (st.st_size > MaxJournalSize) {
    console::HandleErrorAndExit(fmt::format(cannotReadMsg, path),
                                console::Error{fmt::format("larger than {} bytes", MaxJournalSize)});
  }
  RunJournal journal;
  if (auto err = ParseJournal(fs::ReadWholeFileOrWarn(path), journal)) {
    console::HandleErrorAndExit(fmt::format(cannotReadMsg, path), err);
  }
  return journal;
}

// Writes the whole journal anew for each step, replacing the file atomically, so a run killed here
// leaves either the earlier step or the new one on record. It returns only when the write
// succeeded, so the caller can start the step knowing it is recorded.
void WriteJournal(const RunJournal& journal, const std::string& productRoot) {
  const std::string path = JournalFilePath(productRoot);
  console::Logf("Recording the run's step '{}' in {}.\n", RunStepName(journal.Step), path);
  if (auto err = fs::WriteFileAtomically(path, JournalToYaml(journal), 0600)) {
    console::HandleErrorAndExit(fmt::format(cannotWriteMsg, path), err);
  }
}

void RemoveJournal(const std::string& productRoot) {
  const std::string path = JournalFilePath(productRoot);
  // A journal already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    console::HandleErrorAndExit(fmt::format(cannotRemoveMsg, path), console::SystemError("remove", path, errno));
  }
  // The removal lasts only once the folder is synced: without this a power loss could bring the
  // journal back, and the next run would take a finished run for an unfinished one. It is done
  // even when the file was already gone, as an earlier removal may not have reached the disk.
  if (auto err = fs::SyncFolder(fs::DirName(path))) {
    console::HandleErrorAndExit(fmt::format(cannotRemoveMsg, path), err);
  }
}

}  // namespace config
