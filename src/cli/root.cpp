/*
 * Turns a command line into one mode of the tool and hands control to it. Execute parses into a
 * Flags value, works out which options were really given, starts the JSON document if one is due,
 * refuses combinations that do not fit, and then reads the password and the configuration.
 * ExecuteApplication refuses two modes at once and walks a chain of ifs to the chosen one; a plain
 * update run is what remains at the end. The order carries the guarantees: refusals of the command
 * line come before anything is read or created, and the code after a refusal counts on that call
 * not returning.
 */
#include "cli/root.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "cli/help.h"
#include "cli/startup.h"
#include "cli/version.h"
#include "config/config.h"
#include "config/home_runs.h"
#include "console/exits.h"
#include "console/interrupts.h"
#include "console/output.h"
#include "console/prompt.h"
#include "product/continue_merge.h"
#include "product/merge.h"
#include "product/revert.h"
#include "run/bundle.h"
#include "run/dry_run.h"
#include "run/hold.h"
#include "run/product_state.h"
#include "run/run_document.h"
#include "run/sequence.h"
#include "run/status.h"

namespace cli {

namespace {

constexpr const char* shortDescription = "The Zu-rerev Updates tool keeps your KAVO product up-to-date";
constexpr const char* jsonWithOtherModeMsg =
    "'--json' goes with '--status', '--dry-run' or an update run, not with '--continue', '--revert', "
    "'--revert-to', '--hold', '--unhold', '--forget-resolution' or '--version'.";
constexpr const char* acceptWithoutContinueMsg = "'--accept' goes only with '--continue'.";
constexpr const char* keepMineWithoutContinueMsg = "'--keep-mine' goes only with '--continue'.";
constexpr const char* holdDetailWithoutHoldMsg = "'--for', '--until' and '--reason' go only with '--hold'.";
constexpr const char* forAndUntilMsg = "'--for' and '--until' do not go together: give one.";
constexpr const char* noHoldWithoutRevertMsg = "'--no-hold' goes only with '--revert' or '--revert-to'.";
constexpr const char* ignoreHoldInModeMsg = "'--ignore-hold' goes only with an update run or '--dry-run'.";
constexpr const char* historyWithoutStatusMsg = "'--history' goes only with '--status'.";
constexpr const char* twoPasswordsMsg =
    "'--password' and '--password-stdin' cannot go together: give the password one way.";
constexpr const char* passwordStdinTerminalMsg =
    "'--password-stdin' reads the password from a pipe or a file, not from a terminal: leave it out to be asked for it "
    "without echo.";
constexpr const char* unreadablePasswordMsg = "unable to read the password from standard input";
// Far above any real password; a bound on what a pipe can make the tool hold.
constexpr size_t maxPasswordBytes = 4096;
constexpr const char* levelsWithoutCreateMsg = "'--from-level' and '--to-level' go only with '--bundle-create'.";
constexpr const char* signKeyWithoutCreateMsg = "'--sign-key' goes only with '--bundle-create'.";
constexpr const char* requestWithoutCreateMsg = "'--request' goes only with '--bundle-create'.";
constexpr const char* jsonWithRequestMsg = "'--json' does not go with '--bundle-request'.";
constexpr const char* twoCapsMsg = "'--to-level' and '--timestamp' name different levels; give one of them.";
constexpr const char* timestampWithBundleMsg =
    "'--timestamp' does not go with '--bundle': a bundle brings the product to the level it was made for.";
constexpr const char* jsonWithCreateMsg = "'--json' does not go with '--bundle-create'.";
constexpr const char* welcomeBanner = "\n-------------- Welcome to KAVO Zu-rerev Updates --------------\n\n";

// The options are bound to the caller's variables by reference, so parse() writes straight into
// flags and positional, and both must outlive the returned app. An option that takes a value sets
// just that value; whether it was given at all has to be asked of the app afterwards, which is why
// Execute keeps the app after the parse.
std::unique_ptr<CLI::App> makeCommand(Flags& flags, std::vector<std::string>& positional) {
  auto app = std::make_unique<CLI::App>(shortDescription, "update");
  app->formatter(std::make_shared<HelpFormatter>());
  app->add_option("-u,--username", flags.Username, "Specify your KAVO account email")->type_name("string");
  app->add_option("-p,--password", flags.Password, "Specify your KAVO account password")->type_name("string");
  app->add_flag("--password-stdin", flags.PasswordStdin,
                "Read your KAVO account password from the first line of standard input");
  app->add_option("-c,--channel", flags.Channel, "Specify your updates channel")->type_name("string");
  app->add_flag("-v,--verbose", flags.Verbose, "Enable verbose mode");
  app->add_option("-t,--timestamp", flags.UserGivenTimestamp, "Timestamp up to which updates should be retrieved")
      ->type_name("int");
  app->add_flag("--continue", flags.Continue, "Merge resolved conflicts");
  // One file for each --accept, so that a word after it stays a word.
  app->add_option("--accept", flags.AcceptedFiles, "With --continue, put this resolved file in place unchecked")
      ->type_name("string")
      ->allow_extra_args(false);
  app->add_option("--keep-mine", flags.KeptFiles,
                  "With --continue, keep your lines in this file's conflicts, now and in later updates")
      ->type_name("string")
      ->allow_extra_args(false);
  app->add_flag("--revert", flags.Revert, "Revert to the previous state of the product");
  app->add_option("--revert-to", flags.RevertToName, "Revert to the backup of that folder name, as --status lists it")
      ->type_name("string");
  app->add_flag("--no-hold", flags.NoHold, "With --revert or --revert-to, hold no level back afterwards");
  app->add_option("--hold", flags.HoldLevel, "Apply no update at or above this level until the hold is lifted")
      ->type_name("int");
  app->add_option("--for", flags.HoldForText, "With --hold, end the hold after this long (30m, 12h, 7d, 2w)")
      ->type_name("string");
  app->add_option("--until", flags.HoldUntilText, "With --hold, end the hold at this date (YYYY-MM-DD, UTC)")
      ->type_name("string");
  app->add_option("--reason", flags.HoldReasonText, "With --hold, why the updates are held")->type_name("string");
  app->add_flag("--unhold", flags.Unhold, "Lift the hold");
  app->add_option("--forget-resolution", flags.ForgetName, "Forget the conflict resolutions recorded for this file")
      ->type_name("string");
  app->add_flag("--ignore-hold", flags.IgnoreHold, "Apply updates at or above the held level, for this run");
  app->add_flag("-d,--details", flags.Details, "View details of the updates");
  app->add_flag("--version", flags.Version, "Display zu-rerev update version information");
  app->add_flag("--status", flags.Status, "Show the state of the product and its updates");
  app->add_flag("--history", flags.History, "With --status, show what each of the last runs did");
  app->add_flag("-n,--dry-run", flags.DryRun, "Show what an update would do, without changing the product");
  app->add_flag("--json", flags.Json, "Print the outcome as one JSON document (--status, --dry-run, a run)");
  app->add_option("--bundle-create", flags.BundleCreate, "Write the updates of a run into this bundle file")
      ->type_name("string");
  app->add_option("--from-level", flags.FromLevel, "With --bundle-create, the level the bundle starts from")
      ->type_name("int");
  app->add_option("--to-level", flags.ToLevel, "With --bundle-create, the level up to which updates are bundled")
      ->type_name("int");
  app->add_option("--sign-key", flags.SignKey, "With --bundle-create, sign the bundle with this Ed25519 PEM key")
      ->type_name("string");
  app->add_option("--request", flags.Request, "With --bundle-create, leave out what this request's store holds")
      ->type_name("string");
  app->add_option("--bundle-request", flags.BundleRequest, "Write what a bundle for this product needs into this file")
      ->type_name("string");
  app->add_option("--bundle", flags.Bundle, "Update from this bundle file, without a connection")->type_name("string");
  // Positional arguments are accepted and ignored, but for words that
  // name a flag or a mode.
  app->add_option("args", positional)->expected(0, -1);
  // Re-adding the help switch puts it at the end of the flag list.
  app->set_help_flag("-h,--help", "help for update");
  return app;
}

// Words that are not flags would run a whole update: one that names a flag
// of the tool is refused before anything happens.
void refuseModeWords(const CLI::App& app, const std::vector<std::string>& positional) {
  // get_lnames() yields long names without their dashes, so the word "revert" matches --revert and
  // is refused, while "foo" matches nothing and stays ignored. One-letter names are not compared:
  // "v" passes. New flags are covered without a change here, since the list comes from the app
  // itself.
  for (const std::string& word : positional) {
    for (const CLI::Option* option : app.get_options()) {
      for (const std::string& name : option->get_lnames()) {
        if (name != word) continue;
        console::PrintErrorMessageAndExit(
            fmt::format("'{}' is not a command: flags start with two dashes, as in 'update --{}'.", word, name));
      }
    }
  }
}

// The flags of a hold go with the mode they serve, or refuse the run before
// anything happens.
void refuseMisplacedHoldFlags(const Flags& flags) {
  // HoldFor, HoldUntil, HoldReason, Hold and RevertTo are not set by the parser but by Execute
  // from the option counts, so this check works only after those assignments. It asks whether an
  // option was given, not what it holds, so an empty --reason without --hold is refused too.
  if ((flags.HoldFor || flags.HoldUntil || flags.HoldReason) && !flags.Hold) {
    console::PrintErrorMessageAndExit(holdDetailWithoutHoldMsg);
  }
  if (flags.HoldFor && flags.HoldUntil) console::PrintErrorMessageAndExit(forAndUntilMsg);
  if (flags.NoHold && !flags.Revert && !flags.RevertTo) console::PrintErrorMessageAndExit(noHoldWithoutRevertMsg);
  if (flags.IgnoreHold && (flags.Continue || flags.Revert || flags.RevertTo || flags.Version || flags.Status ||
                           flags.Hold || flags.Unhold)) {
    console::PrintErrorMessageAndExit(ignoreHoldInModeMsg);
  }
}

// A password handed over by a program on standard input, where no other
// user can read it, as they can the flags of a running process.
std::string passwordFromStandardInput(const Flags& flags) {
  // Both refusals come before the first read, so a refused call takes nothing from the pipe. An
  // empty --password value counts as none here.
  if (!flags.Password.empty()) console::PrintErrorMessageAndExit(twoPasswordsMsg);
  if (::isatty(STDIN_FILENO) == 1) console::PrintErrorMessageAndExit(passwordStdinTerminalMsg);
  std::string password;
  // The bound is handed to the reader, so the limit applies while reading and not to a string
  // already held in memory. A failed read ends the process here and does not go on with an empty
  // password.
  if (auto err = console::ReadSecretLine(password, maxPasswordBytes)) {
    console::HandleErrorAndExit(unreadablePasswordMsg, err);
  }
  return password;
}

// -n, alone or among other one-letter flags (-vn); after a letter that
// takes a value the rest of the word is that value.
bool namesShortDryRun(std::string_view word) {
  // Leaves out a lone "-" and anything that starts with two dashes; "--dry-run" is matched by the
  // caller.
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (const char letter : word.substr(1)) {
    if (letter == 'n') return true;
    // The letters v, d and h take no value, so the scan may go on past them: "-vn" passes v, then
    // finds n. In "-pn" the p stops it, because the n there is the password. A new one-letter flag
    // without a value in makeCommand has to be added here, or a dry run grouped behind it would be
    // taken for an update run.
    if (letter != 'v' && letter != 'd' && letter != 'h') return false;
  }
  return false;
}

// A command line the parser refused still owes --json its document: the
// mode is read from the words as given, since the parse did not finish.
// Nothing is started for --json beside a mode that has no document.
void startDocumentOfRefusedLine(int argc, char** argv) {
  bool json = false;
  bool status = false;
  bool dryRun = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // A bare "--" ends the flags, so words after it are plain arguments even if they look like a
    // mode.
    if (word == "--") break;
    // Cuts off an attached value: "--hold=5" becomes "--hold". Without an equals sign find() gives
    // npos and substr() keeps the whole word.
    const std::string_view name = word.substr(0, word.find('='));
    constexpr std::string_view withoutDocument[] = {
        "--continue",          "--revert",        "--revert-to",     "--hold", "--unhold", "--version",
        "--forget-resolution", "--bundle-create", "--bundle-request"};
    // One such mode anywhere before "--" settles it, wherever --json stands. The list has to stay
    // in step with the modes Execute refuses beside --json, so that a line gets the same treatment
    // whether or not it parses.
    if (std::find(std::begin(withoutDocument), std::end(withoutDocument), name) != std::end(withoutDocument)) return;
    json = json || word == "--json";
    status = status || name == "--status";
    dryRun = dryRun || name == "--dry-run" || namesShortDryRun(word);
  }
  if (!json) return;
  // Status is asked before dry run, in the same order as in Execute, so a line naming both gets
  // the same kind of document on either path.
  if (status) {
    run::StartStatusDocument();
  } else if (dryRun) {
    run::StartDryRunDocument();
  } else {
    run::StartRunDocument();
  }
}

}  // namespace

// Interrupts are still held on entry. Each path releases them at the point where it can afford to
// be cut short: the two catch blocks at once, the normal path after the JSON guard is set up and
// the flag combinations are checked.
void Execute(int argc, char** argv) {
  Flags flags;
  std::vector<std::string> positional;
  auto app = makeCommand(flags, positional);
  // CallForHelp derives from ParseError, so its handler must stand first; the other way round,
  // --help would be reported as an error.
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    console::ReleaseInterrupts();
    if (auto err = console::WriteOut(app->help())) console::HandleErrorAndExit(console::unableToWriteOutputMsg, err);
    return;
  } catch (const CLI::ParseError& e) {
    console::ReleaseInterrupts();
    console::WriteErr(console::Shown("Error: {}\n", e.what()) + UsageText(*app) + "\n");
    // The document is started before the error is handed over, so that the failure has a document
    // to end up in; started later, it would come after the process has ended.
    startDocumentOfRefusedLine(argc, argv);
    console::HandleErrorAndExit("cannot execute application", console::Error{e.what()});
  }
  // Counts tell "given" from "left at its default", which the values cannot: "--hold 0" and no
  // --hold both leave HoldLevel at 0, but the count is 1 in the first case and 0 in the second.
  // The checks below and ExecuteApplication rely on these fields.
  flags.RevertTo = app->get_option("--revert-to")->count() > 0;
  flags.Hold = app->get_option("--hold")->count() > 0;
  flags.Forget = app->get_option("--forget-resolution")->count() > 0;
  flags.HoldFor = app->get_option("--for")->count() > 0;
  flags.HoldUntil = app->get_option("--until")->count() > 0;
  flags.HoldReason = app->get_option("--reason")->count() > 0;
  flags.FromLevelGiven = app->get_option("--from-level")->count() > 0;
  const bool creating = app->get_option("--bundle-create")->count() > 0;
  // --json with a mode that puts out no document is refused as it stands;
  // every later refusal of the command line is that mode's document.
  if (app->get_option("--bundle-request")->count() > 0 && flags.Json) {
    console::PrintErrorMessageAndExit(jsonWithRequestMsg);
  }
  if (creating && flags.Json) console::PrintErrorMessageAndExit(jsonWithCreateMsg);
  // From here on every way out owes the document of the mode, an interrupt
  // included: the guard is in place before the interrupts held since the
  // start go through.
  std::unique_ptr<console::InterruptRegistration> interrupts;
  // With --status beside another mode, such as --continue, the status branch wins here, and the
  // clash is refused later by the mode count in ExecuteApplication, inside the status document.
  if (flags.Json) {
    if (flags.Status) {
      run::StartStatusDocument();
    } else if (flags.DryRun) {
      run::StartDryRunDocument();
    } else if (flags.Continue || flags.Revert || flags.RevertTo || flags.Hold || flags.Unhold || flags.Forget ||
               flags.Version) {
      console::PrintErrorMessageAndExit(jsonWithOtherModeMsg);
    } else {
      run::StartRunDocument();
    }
    // The registration is held by a variable of Execute, not of this block, so it stays in force
    // through ExecuteApplication until Execute returns.
    interrupts = run::HandleRunInterrupts();
  }
  if (!flags.AcceptedFiles.empty() && !flags.Continue) console::PrintErrorMessageAndExit(acceptWithoutContinueMsg);
  if (!flags.KeptFiles.empty() && !flags.Continue) console::PrintErrorMessageAndExit(keepMineWithoutContinueMsg);
  if (flags.History && !flags.Status) console::PrintErrorMessageAndExit(historyWithoutStatusMsg);
  const bool toLevelGiven = app->get_option("--to-level")->count() > 0;
  if ((flags.FromLevelGiven || toLevelGiven) && !creating) console::PrintErrorMessageAndExit(levelsWithoutCreateMsg);
  if (app->get_option("--sign-key")->count() > 0 && !creating)
    console::PrintErrorMessageAndExit(signKeyWithoutCreateMsg);
  if (app->get_option("--request")->count() > 0 && !creating)
    console::PrintErrorMessageAndExit(requestWithoutCreateMsg);
  // Zero stands for "no cap" in both fields. Levels 5 and 7 are refused, 5 and 5 agree and pass,
  // and 0 with 7 passes and leaves 7 as the cap for the bundle.
  if (flags.ToLevel != 0 && flags.UserGivenTimestamp != 0 && flags.ToLevel != flags.UserGivenTimestamp) {
    console::PrintErrorMessageAndExit(twoCapsMsg);
  }
  if (app->get_option("--bundle")->count() > 0 && flags.UserGivenTimestamp != 0) {
    console::PrintErrorMessageAndExit(timestampWithBundleMsg);
  }
  refuseMisplacedHoldFlags(flags);
  // Held interrupts go through here, before the password is read: that read can wait on a pipe for
  // as long as the writer likes, and the user must be able to break it off.
  console::ReleaseInterrupts();
  refuseModeWords(*app, positional);
  // Comes after the last check of the command line, so a refused line does not consume the input,
  // and before InitConfig and ExecuteApplication, which get the flags with the password already in
  // place.
  if (flags.PasswordStdin) flags.Password = passwordFromStandardInput(flags);
  const Startup started = InitConfig(flags);
  ExecuteApplication(flags, started);
}

// The calls for --status, --continue, --forget-resolution, --revert, --hold, --unhold and
// --version have no return behind them: this function counts on them to end the process. If one
// came back, control would run on down the chain and could reach a real update. The bundle modes,
// dry runs and updates do come back, and return to Execute.
void ExecuteApplication(const Flags& flags, const Startup& started) {
  // The banner and notice go to standard error, which keeps standard output free for a JSON
  // document.
  console::WriteErr(welcomeBanner);
  console::WriteErr(started.FolderNotice);
  // Each mode adds one to the sum below, and two or more are refused. "--revert --status" gives 2.
  // "--bundle b --dry-run" gives 1, because the bundle's term drops out beside a dry run, while
  // "--bundle b --status" gives 2.
  const bool creating = !flags.BundleCreate.empty();
  const bool fromBundle = !flags.Bundle.empty();
  const bool requesting = !flags.BundleRequest.empty();
  // A dry run from a bundle is one mode.
  if (int(flags.Continue) + int(flags.Revert) + int(flags.RevertTo) + int(flags.Version) + int(flags.Status) +
          int(flags.DryRun) + int(creating) + int(fromBundle && !flags.DryRun) + int(requesting) + int(flags.Hold) +
          int(flags.Unhold) + int(flags.Forget) >=
      2) {
    console::PrintErrorMessageAndExit("too many flags.");
  }
  // The state is read as it is: nothing is created for it.
  if (flags.Status) {
    // The installation record may be absent here, so it is passed as an optional with the product
    // folder beside it. The code below dereferences the record without a check, so it must not be
    // reached from this branch.
    run::ShowStatus(started.Record ? std::optional(config::InstallationOf(*started.Record)) : std::nullopt,
                    started.ProductFolder, flags.Json, flags.History);
  }
  const config::InPlaceConfig& record = *started.Record;
  // From here on the home folders exist for every remaining mode, including --version and
  // --dry-run.
  config::CreateInPlaceHomeAndFolders(record.InPlaceHome);
  config::ConfigWriter writer(config::ConfigFilePath(record.ActiveProdFolder), record);
  const config::Installation installation = config::InstallationOf(record);

  // --continue and --revert remove what killed runs left in the home, as a
  // run does, when no other run of the home is at work.
  if (flags.Continue || flags.Revert || flags.RevertTo) config::JoinHomeRuns(record.InPlaceHome);
  if (flags.Continue) {
    // The levels of the update that left the conflicts: the last two logs.
    const std::vector<run::LoggedRun> runs = run::LoggedRuns(installation.ProductRoot);
    const int64_t to = run::LevelOf(runs);
    // With logs at levels 10, 20 and 30 this gives 20, the one before the last. With fewer than
    // two logs it gives -1; the size check also keeps the unsigned subtraction from wrapping
    // round.
    const int64_t from = runs.size() >= 2 ? runs[runs.size() - 2].Level : -1;
    product::ContinueMerge(installation, flags.AcceptedFiles, flags.KeptFiles, from, to);
  }
  if (flags.Forget) product::ForgetResolution(installation, flags.ForgetName);
  // Left empty under --no-hold, which is how the revert learns that no hold is wanted. Otherwise
  // the revert calls it with the name of a backup. It captures installation by reference, which is
  // sound because it is used only within this function, while installation is alive.
  product::HoldAfterRevert holdAfter;
  if (!flags.NoHold) {
    holdAfter = [&installation](const std::string& backup) {
      return run::HoldAfterRevert(installation.ProductRoot, backup);
    };
  }
  if (flags.Revert || flags.RevertTo) {
    // Read before the revert begins, so it is the level the logs show going in.
    const int64_t level = run::LevelOf(run::LoggedRuns(installation.ProductRoot));
    // Must end the process: otherwise a plain --revert would go on to RevertToBackup with an empty
    // folder name.
    if (flags.Revert) product::RevertToLastBackup(installation, writer, level, holdAfter);
    product::RevertToBackup(installation, writer, flags.RevertToName, level, holdAfter);
  }
  if (flags.Hold) {
    // The texts of --for and --until travel unparsed, and as optionals, so an empty text that was
    // given differs from an option left out. The reason has no such distinction: left out, it is
    // an empty string.
    run::SetHold(installation, writer,
                 run::HoldRequest{.Level = flags.HoldLevel,
                                  .For = flags.HoldFor ? std::optional(flags.HoldForText) : std::nullopt,
                                  .Until = flags.HoldUntil ? std::optional(flags.HoldUntilText) : std::nullopt,
                                  .Reason = flags.HoldReasonText});
  }
  if (flags.Unhold) run::LiftHold(installation, writer);
  if (flags.Version) ShowVersion();

  if (requesting) {
    run::WriteBundleRequest(installation, RunFlagsOf(flags), flags.BundleRequest);
    return;
  }
  if (creating) {
    // A request that cannot be read is refused before any request is sent.
    std::optional<run::BundleRequest> request;
    if (!flags.Request.empty()) request = run::ReadBundleRequestOrExit(flags.Request);
    // "--from-level 0" passes the level 0, while leaving it out passes no level. For the cap,
    // --to-level goes first and --timestamp fills in when it is 0; Execute has refused two
    // different non-zero values, so the choice drops nothing the user asked for.
    run::CreateBundle(installation, writer, RunFlagsOf(flags),
                      {.Target = flags.BundleCreate,
                       .FromLevel = flags.FromLevelGiven ? std::optional(flags.FromLevel) : std::nullopt,
                       .LevelCap = flags.ToLevel != 0 ? flags.ToLevel : flags.UserGivenTimestamp,
                       .SignKey = flags.SignKey,
                       .Request = request});
    return;
  }
  if (fromBundle) {
    // Every check of the bundle, and of the bundle against the product,
    // before anything is written.
    const run::OpenedBundle bundle =
        run::OpenBundleOrExit(flags.Bundle, {.KeysFolder = config::TrustedKeysFolder(installation.Home),
                                             .Required = installation.SignedBundlesOnly,
                                             .Setting = config::ConfigFilePath(installation.ProductRoot)});
    // Both the dry run and the real one below must take these prepared flags, not the plain ones.
    // Their timestamp starts from 0, since Execute refuses --timestamp beside --bundle.
    const run::RunFlags bundleFlags = run::PrepareBundleRun(installation, bundle, RunFlagsOf(flags));
    // Passing this exchange, together with the prepared flags, is what sets the bundle paths apart
    // from the plain dry run and update at the end.
    const run::BundleExchange exchange(bundle);
    if (flags.DryRun) {
      run::DryRun(installation, writer, bundleFlags, flags.Json, exchange);
      return;
    }
    // Recorded for a real run, ahead of the update itself; the dry run has already returned.
    run::RecordRunProduct(installation);
    const std::string summary = run::UpdateProduct(installation, writer, bundleFlags, exchange);
    // Ends the document Execute started. A dry run is handed flags.Json instead and needs no such
    // step here.
    if (flags.Json) run::EndRunDocument(summary);
    return;
  }
  if (flags.DryRun) {
    run::DryRun(installation, writer, RunFlagsOf(flags), flags.Json);
    return;
  }
  // No mode was named, so this is the plain update. A new mode needs its branch, and its way out,
  // above this point, as well as a term in the mode count.
  run::RecordRunProduct(installation);
  const std::string summary = run::UpdateProduct(installation, writer, RunFlagsOf(flags));
  if (flags.Json) run::EndRunDocument(summary);
}

}  // namespace cli
