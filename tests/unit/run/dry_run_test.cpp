/*
 * Fills in a plan with space figures by hand, so nothing is measured, and checks how PlanText and
 * PlanDocument show it. The plan first covers two file systems, then one, to see which members of
 * the document disappear.
 */
#include "run/dry_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace run {
namespace {

// The space of the run that follows closes the plan: one line per file
// system, the home's first, before the downloads and with the updates
// stored, and the same figures in the document.
TEST(DryRunSpaceTest, OneLineAndOneMemberPerFileSystem) {
  PlannedUpdates planned;
  planned.From = 10;
  planned.To = 20;
  planned.Updates = {{"0002", 20}};
  // A figure is the folder, the bytes needed and the bytes free. The product is short here: 2 MB
  // needed against 1 MB and 7 bytes, which the text shows as 1.0 MB while the document keeps
  // 1048583.
  planned.Space = {{"/home/admin/.kavo-updates", 3 << 20, 5 << 20}, {"/opt/store-server", 2 << 20, (1 << 20) + 7}};
  // The shortage moves to the home, 6 MB against 5 MB, so both wordings of "not enough" appear.
  // The product needs exactly what is free, and that counts as enough.
  planned.StoredSpace = {{"/home/admin/.kavo-updates", 6 << 20, 5 << 20}, {"/opt/store-server", 1 << 20, 1 << 20}};
  EXPECT_EQ(PlanText(planned, "stable"),
            "Plan: 1 update(s) on channel stable, level 10 -> 20: 0002 (20)\n"
            "Space: 3.0 MB needed in '/home/admin/.kavo-updates', 5.0 MB free.\n"
            "Space: 2.0 MB needed in '/opt/store-server', 1.0 MB free: not enough, a run would stop before its "
            "backup.\n"
            "Space with the updates stored: 6.0 MB needed in '/home/admin/.kavo-updates', 5.0 MB free: not enough, a "
            "run would stop before it installs them.\n"
            "Space with the updates stored: 1.0 MB needed in '/opt/store-server', 1.0 MB free.\n"
            "Nothing was changed: this was a dry run.\n");
  // The document tells the figures apart by position: the first goes under the plain name, the
  // second under the one starting with "product-". Sizes stay in bytes, and comparing parsed
  // objects leaves the order of keys out of it.
  const nlohmann::json document = nlohmann::json::parse(PlanDocument(planned, "store-server-5.1.0", "stable"));
  EXPECT_EQ(document["space"],
            (nlohmann::json{{"needed", 3 << 20}, {"available", 5 << 20}, {"folder", "/home/admin/.kavo-updates"}}));
  EXPECT_EQ(document["product-space"],
            (nlohmann::json{{"needed", 2 << 20}, {"available", (1 << 20) + 7}, {"folder", "/opt/store-server"}}));

  EXPECT_EQ(document["space-stored"],
            (nlohmann::json{{"needed", 6 << 20}, {"available", 5 << 20}, {"folder", "/home/admin/.kavo-updates"}}));
  EXPECT_EQ(document["product-space-stored"],
            (nlohmann::json{{"needed", 1 << 20}, {"available", 1 << 20}, {"folder", "/opt/store-server"}}));

  // Dropping the last figure of both lists leaves the home alone. The product's members must then
  // be absent, not null or zero.
  planned.Space.pop_back();
  planned.StoredSpace.pop_back();
  const nlohmann::json one = nlohmann::json::parse(PlanDocument(planned, "store-server-5.1.0", "stable"));
  EXPECT_FALSE(one.contains("product-space"));
  EXPECT_FALSE(one.contains("product-space-stored"));
}

}  // namespace
}  // namespace run
