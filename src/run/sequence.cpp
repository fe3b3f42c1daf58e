#include "run/sequence.h"

#include "config/config.h"
#include "config/home_runs.h"
#include "config/paths.h"
#include "fs/files.h"
#include "product/backup.h"
#include "product/registration.h"
#include "run/driver.h"
#include "service/token.h"
#include "session/channel.h"
#include "session/login.h"
#include "session/self_update.h"
#include "settings/settings.h"
#include "updates/listing.h"

namespace run {

namespace {

// A stored user name always leads first to renewing the stored tokens; the
// credential login follows when there is none or the service refused them.
void authenticate(config::InPlaceConfig& record, const RunFlags& flags) {
  if (!record.Username.empty() && service::Authenticate(record)) return;
  session::AuthenticateUsingCredentials(flags.Username, flags.Password);
}

}  // namespace

void UpdateProduct(const RunFlags& flags) {
  config::InPlaceConfig& record = config::GetInPlaceConfig();
  // Before anything of this run's lies in the home that runs of other
  // products share.
  config::JoinHomeRuns(record.InPlaceHome);
  authenticate(record, flags);
  session::CheckForLatestInPlaceClient(settings::InPlaceUpdatesVersion);
  if (record.Product.IsEmpty()) {
    const std::string source = config::ProductTxtPath(record.ActiveProdFolder);
    const std::string pattern = fs::ReadFile(source);
    product::CheckProductPattern(pattern, source);
    product::AddProductToConfig(record, pattern);
  }
  session::AddChannel(flags.Channel, record.Username);
  if (updates::ViewSummary(record, flags.UserGivenTimestamp) <= 0) return;
  record = product::Backup(record);
  ApplyUpdates(record, flags.UserGivenTimestamp);
}

}  // namespace run
