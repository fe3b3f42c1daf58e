/*
 * Checks that the search for a newer tool gives up before any request when the build has no
 * version, with the reason in the verbose log and exit status 0.
 */
#include "session/self_update.h"

#include <gtest/gtest.h>

#include "console/log.h"
#include "support/run.h"
#include "support/server_process.h"

namespace {

TEST(CheckForLatestInPlaceClient, BuildWithoutAVersionAsksNothing) {
  support::LocalServiceProcess service({.RecordRequests = true});
  config::InPlaceConfig record;
  record.Repositories["kavo"] = config::UpdateRepository{true, "r", service.URL(), "", "", "", "token"};
  EXPECT_EQ(support::RunInChild([&record] {
              console::EnableVerboseMode();
              session::CheckForLatestInPlaceClient(config::InstallationOf(record), "");
            }),
            (support::Result{"",
                             "Checking for the latest Zu-Rerev version...\n"
                             "Zu-Rerev version is not defined, hence skipping Zu-Rerev update check.\n\n",
                             0}));
  // The record names a running service, so an empty list is due to the missing version.
  EXPECT_TRUE(service.Requests().empty());
}

}  // namespace
