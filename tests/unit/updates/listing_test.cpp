// The update listing's order, the required-update list made from it, the
// archive file names and the addresses of the check and the listing.
#include "updates/listing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using updates::UpdateResponse;
using updates::UpdatesInfo;
using updates::UpdatesResponse;

// A row of test input for listing(). When the URL is left empty, listing() makes up an address
// that ends in the number, so a row can be just a number and a level.
struct Listed {
  std::string Number;
  int64_t Level = 0;
  std::string URL = "";
};

// Builds the service's listing from the rows without reordering them, which leaves the sorting to
// the code under test. The MD5 text holds both the number and the level, as in "md5-0123-42", so
// two updates that share a number still differ.
UpdatesResponse listing(const std::vector<Listed>& updates) {
  UpdatesResponse out;
  out.PlatformName = "basalt";
  for (const Listed& u : updates) {
    UpdatesInfo info;
    info.UpdateNo = u.Number;
    info.Timestamp = u.Level;
    info.DownloadURL = u.URL.empty() ? "https://h/a/KAVO-BASALT-UPDATE-4.9.0-" + u.Number + ".zip" : u.URL;
    info.MD5 = "md5-" + u.Number + "-" + std::to_string(u.Level);
    info.JWT = "jwt-" + u.Number;
    out.Updates.push_back(info);
  }
  return out;
}

// Each update as "<number>@<level>", in list order.
std::vector<std::string> order(const std::vector<updates::UpdateInfo>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u.UpdateNo + "@" + std::to_string(u.Timestamp));
  return out;
}

// Sorts the service's listing first and builds the required list from the result, since the
// expected list and the duplicate kept in the map are both stated in level order.
TEST(UpdateListing, SortsByLevelKeepingTheServiceOrderOfEqualLevels) {
  struct Case {
    std::string Name;
    std::vector<Listed> Updates;
    std::vector<std::string> List;
    // The level the map holds for each number.
    std::map<std::string, int64_t> Map;
  };
  // The numbers in the equal-levels case are out of alphabetical order on purpose: b, d, a, c, e
  // at 20, 10, 20, 10, 20 must become d, c, b, a, e. A sort that broke ties by number would put c
  // before d and fail.
  const Case cases[] = {
      {"ascending from any order",
       {{"0003", 30}, {"0001", 10}, {"0002", 20}},
       {"0001@10", "0002@20", "0003@30"},
       {{"0001", 10}, {"0002", 20}, {"0003", 30}}},
      {"equal levels stay in the service's order",
       {{"b", 20}, {"d", 10}, {"a", 20}, {"c", 10}, {"e", 20}},
       {"d@10", "c@10", "b@20", "a@20", "e@20"},
       {{"a", 20}, {"b", 20}, {"c", 10}, {"d", 10}, {"e", 20}}},
      {"negative levels sort below positive ones",
       {{"x", 5}, {"y", -7}, {"z", 0}},
       {"y@-7", "z@0", "x@5"},
       {{"x", 5}, {"y", -7}, {"z", 0}}},
      {"a duplicate number: the list keeps both, the map the later in level order",
       {{"0001", 30}, {"0002", 20}, {"0001", 10}},
       {"0001@10", "0002@20", "0001@30"},
       {{"0001", 30}, {"0002", 20}}},
      {"nothing listed", {}, {}, {}},
  };
  for (const Case& c : cases) {
    UpdatesResponse listed = listing(c.Updates);
    updates::SortByLevel(listed);
    UpdateResponse required;
    // With a duplicate number the map keeps the entry that comes later after the sort. For
    // 0001@30, 0002@20, 0001@10 the sorted list ends in 0001@30, so the map holds 30 for 0001,
    // although the service sent that entry first.
    updates::PopulateRequiredUpdateList(listed, required);
    EXPECT_EQ(order(required.UpdatesList), c.List) << c.Name;
    std::map<std::string, int64_t> map;
    // Checks that the key agrees with the number inside the entry, then reduces the map to number
    // and level so that one comparison also catches extra or absent entries.
    for (const auto& [number, info] : required.UpdatesMap) {
      EXPECT_EQ(info.UpdateNo, number) << c.Name;
      map[number] = info.Timestamp;
    }
    EXPECT_EQ(map, c.Map) << c.Name;

    // The required list sorts the same way.
    UpdateResponse reversed;
    // Reversing also turns round the updates of equal level. The equal-levels list becomes e, a,
    // b, c, d and sorts to c, d, e, a, b, which is not the first order, so just the levels are
    // compared below.
    reversed.UpdatesList.assign(required.UpdatesList.rbegin(), required.UpdatesList.rend());
    updates::SortByLevel(reversed);
    std::vector<std::string> levels, expectedLevels;
    for (const auto& u : reversed.UpdatesList) levels.push_back(std::to_string(u.Timestamp));
    for (const auto& u : required.UpdatesList) expectedLevels.push_back(std::to_string(u.Timestamp));
    EXPECT_EQ(levels, expectedLevels) << c.Name;
  }
}

// The address is given here rather than made up by listing(), and the file name expected at the
// end is the last part of that same address.
TEST(UpdateListing, TheRequiredListCopiesEachUpdatesDownloadData) {
  UpdateResponse required;
  updates::PopulateRequiredUpdateList(listing({{"0123", 42, "https://h/x/KAVO-BASALT-UPDATE-4.4.0-0123.zip"}}),
                                      required);
  // Stops the test on an empty list, because the next line takes a reference to element 0.
  ASSERT_EQ(required.UpdatesList.size(), 1u);
  const updates::UpdateInfo& u = required.UpdatesList[0];
  EXPECT_EQ(u.UpdateNo, "0123");
  EXPECT_EQ(u.Timestamp, 42);
  EXPECT_EQ(u.MD5, "md5-0123-42");
  EXPECT_EQ(u.JWT, "jwt-0123");
  EXPECT_EQ(u.DownloadURL, "https://h/x/KAVO-BASALT-UPDATE-4.4.0-0123.zip");
  EXPECT_EQ(u.Filename, "KAVO-BASALT-UPDATE-4.4.0-0123.zip");
}

// Trailing slashes are dropped before the last element is taken, so "folder///" gives "folder". A
// query is not split off: "u.zip?sig=12" stays whole, while the slash in "?sig=1/2" leaves "2". An
// empty address gives "." and one made of slashes gives "/".
TEST(UpdateListing, FilenameIsTheLastPathElementOfTheAddress) {
  struct Case {
    std::string URL;
    std::string Filename;
  };
  const Case cases[] = {
      {"https://h/updates/KAVO-BASALT-UPDATE-4.4.0-0123.zip", "KAVO-BASALT-UPDATE-4.4.0-0123.zip"},
      {"https://h/updates/folder/", "folder"},
      {"https://h/updates/folder///", "folder"},
      {"https://h/a/u.zip?sig=1/2", "2"},
      {"https://h/a/u.zip?sig=12", "u.zip?sig=12"},
      {"u.zip", "u.zip"},
      {"", "."},
      {"///", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(updates::FilenameOf(c.URL), c.Filename) << c.URL;
}

// Both addresses carry product, version, channel, the level to start from and the level to reach,
// in that order. A start of -1 stands for a store that was never updated, and a target of 0 for no
// requested level.
TEST(UpdateListing, CheckAndListAddressesCarryBothLevels) {
  struct Case {
    std::string Name;
    std::string Product, Version, Channel;
    int64_t From, To;
    std::string Check;  // after the base URL
  };
  const Case cases[] = {
      {"never updated, no --timestamp", "store-server", "5.1.0", "stable", -1, 0,
       "/updates/3.0.0/check-updates/store-server/5.1.0/stable/-1/0"},
      {"from a logged level", "store-server", "5.1.0", "beta", 1735689600000, 0,
       "/updates/3.0.0/check-updates/store-server/5.1.0/beta/1735689600000/0"},
      {"with --timestamp", "store-server", "5.1.0", "stable", 30, 45,
       "/updates/3.0.0/check-updates/store-server/5.1.0/stable/30/45"},
      {"texts that would change the address are escaped", "my store?#", "5.1", "a/b c", -1, 0,
       "/updates/3.0.0/check-updates/my%20store%3F%23/5.1/a%2Fb%20c/-1/0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updates::CheckUpdatesURL("http://127.0.0.1:1", c.Product, c.Version, c.Channel, c.From, c.To),
              "http://127.0.0.1:1" + c.Check)
        << c.Name;
    std::string list = c.Check;
    // The two addresses differ in this one segment. 13 is the length of "check-updates", and the
    // first match is the segment itself, as nothing before it holds that text.
    list.replace(list.find("check-updates"), 13, "list");
    EXPECT_EQ(updates::ListUpdatesURL("http://127.0.0.1:1", c.Product, c.Version, c.Channel, c.From, c.To),
              "http://127.0.0.1:1" + list)
        << c.Name;
  }
}

// Numbers are compared as text, so "002" does not match "0002". With two entries for 0002 the
// earlier one, at level 20, is returned.
TEST(UpdateListing, GetUpdateInfoFindsTheFirstOfANumber) {
  const UpdatesResponse listed = listing({{"0001", 10}, {"0002", 20}, {"0002", 30}});
  const auto found = updates::GetUpdateInfo(listed.Updates, "0002");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Timestamp, 20);
  EXPECT_FALSE(updates::GetUpdateInfo(listed.Updates, "0003").has_value());
  EXPECT_FALSE(updates::GetUpdateInfo(listed.Updates, "002").has_value());
}

// Ties the service's hyphenated keys to the fields. The body also holds a key that no field takes,
// which must not make decoding fail, and a negative timestamp, which must keep its sign.
TEST(UpdateListing, DecodesTheServicesListing) {
  const std::string body = R"({"updates": [{"update-no": "0007", "md5-sum": "ab", "update-type": "update",
    "download-url": "https://h/KAVO-BASALT-UPDATE-4.9.0-0007.zip", "timestamp": -3, "jwt": "t",
    "lifecycle-state": "released", "is-partial": true, "modified-files": ["a"], "added-files": ["b", "c"],
    "removed-files": [], "unknown": 1}], "jwt": "j", "platform-name": "basalt", "platform-version": "4.9.0",
    "environment": "production", "update-summary-message": "s", "update-security-message": "sec"})";
  UpdatesResponse out;
  // DecodeJSON returns something that tests true on failure, so a false result here means the body
  // was decoded.
  ASSERT_FALSE(service::DecodeJSON(body, [&](const service::Json& j) { from_json(j, out); }));
  ASSERT_EQ(out.Updates.size(), 1u);
  const UpdatesInfo& u = out.Updates[0];
  EXPECT_EQ(u.UpdateNo, "0007");
  EXPECT_EQ(u.MD5, "ab");
  EXPECT_EQ(u.UpdateType, "update");
  EXPECT_EQ(u.Timestamp, -3);
  EXPECT_EQ(u.JWT, "t");
  EXPECT_EQ(u.LifecycleState, "released");
  EXPECT_TRUE(u.IsPartial);
  EXPECT_EQ(u.ValidModifiedFiles, std::vector<std::string>{"a"});
  EXPECT_EQ(u.ValidAddedFiles, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(u.ValidRemovedFiles, std::vector<std::string>{});
  EXPECT_EQ(out.JWT, "j");
  EXPECT_EQ(out.PlatformName, "basalt");
  EXPECT_EQ(out.PlatformVersion, "4.9.0");
  EXPECT_EQ(out.Environment, "production");
  EXPECT_EQ(out.UpdateSummaryMessage, "s");
  EXPECT_EQ(out.UpdateSecurityMessage, "sec");

  updates::CheckUpdateResponse check;
  ASSERT_FALSE(service::DecodeJSON(R"({"message": "m", "security-message": "x", "total-updates": 3})",
                                   [&](const service::Json& j) { from_json(j, check); }));
  EXPECT_EQ(check.CheckUpdateMessage, "m");
  EXPECT_EQ(check.SecurityMessage, "x");
  EXPECT_EQ(check.TotalUpdates, 3);
  // A count sent as text is an error: "3" in quotes is not converted to the number 3.
  EXPECT_TRUE(service::DecodeJSON(R"({"total-updates": "3"})", [&](const service::Json& j) { from_json(j, check); }));
}

}  // namespace
