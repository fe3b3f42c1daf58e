#include "product/conflicts.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <utility>

#include "config/paths.h"
#include "config/yaml_text.h"
#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"
#include "fs/atomic_file.h"
#include "fs/files.h"
#include "fs/path.h"

namespace product {

namespace {

constexpr const char* rootKey = "patchFile";

// Raised for a document that is YAML but not a conflicts record.
struct ShapeError : YAML::Exception {
  // Deriving from YAML::Exception lets the one catch in ParseConflicts take syntax and shape
  // errors alike; the null mark keeps a line and column out of the message.
  explicit ShapeError(const std::string& what) : YAML::Exception(YAML::Mark::null_mark(), what) {}
};

std::string field(const YAML::Node& entry, const std::string& name, const char* key) {
  const YAML::Node value = entry[key];
  // The validity test comes first because yaml-cpp throws its own exception when an absent node is
  // asked for its type, and that message would not name the entry.
  if (!value || !value.IsScalar() || value.Scalar().empty()) {
    throw ShapeError(fmt::format("entry '{}' has no {}", name, key));
  }
  return value.Scalar();
}

std::map<std::string, patchFile> parse(const std::string& content) {
  std::map<std::string, patchFile> entries;
  const YAML::Node root = YAML::Load(content);
  // An empty document, or one whose patchFile has no value, counts as no entries rather than as an
  // error.
  if (!root || root.IsNull()) return entries;
  if (!root.IsMap()) throw ShapeError("the document is not a mapping");
  const YAML::Node map = root[rootKey];
  if (!map || map.IsNull()) return entries;
  if (!map.IsMap()) throw ShapeError(fmt::format("{} is not a mapping", rootKey));
  for (const auto& item : map) {
    if (!item.first.IsScalar()) throw ShapeError("an entry's name is not a text");
    const std::string name = item.first.Scalar();
    if (!item.second.IsMap()) throw ShapeError(fmt::format("entry '{}' is not a mapping", name));
    patchFile entry{field(item.second, name, "oldFile"), field(item.second, name, "updatedFile"),
                    field(item.second, name, "diffFile"), field(item.second, name, "finalFile")};
    // The resolved file replaces the path before ".final"; without that
    // ending it would be copied onto itself and lost.
    if (!entry.FinalFile.ends_with(finalSuffix) || entry.FinalFile == finalSuffix) {
      // A bare ".final" is refused as well, because ResolvedTarget would cut it to an empty path.
      throw ShapeError(fmt::format("entry '{}': finalFile does not end in \"{}\"", name, finalSuffix));
    }
    // emplace leaves an existing key alone, so of two entries with one name the first stays.
    entries.emplace(name, std::move(entry));
  }
  return entries;
}

}  // namespace

std::string ResolvedTarget(const std::string& finalFile) {
  if (!finalFile.ends_with(finalSuffix)) return finalFile;
  // For "/p/a.xml.final", 14 characters less the suffix's 6 leave the first 8, "/p/a.xml".
  return finalFile.substr(0, finalFile.size() - finalSuffix.size());
}

std::map<std::string, patchFile> LoadConfigFile(const std::string& path) {
  if (!fs::IsFileExistOrExit(path)) console::HandleErrorAndExit("conflicts.yaml not found");
  console::Logln("Loading conflicts config file...");
  fs::RequireConfigFileSizeOrExit(path);
  const std::string content = fs::ReadWholeFileOrWarn(path);
  console::Logln("Loading conflicts config file completed successfully");
  std::map<std::string, patchFile> entries;
  if (auto err = ParseConflicts(content, entries)) {
    console::HandleErrorAndExit(fmt::format("unable to load conflicts.yaml from '{}'.", path), err);
  }
  return entries;
}

console::MaybeError ParseConflicts(const std::string& content, std::map<std::string, patchFile>& out) {
  try {
    // parse fills a map of its own, so out is assigned only after the whole text was accepted.
    out = parse(content);
  } catch (const YAML::Exception& e) {
    return console::Error{e.what()};
  }
  return std::nullopt;
}

void RequireInsideProduct(const std::map<std::string, patchFile>& entries, const std::string& productRoot,
                          const std::string& path) {
  const std::string root = fs::CleanPath(productRoot);
  for (const auto& [name, entry] : entries) {
    for (const std::string* file : {&entry.OldFile, &entry.UpdatedFile, &entry.DiffFile, &entry.FinalFile}) {
      if (file->empty()) continue;
      const std::string cleaned = fs::CleanPath(*file);
      const bool below = cleaned.starts_with(root + "/") && fs::StaysInside(root, cleaned.substr(root.size() + 1));
      if (!below) {
        console::HandleErrorAndExit(
            fmt::format("unable to load conflicts.yaml from '{}'.", path),
            console::Error{fmt::format("'{}' lies outside the product '{}'", console::SafeText(*file), productRoot)});
      }
      // Only the tool writes its own files: a hand-edited entry must not
      // have --continue replace or delete them.
      for (const std::string& named : {cleaned, ResolvedTarget(cleaned)}) {
        if (!config::IsToolOwnFile(named.substr(root.size()))) continue;
        console::HandleErrorAndExit(
            fmt::format("unable to load conflicts.yaml from '{}'.", path),
            console::Error{fmt::format("'{}' is a file of the tool itself", console::SafeText(named))});
      }
    }
  }
}

std::string ConflictsToYaml(const FailedFiles& record) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << rootKey << YAML::Value << YAML::BeginMap;
  for (const auto& [name, entry] : record.PatchFileMap) {
    out << YAML::Key;
    config::EmitText(out, name);
    out << YAML::Value << YAML::BeginMap;
    const std::array<std::pair<const char*, const std::string*>, 4> fields{{{"oldFile", &entry.OldFile},
                                                                            {"updatedFile", &entry.UpdatedFile},
                                                                            {"diffFile", &entry.DiffFile},
                                                                            {"finalFile", &entry.FinalFile}}};
    for (const auto& [key, value] : fields) {
      out << YAML::Key << key << YAML::Value;
      config::EmitText(out, *value);
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;
  // The emitter records an error instead of throwing it; raising it here lets the caller's catch
  // report it.
  if (!out.good()) throw YAML::EmitterException(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

void CreateAndWriteToConflictFile(const std::string& path, const FailedFiles& record) {
  constexpr const char* cannotCreateMsg = "unable to create conflicts.yaml.";
  std::string text;
  try {
    text = ConflictsToYaml(record);
  } catch (const YAML::Exception& e) {
    console::HandleErrorAndExit(cannotCreateMsg, console::Error{e.what()});
  }
  if (auto err = fs::WriteFileAtomically(path, text, 0644)) console::HandleErrorAndExit(cannotCreateMsg, err);
}

}  // namespace product
