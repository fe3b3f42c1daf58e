/*
 * Checks, on path text alone, where the tool's executable lies under a product folder and which
 * relative names belong to the tool.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace config {
namespace {

TEST(ToolExecutableTest, LiesInTheProductsBinFolder) {
  EXPECT_EQ(ToolExecutable("/opt/store"), "/opt/store/bin/update");
  // An empty folder must give a relative path; a leading slash here would point at the root of the
  // file system.
  EXPECT_EQ(ToolExecutable(""), "bin/update");
}

TEST(IsToolOwnFileTest, TheExecutableAndTheUpdatesFolderHoweverWritten) {
  struct Case {
    const char* Name;
    bool Own;
  };
  // Spelling is normalised first: "bin/../updates/product.txt" comes down to "updates/product.txt"
  // and counts. Whole components must then match, case included, so "updates.war" does not.
  const Case cases[] = {
      {"bin/update", true},
      {"./bin/update", true},
      {"bin//update", true},
      {"/bin/update", true},
      {"bin/./update/", true},
      {"updates", true},
      {"updates/", true},
      {"/updates", true},
      {"./updates", true},
      {"updates/config.yaml", true},
      {"updates/tev/9999999999999_update", true},
      {"bin/../updates/product.txt", true},
      {"bin", false},
      {"bin/update.sh", false},
      {"bin/updater", false},
      {"bin/update/x", false},
      {"lib/bin/update", false},
      {"updates.war", false},
      {"updatesx/config.yaml", false},
      {"conf/updates/config.yaml", false},
      {"Updates/config.yaml", false},
      {"", false},
      {".", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsToolOwnFile(c.Name), c.Own) << "'" << c.Name << "'";
}

}  // namespace
}  // namespace config
