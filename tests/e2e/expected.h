// Texts the tool prints, shared by the end-to-end cases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "build_settings.h"
#include "support/messages.h"

namespace e2e {

using support::KeywordLine;

inline const std::string Banner = "\n-------------- Welcome to KAVO Zu-rerev Updates --------------\n\n";

// The last line of a run that fails after it merged the product.
inline std::string MergedNote(long long level, const std::string& backup) {
  return KeywordLine("the product has been merged to level " + std::to_string(level) +
                     ", but the run did not finish; the next run finishes it, and 'update --revert' still goes back "
                     "to the backup '" +
                     backup + "'.");
}

inline const std::string Usage =
    "Usage:\n"
    "  update [flags]\n"
    "\n"
    "Flags:\n"
    "  -u, --username string            Specify your KAVO account email\n"
    "  -p, --password string            Specify your KAVO account password\n"
    "      --password-stdin             Read your KAVO account password from the first line of standard input\n"
    "  -c, --channel string             Specify your updates channel\n"
    "  -v, --verbose                    Enable verbose mode\n"
    "  -t, --timestamp int              Timestamp up to which updates should be retrieved\n"
    "      --continue                   Merge resolved conflicts\n"
    "      --accept string              With --continue, put this resolved file in place unchecked\n"
    "      --keep-mine string           With --continue, keep your lines in this file's conflicts, now and in later "
    "updates\n"
    "      --revert                     Revert to the previous state of the product\n"
    "      --revert-to string           Revert to the backup of that folder name, as --status lists it\n"
    "      --no-hold                    With --revert or --revert-to, hold no level back afterwards\n"
    "      --hold int                   Apply no update at or above this level until the hold is lifted\n"
    "      --for string                 With --hold, end the hold after this long (30m, 12h, 7d, 2w)\n"
    "      --until string               With --hold, end the hold at this date (YYYY-MM-DD, UTC)\n"
    "      --reason string              With --hold, why the updates are held\n"
    "      --unhold                     Lift the hold\n"
    "      --forget-resolution string   Forget the conflict resolutions recorded for this file\n"
    "      --ignore-hold                Apply updates at or above the held level, for this run\n"
    "  -d, --details                    View details of the updates\n"
    "      --version                    Display zu-rerev update version information\n"
    "      --status                     Show the state of the product and its updates\n"
    "      --history                    With --status, show what each of the last runs did\n"
    "  -n, --dry-run                    Show what an update would do, without changing the product\n"
    "      --json                       Print the outcome as one JSON document (--status, --dry-run, a run)\n"
    "      --bundle-create string       Write the updates of a run into this bundle file\n"
    "      --from-level int             With --bundle-create, the level the bundle starts from\n"
    "      --to-level int               With --bundle-create, the level up to which updates are bundled\n"
    "      --sign-key string            With --bundle-create, sign the bundle with this Ed25519 PEM key\n"
    "      --request string             With --bundle-create, leave out what this request's store holds\n"
    "      --bundle-request string      Write what a bundle for this product needs into this file\n"
    "      --bundle string              Update from this bundle file, without a connection\n"
    "  -h, --help                       help for update\n";

// The end of a revert that put a backup in the product's place.
inline std::string Reverted(const std::string& product) {
  return "Successfully reverted to the previous state.\nThe product folder " + product +
         " is a new folder now: a shell whose current folder was inside it must 'cd' into it again.\n";
}

// The line of a revert that set a hold at that level.
inline std::string HeldAfterRevert(int64_t level) {
  return "Updates at level " + std::to_string(level) +
         " and above are held, so that no run applies again what the revert took away. 'update --unhold' lifts the "
         "hold; 'update --ignore-hold' ignores it for one run.\n";
}

// The line of a revert of a backup without manifest, which an earlier
// version of the tool took.
inline std::string Unverified(const std::string& backup) {
  return KeywordLine("the backup '" + backup +
                     "' has no manifest (an earlier version of the tool took it): it could not be verified.");
}

// The connection advice with the contact page built into the tool.
inline const std::string ConnectionProblem = support::ConnectionProblem(UPDATE_CONTACT_PAGE_URL);

inline const std::string Authenticating = "Authenticating...\n";
inline const std::string LoggedIn = Authenticating + "Done!\n";

// The end of a run that replaced the tool with a newer version.
inline const std::string ToolUpdated = "Zu-rerev updates tool as been updated. Please re-run the tool.\n";

// The first lines of a registration.
inline const std::string AddingProduct =
    "Adding product to KAVO Zu-Rerev updates...\nConnecting to KAVO Update Server...\n";
// Where a first run that has logged in stops when the service's catalog does
// not hold the product.
inline const std::string UnknownProduct = AddingProduct + KeywordLine("product 'store-server-5.1.0' is not available.");
// A registered product's update check when the service has no updates for
// it on the channel: the run ends there, with status 0.
inline std::string NoUpdates(const std::string& product = "store-server-5.1.0", const std::string& channel = "stable") {
  return "Checking updates for " + product + " via " + channel + " channel...\n\n0 update(s) available.\n";
}

// The end of a merge that left the listed files in conflict, each with its
// marked-up merge beside it.
inline std::string ConflictsLeft(const std::vector<std::string>& files) {
  std::string text =
      "Merging configurations...\nMerging configurations failed.\nConflicts found in the following file(s). Please "
      "review the below file(s), resolve conflicts, and save with '.final' extension. Then, issue the command with "
      "the option '--continue'\n";
  for (const std::string& file : files) text += file + "\n";
  return text + support::MergedHint;
}

// Text from the service or a file that would clear the screen and forge a
// line of the tool's own, and how the tool shows it.
inline const std::string HostileText = "\x1b[2J\nkavo-update: Successfully reverted";
inline const std::string HostileShown = "?[2J?kavo-update: Successfully reverted";

inline std::string UnreadableInput(const std::string& reason) {
  return KeywordLine("\nunable to read your input reason: " + reason);
}

}  // namespace e2e
