// An installed product of the local update service, for tests that run the
// update steps in this process instead of the built tool: the service (in
// this process) publishes the product's distribution and two updates, and
// the product folder holds the distribution with one edit of the
// administrator's, a stored login and, when registered, the product record
// with its distribution in the tool's store.
#pragma once

#include <string>

#include "config/installation.h"
#include "support/product.h"
#include "support/service.h"

namespace support {

class FixtureInstallation {
 public:
  struct Options {
    // The product record and the channel in config.yaml, the distribution in
    // the store; otherwise only product.txt names the product.
    bool Registered = true;
  };
  FixtureInstallation() : FixtureInstallation(Options{}) {}
  explicit FixtureInstallation(const Options& options);

  inline static const std::string Pattern = "store-server-5.1.0";
  // The level the second update brings.
  static constexpr int64_t LastLevel = 20;
  // The administrator's version of conf/a.conf, and the merge of it with the
  // first update's.
  inline static const std::string EditedConf = "one (admin)\ntwo\nthree\nfour\nfive\nsix\n";
  inline static const std::string MergedConf = "one (admin)\ntwo\nthree\nfour\nfive\nsix (10)\n";

  // config.yaml as it now is.
  config::InPlaceConfig Record() const;
  config::Installation Installation() const { return config::InstallationOf(Record()); }
  config::ConfigWriter Writer() const { return config::ConfigWriter(product.ConfigPath(), Record()); }
  // A file of the product.
  std::string Path(const std::string& relative) const { return product.Root() + "/" + relative; }

  // The tool's requests keep their connections open in this process.
  LocalService service{{.RecordRequests = true, .KeepAliveSeconds = 1}};
  TestProduct product;
  Tokens login;
};

}  // namespace support
