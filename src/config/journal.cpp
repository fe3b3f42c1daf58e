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

constexpr std::array<std::pair<RunStep, std::string_view>, 2> stepNames{{
    {RunStep::Merging, "merging"},
    {RunStep::Reporting, "reporting"},
}};

RunStep readStep(const YAML::Node& node) {
  const std::string name = ReadText(node);
  for (const auto& [step, text] : stepNames) {
    if (text == name) return step;
  }
  throw YAML::Exception(node.Mark(), "unknown step '" + name + "'");
}

}  // namespace

std::string_view RunStepName(RunStep step) {
  for (const auto& [known, text] : stepNames) {
    if (known == step) return text;
  }
  return "";
}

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
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

console::MaybeError ParseJournal(const std::string& content, RunJournal& out) {
  try {
    const YAML::Node root = YAML::Load(content);
    if (!root.IsMap()) return console::Error{"the journal is not a mapping"};
    RunJournal journal;
    journal.Started = ReadInteger(root["started"]);
    journal.Backup = ReadText(root["backup"]);
    journal.BackupSize = ReadInteger(root["backup.size"]);
    journal.BackupManifest = ReadSwitch(root["backup.manifest"]);
    journal.From = ReadInteger(root["from"]);
    journal.To = ReadInteger(root["to"]);
    journal.Step = readStep(root["step"]);
    if (journal.Backup.empty()) return console::Error{"the journal names no backup"};
    out = std::move(journal);
  } catch (const YAML::Exception& e) {
    return console::Error{e.what()};
  }
  return std::nullopt;
}

std::optional<RunJournal> LoadJournal(const std::string& productRoot) {
  const std::string path = JournalFilePath(productRoot);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    console::HandleErrorAndExit(fmt::format(cannotReadMsg, path), console::SystemError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    console::HandleErrorAndExit(fmt::format(cannotReadMsg, path), console::Error{"it is not a regular file"});
  }
  fs::RequireConfigFileSizeOrExit(path);
  RunJournal journal;
  if (auto err = ParseJournal(fs::ReadWholeFileOrWarn(path), journal)) {
    console::HandleErrorAndExit(fmt::format(cannotReadMsg, path), err);
  }
  return journal;
}

void WriteJournal(const RunJournal& journal, const std::string& productRoot) {
  const std::string path = JournalFilePath(productRoot);
  console::Logf("Recording the run's step '{}' in {}.\n", RunStepName(journal.Step), path);
  if (auto err = fs::WriteFileAtomically(path, JournalToYaml(journal), 0600)) {
    console::HandleErrorAndExit(fmt::format(cannotWriteMsg, path), err);
  }
}

void RemoveJournal(const std::string& productRoot) {
  const std::string path = JournalFilePath(productRoot);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    console::HandleErrorAndExit(fmt::format(cannotRemoveMsg, path), console::SystemError("remove", path, errno));
  }
  if (auto err = fs::SyncFolder(fs::DirName(path))) {
    console::HandleErrorAndExit(fmt::format(cannotRemoveMsg, path), err);
  }
}

}  // namespace config
