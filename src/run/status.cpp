/*
 * Renders the state of a product as lines for people or as one JSON document, writes it to
 * standard output and ends the process. ShowStatus picks the path: without an installation it says
 * that the tool never ran, otherwise it reads one ProductState and passes it to statusText or
 * StatusDocument. For JSON, StartStatusDocument has to come first, since it reserves standard
 * output and registers the report that turns a failure into a document. writeAndEnd takes that
 * report away again just before it writes, so a failed write does not lead to a second document.
 */
#include "run/status.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "console/bytes.h"
#include "console/exits.h"
#include "console/output.h"
#include "console/prompt.h"
#include "fs/path.h"
#include "run/history.h"
#include "run/hold.h"

namespace run {

namespace {

constexpr const char* neverRunMsg = "The tool has not run on the product in '{}' yet: it has no updates/config.yaml.\n";
// Takes the place of an empty failure message, so that the "error" member always says something.
constexpr const char* interruptedMsg = "interrupted";

using Json = nlohmann::ordered_json;

// Paths and logged words may be any bytes: what is not UTF-8 is replaced
// rather than refused, and everything but ASCII is escaped.
std::string dumped(const Json& document) { return document.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n"; }

// Below zero stands for no update at all. Any other level is itself a time, so it is shown as the
// bare number and again as a UTC date.
std::string levelText(int64_t level) {
  return level < 0 ? "none (no update applied)" : fmt::format("{} ({})", level, updates::FormatUTC(level));
}

// Lets a program tell "not known" from a value. It also covers times for which RFC3339UTC returns
// no text.
Json orNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Most headings are printed even when there is nothing to tell ("none", "no"); kept lines, the
// hold and pending summaries appear only when they exist. Paths, names and other text from the
// state go through console::Shown, while numbers and fixed words use plain fmt::format.
std::string statusText(const ProductState& state) {
  std::string out;
  if (!state.Pattern.empty()) {
    out += console::Shown("Product: {} in {}\n", state.Pattern, state.Folder);
  } else if (!state.Named.empty()) {
    // After a revert, too: the product and its backups are there.
    out +=
        console::Shown("Product: {} in {}, not registered yet: the next run registers it\n", state.Named, state.Folder);
  } else {
    out += console::Shown("Product: not registered yet, in {}\n", state.Folder);
  }
  out += "Level: " + levelText(state.Level) + "\n";
  out +=
      state.Channel.empty() ? std::string("Channel: not chosen yet\n") : console::Shown("Channel: {}\n", state.Channel);
  out += state.User.empty() ? std::string("User: none stored\n") : console::Shown("User: {}\n", state.User);
  // A holder of zero or less means that a run is going on but its process number is not known: 41
  // gives "yes, process 41", 0 gives just "yes".
  out += !state.Holder       ? std::string("Running: no\n")
         : *state.Holder > 0 ? fmt::format("Running: yes, process {}\n", *state.Holder)
                             : std::string("Running: yes\n");

  // The number counts Conflicts, while the lines below it walk Resolved; nothing here ties the two
  // sizes together.
  out += fmt::format("Conflicts: {}\n",
                     state.Conflicts.empty() ? "none" : std::to_string(state.Conflicts.size()) + " pending");
  for (const auto& [path, resolved] : state.Resolved) {
    out += console::Shown("  {} (resolved: {})\n", path, resolved ? "yes" : "no");
  }

  if (const auto& journal = state.Unfinished) {
    // The last wording is the fallback: a step added to RunStep would be reported as "after the
    // merge" until it gets a case here.
    const char* stopped = journal->Step == config::RunStep::Merging      ? "while it merged the updates"
                          : journal->Step == config::RunStep::Committing ? "inside the commit of its merge"
                                                                         : "after the merge, before its update log";
    out += console::Shown("Unfinished run: started {}, to level {}, stopped {}; the next run finishes it\n",
                          updates::FormatUTC(journal->Started), journal->To, stopped);
    // While the step is still Committing, the outcome is open and the next run decides it. An
    // earlier recovery is mentioned only for the other steps.
    if (journal->Step == config::RunStep::Committing) {
      out += "  Its commit: the next run rolls it forward when every staged entry is there, back otherwise\n";
    } else if (journal->Recovered != config::CommitRecovery::None) {
      out += fmt::format("  Its commit was cut short and {} by the run that took it up\n",
                         config::CommitRecoveryName(journal->Recovered));
    }
  } else {
    out += "Unfinished run: none\n";
  }
  out += state.RevertLeftovers.empty() ? std::string("Interrupted revert: none\n")
                                       : std::string("Interrupted revert: the next run deals with what it left:\n");
  for (const std::string& path : state.RevertLeftovers) out += console::Shown("  {}\n", path);

  out += fmt::format("Backups: {}\n", state.Backups.empty() ? "none" : std::to_string(state.Backups.size()));
  for (const ListedBackup& listed : state.Backups) {
    const std::string shownSize =
        listed.Size ? console::ConvertBytesToReadableFormat(*listed.Size) : std::string("size unknown");
    // The level the product stood at when the backup was taken.
    const std::string level = !listed.Run            ? std::string("unknown")
                              : listed.Run->From < 0 ? std::string("none")
                                                     : std::to_string(listed.Run->From);
    out += console::Shown("  {} (level {}, {}, {}){}\n", listed.Backup.Path, level, shownSize,
                          updates::FormatUTC(listed.Backup.Created), listed.Last ? ", restored by --revert" : "");
  }

  if (!state.Kept.empty()) out += "Kept lines (--keep-mine):\n";
  for (const auto& [path, regions] : state.Kept) out += console::Shown("  {} ({} region(s))\n", path, regions);
  if (const auto& hold = state.Hold) {
    out += fmt::format("Hold: level {}, since {}", hold->Level, updates::FormatUTC(hold->Since));
    if (hold->Until) out += ", until " + updates::FormatUTC(*hold->Until);
    if (!hold->Reason.empty()) out += console::Shown(", reason: {}", hold->Reason);
    // Tests whether the number is present, not its value: a stored 0 prints "kept back 0
    // update(s)", an absent one prints nothing.
    if (hold->NewerAvailable) out += fmt::format("; the last run kept back {} update(s)", *hold->NewerAvailable);
    out += "\n";
  }
  // The count includes runs whose log could not be read; each of them still gets its own line
  // below, with the reason.
  out += fmt::format("Runs: {}\n", state.Runs.empty() ? "none" : std::to_string(state.Runs.size()));
  for (const LoggedRun& run : state.Runs) {
    if (!run.Log) {
      out += console::Shown("  {}: unreadable ({})\n", run.Name, run.Problem);
      continue;
    }
    const updates::UpdateLog& log = *run.Log;
    std::string numbers;
    // Joins with single blanks and none in front: "3" and "4" become "3 4".
    for (const std::string& number : log.InstalledUpdates) numbers += (numbers.empty() ? "" : " ") + number;
    // A run from a bundle logged in to nobody.
    out += console::Shown("  level {}, {}, updates {}, channel {}, user {}\n", run.Level, log.Date, numbers,
                          log.Channel, log.Username.empty() ? std::string("none") : log.Username);
  }
  // Only runs from a bundle leave them: the lines of other products stay
  // as they were.
  if (!state.PendingSummaries.empty()) {
    out += fmt::format("Pending summaries: {}, sent by the next run that reaches KAVO Update\n",
                       state.PendingSummaries.size());
    for (const std::string& path : state.PendingSummaries) out += console::Shown("  {}\n", path);
  }
  return out;
}

// The callback for console::SetFailureReport. The result of the write is dropped because this
// already is the report of a failure.
void writeFailureDocument(std::string_view message) {
  (void)console::WriteDocument(StatusFailureDocument(message.empty() ? interruptedMsg : message));
}

// Does not return on either path: status 0 is reached only once the text has been written, and a
// failed write ends through HandleErrorAndExit.
[[noreturn]] void writeAndEnd(const std::string& text, bool json) {
  // The document is owed once: a failure to write it ends without another.
  if (json) console::SetFailureReport(nullptr);
  if (auto err = json ? console::WriteDocument(text) : console::WriteOut(text)) {
    console::HandleErrorAndExit(console::unableToWriteOutputMsg, err);
  }
  console::ExitProcess(0);
}

}  // namespace

// Members without a value are written as null, an empty string or an empty list rather than left
// out; only pending_summaries and kept may be missing. A member added to the fixed set belongs in
// NeverRunDocument too.
std::string StatusDocument(const ProductState& state) {
  // Starting from an array, not a default value, makes an empty list come out as [] instead of
  // null.
  Json conflicts = Json::array();
  for (const auto& [path, resolved] : state.Resolved) conflicts.push_back({{"path", path}, {"resolved", resolved}});
  Json unfinished = nullptr;
  if (const auto& journal = state.Unfinished) {
    unfinished = {{"started", orNull(RFC3339UTC(journal->Started))},
                  {"from", journal->From},
                  {"to", journal->To},
                  {"step", config::RunStepName(journal->Step)},
                  {"backup", journal->Backup}};
    // Given whatever the step is, unlike the lines, which leave it out while the step is
    // Committing.
    if (journal->Recovered != config::CommitRecovery::None) {
      unfinished["commit"] = config::CommitRecoveryName(journal->Recovered);
    }
  }
  Json backups = Json::array();
  for (const ListedBackup& listed : state.Backups) {
    Json run = nullptr;
    if (listed.Run) {
      run = {{"started", orNull(RFC3339UTC(listed.Run->Started))}, {"from", listed.Run->From}, {"to", listed.Run->To}};
    }
    // Both an unknown run and a run that began with no update applied give a null level. The "run"
    // member tells them apart: it is null for the first, and holds a negative "from" for the
    // second.
    const bool leveled = listed.Run && listed.Run->From >= 0;
    backups.push_back({{"path", listed.Backup.Path},
                       {"size", listed.Size ? Json(*listed.Size) : Json(nullptr)},
                       {"created", orNull(RFC3339UTC(listed.Backup.Created))},
                       {"last", listed.Last},
                       {"level", leveled ? Json(listed.Run->From) : Json(nullptr)},
                       {"run", run}});
  }
  Json unreadable = Json::array();
  for (const LoggedRun& run : state.Runs) {
    // Only runs without a readable log are listed here, with the path and the problem.
    if (!run.Log) unreadable.push_back({{"path", run.Path}, {"level", run.Level}, {"error", run.Problem}});
  }
  Json running = nullptr;
  // Null means that no run is going on; an object with a null pid means that one is, under an
  // unknown process number. A holder of 41 gives {"pid":41}, a holder of 0 gives {"pid":null}.
  if (state.Holder) running = {{"pid", *state.Holder > 0 ? Json(*state.Holder) : Json(nullptr)}};
  // The ordered JSON type keeps the members in the order written here. Channel and user stay
  // strings and are empty when there is none, whereas product and level become null.
  Json document{{"schema", statusSchema},
                {"mode", "status"},
                {"configured", true},
                {"folder", state.Folder},
                {"product", orNull(state.Pattern)},
                {"level", state.Level < 0 ? Json(nullptr) : Json(state.Level)},
                {"channel", state.Channel},
                {"user", state.User},
                {"running", running},
                {"conflicts", conflicts},
                {"unfinished", unfinished},
                {"revert_leftovers", state.RevertLeftovers},
                {"backups", backups},
                {"runs", HistoryRuns(state)},
                {"unreadable_logs", unreadable},
                {"unreadable_records", UnreadableRecords(state)},
                {"hold", state.Hold ? HoldJson(*state.Hold) : Json(nullptr)}};
  // As the lines: present only when a run from a bundle left one.
  if (!state.PendingSummaries.empty()) document["pending_summaries"] = state.PendingSummaries;
  // The same for the files whose conflicts keep the administrator's lines.
  if (!state.Kept.empty()) {
    Json kept = Json::array();
    for (const auto& [path, regions] : state.Kept) kept.push_back({{"path", path}, {"regions", regions}});
    document["kept"] = kept;
  }
  return dumped(document);
}

// Carries the same fixed members in the same order as StatusDocument, so a program can read both
// alike and look at "configured" to tell them apart.
std::string NeverRunDocument(const std::string& productRoot) {
  return dumped({{"schema", statusSchema},
                 {"mode", "status"},
                 {"configured", false},
                 {"folder", productRoot},
                 {"product", nullptr},
                 {"level", nullptr},
                 {"channel", ""},
                 {"user", ""},
                 {"running", nullptr},
                 {"conflicts", Json::array()},
                 {"unfinished", nullptr},
                 {"revert_leftovers", Json::array()},
                 {"backups", Json::array()},
                 {"runs", Json::array()},
                 {"unreadable_logs", Json::array()},
                 {"unreadable_records", Json::array()},
                 {"hold", nullptr}});
}

// Has no "configured" and no state; the "error" member marks it as a failure.
std::string StatusFailureDocument(std::string_view message) {
  return dumped({{"schema", statusSchema}, {"mode", "status"}, {"error", message}});
}

void StartStatusDocument() {
  console::KeepStandardOutputForDocument();
  // A program that reads the document cannot answer a question.
  console::ForbidPrompts();
  console::SetFailureReport(writeFailureDocument);
}

// `history` matters only for the lines, where the history follows after a blank line.
void ShowStatus(const std::optional<config::Installation>& installation, const std::string& productRoot, bool json,
                bool history) {
  if (!installation) {
    // Ends the process, so the installation is dereferenced below only when there is one.
    writeAndEnd(json ? NeverRunDocument(productRoot) : console::Shown(neverRunMsg, productRoot), json);
  }
  const ProductState state = ReadProductState(*installation);
  writeAndEnd(json ? StatusDocument(state) : statusText(state) + (history ? "\n" + HistoryText(state) : ""), json);
}

}  // namespace run
