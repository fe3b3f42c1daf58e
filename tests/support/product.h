#pragma once

#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"

namespace support {

// A product folder around a copy of the built tool:
//   <tmp>/product/bin/update, <tmp>/product/updates/[product.txt]
// and a home folder <tmp>/home for HOME.
class TestProduct {
 public:
  struct Options {
    bool WithProductTxt = true;
    std::string ProductId = "store-server-5.1.0";
    std::string ProductDirName = "product";
  };
  TestProduct() : TestProduct(Options{}) {}
  explicit TestProduct(const Options& options);

  std::string Root() const { return root; }
  std::string Updates() const { return root + "/updates"; }
  std::string ConfigPath() const { return root + "/updates/config.yaml"; }
  std::string Binary() const { return root + "/bin/update"; }
  std::string Home() const { return home; }
  std::string InPlaceHome() const { return home + "/.kavo-updates"; }

  // HOME set to the test's home, a minimal PATH, and UTC as the zone.
  RunOptions RunEnv() const;
  // Runs the tool by its absolute path with those options.
  Result Run(const std::vector<std::string>& args, const std::string& stdinText = "") const;

  TempDir dir;
  std::string root;
  std::string home;
};

}  // namespace support
