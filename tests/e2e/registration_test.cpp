// The first run registers the product: its details from the service, the
// pristine distribution streamed into the store with a progress line and
// checked against the service's digest, the installation's copy, and the
// product record in config.yaml. Through the built binary against the local
// update service.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/expected.h"
#include "fs/digest.h"
#include "server.h"
#include "support/fs_helpers.h"
#include "support/product.h"
#include "support/pty.h"
#include "support/service.h"

namespace {

using support::LocalService;
using support::Result;
using support::TestProduct;

const std::string Adding = e2e::AddingProduct;
// Between 409,600 and 614,400 bytes: exactly two progress lines.
constexpr size_t distributionSize = 500 * 1024 + 321;

// The progress lines' counts depend on how the bytes arrive; each "[count"
// becomes "[#" so that the rest can be compared byte for byte.
std::string countsHidden(std::string text) {
  // The mark "... [" is five characters long, so the count starts at `at + 5` and ends at the
  // first "/" or "]". Stopping at the slash keeps a total in the comparison: "...
  // [409.6KB/500.3KB]" becomes "... [#/500.3KB]", while "... [500.3KB]" becomes "... [#]".
  for (size_t at = text.find("... ["); at != std::string::npos; at = text.find("... [", at + 1)) {
    const size_t from = at + 5;
    const size_t end = text.find_first_of("/]", from);
    // A count cut off before its closing mark is left as it came, so a truncated line shows up in
    // the comparison instead of being normalised away.
    if (end == std::string::npos) break;
    text.replace(from, end - from, "#");
  }
  return text;
}

// The default total is distributionSize as the tool prints it: 512,321 bytes / 1024 = 500.3KB. Two
// identical lines are expected because the counts are hidden, and the label is then printed once
// more without a count, its line ended by the newline in front of "Successfully". An empty total
// gives "[#]" instead of "[#/500.3KB]".
std::string downloaded(const std::string& pattern, const std::string& folder, const std::string& label,
                       const std::string& total = "500.3KB") {
  const std::string line = "Downloading product " + label + "... [#" + (total.empty() ? "" : "/" + total) + "]\n";
  return "Downloading " + pattern + " ...\n" + line + line + "Downloading product " + label + "..." +
         "\nSuccessfully downloaded " + pattern + " to : " + folder + "\n";
}

std::string added(const std::string& pattern) { return "Successfully added " + pattern + " to KAVO updates.\n"; }

// Each test gets its own service and its own installation, already logged in. A test publishes
// what the service should offer, sets faults if it needs them, runs the built binary, and then
// compares the output, config.yaml, the store and the recorded requests. A test that runs several
// cases on the same installation has to undo the earlier registration itself.
class Registration : public ::testing::Test {
 protected:
  Registration() { logIn(product); }

  // A stored login and channel, so that a run goes straight to the
  // registration and on to the update check.
  void logIn(const TestProduct& p) {
    // The tokens come from the same service the run will talk to, so the stored login is one it
    // knows. The whole of config.yaml is written here, which also drops a product recorded by an
    // earlier run; the looping tests call this again for that reason.
    const support::Tokens tokens = support::IssueTokens(service, LocalService::Email);
    config::InPlaceConfig record = service.Record(p, LocalService::Email, tokens.Refresh, tokens.Access);
    record.Channel = "stable";
    support::WriteFile(p.ConfigPath(), config::ToYaml(record), 0600);
  }

  // Publishes a distribution for the name and version; returns its bytes.
  std::string publish(const std::string& name, const std::string& version, bool supported = true) {
    const std::string content = support::BinaryContent(distributionSize);
    // The counter gives each published zip a file name of its own, so publishing again in the same
    // test leaves the earlier file alone.
    const std::string zip = service.dir / ("distribution-" + std::to_string(++published) + ".zip");
    support::WriteFile(zip, content);
    updatesvc::CatalogProduct entry;
    entry.Name = name;
    entry.Version = version;
    entry.KernelVersion = "4.9.0";
    entry.Supported = supported;
    entry.Distribution = zip;
    // The entry is added to the catalog and replaces nothing. Tests that publish in a loop clear
    // Products first, or the entries of earlier cases would still be offered.
    service.service->State().Data.Products.push_back(entry);
    // Holds the path of the latest publication only, so a fault for the download has to be set
    // after publish has been called.
    distribution = updatesvc::DistributionPath(entry);
    return content;
  }

  // Built from the fixture's own product. A test that creates another TestProduct has to build the
  // store path from that one's home.
  std::string folder(const std::string& pattern) const { return product.InPlaceHome() + "/products/" + pattern; }

  YAML::Node productRecord(const TestProduct& p) const { return YAML::LoadFile(p.ConfigPath())["product"]; }

  std::string uuid() const { return YAML::LoadFile(product.ConfigPath())["uuid"].as<std::string>(); }

  // The prefix is matched against the path alone, while the result carries the method as well:
  // "GET /products/...". The requests are listed in the order the service recorded them and add up
  // over all runs of a test.
  std::vector<std::string> paths(const std::string& prefix) const {
    std::vector<std::string> seen;
    for (const auto& r : service.service->Requests()) {
      if (r.Path.starts_with(prefix)) seen.push_back(r.Method + " " + r.Path);
    }
    return seen;
  }

  // Before a registration config.yaml has no pattern, and converting an undefined node with as()
  // would throw. The check turns that state into an empty string the tests can compare.
  std::string registered(const TestProduct& p) const {
    const YAML::Node pattern = productRecord(p)["pattern"];
    return pattern.IsDefined() ? pattern.as<std::string>() : "";
  }

  // No product in config.yaml and nothing in the store.
  void expectNothingRegistered(const std::string& name) const {
    EXPECT_EQ(registered(product), "") << name;
    const std::string store = folder("store-server-5.1.0");
    // The product's folder may remain after a failed run, but it must be empty: a zip left there
    // would be taken as the distribution by the next run, without a download. The folder name is
    // fixed, so this check fits only tests that register store-server 5.1.0.
    if (std::filesystem::exists(store)) {
      EXPECT_EQ(support::TreeOf(store), std::vector<std::string>{}) << name;
    }
  }

  // Request recording has to be switched on here, since paths() and the request counts read what
  // the service recorded. Both the service and the product are complete before the constructor's
  // body logs in.
  LocalService service{{.RecordRequests = true}};
  TestProduct product;
  std::string distribution;  // its path on the service
  int published = 0;
};

TEST_F(Registration, DownloadsVerifiesAndRecordsTheProduct) {
  const std::string content = publish("store-server", "5.1.0");
  const Result r = product.Run({});

  const std::string pattern = "store-server-5.1.0";
  EXPECT_EQ(r.Out, "\n");
  EXPECT_EQ(countsHidden(r.Err),
            e2e::Banner + Adding + downloaded(pattern, folder(pattern), pattern) + added(pattern) + e2e::NoUpdates());
  EXPECT_EQ(r.Status, 0);

  // The expected digest is calculated from the stored zip, which on its own would also accept a
  // damaged file. The comparison with the published bytes further down ties both the file and the
  // digest to what the service sent.
  const std::string md5 = fs::CalculateMD5OrExit(folder(pattern) + "/" + pattern + ".zip");
  const YAML::Node record = productRecord(product);
  EXPECT_EQ(record["pattern"].as<std::string>(), pattern);
  EXPECT_EQ(record["name"].as<std::string>(), "store-server");
  EXPECT_EQ(record["version"].as<std::string>(), "5.1.0");
  EXPECT_EQ(record["kernel-version"].as<std::string>(), "4.9.0");
  EXPECT_EQ(record["default.md5"].as<std::string>(), md5);
  EXPECT_EQ(support::ReadAll(folder(pattern) + "/" + pattern + ".zip"), content);
  EXPECT_EQ(support::ReadAll(folder(pattern) + "/" + uuid() + "/" + pattern + ".zip"), content);
  // The complete tree is compared, so a temporary file left beside the zip or beside the
  // installation's copy fails the test.
  EXPECT_EQ(support::TreeOf(folder(pattern)),
            (std::vector<std::string>{uuid(), uuid() + "/" + pattern + ".zip", pattern + ".zip"}));
  // The details once, then the distribution twice: its size, then the bytes.
  EXPECT_EQ(paths("/products/"), std::vector<std::string>{"GET /products/3.0.0/list/store-server/5.1.0"});
  EXPECT_EQ(paths("/distributions/"), (std::vector<std::string>{"GET " + distribution, "GET " + distribution}));
}

TEST_F(Registration, OnATerminalTheProgressLineIsRedrawnInPlace) {
  publish("store-server", "5.1.0");
  struct Case {
    std::string Name;
    std::string Term;
    bool Live;
  };
  // Errors go to a terminal in both cases and only TERM differs. With "dumb" the output must have
  // the same form as in a log: plain lines and no cursor movement.
  const Case cases[] = {{"terminal", "xterm", true}, {"dumb terminal", "dumb", false}};
  for (const Case& c : cases) {
    // Both the store and the product record must go before the next case. With the zip still in
    // place the run would use it and print no progress at all.
    std::filesystem::remove_all(product.InPlaceHome() + "/products");
    logIn(product);
    support::RunOptions options = product.RunEnv();
    options.Env["TERM"] = c.Term;
    const Result r = support::RunWithErrorsOnTerminal(product.Binary(), {}, options);
    EXPECT_EQ(r.Status, 0) << c.Name;
    EXPECT_EQ(r.Out, "\n") << c.Name;

    const std::string start = "Downloading store-server-5.1.0 ...\n";
    const std::string end = "\nSuccessfully downloaded ";
    const size_t from = r.Err.find(start);
    const size_t to = r.Err.find(end);
    ASSERT_NE(from, std::string::npos) << c.Name << r.Err;
    ASSERT_NE(to, std::string::npos) << c.Name << r.Err;
    // What is compared is the text between the first line and the newline before "Successfully
    // downloaded", so the last progress line appears here without its own line end.
    const std::string shown = countsHidden(r.Err.substr(from + start.size(), to - from - start.size()));
    const std::string line = "Downloading product store-server-5.1.0... [#/500.3KB]\n";
    // The terminal sequence for a redraw: one row up, back to the first column, erase that row.
    const std::string up = "\x1b[1A\r\x1b[2K";
    // How many redraws happen depends on timing, so every "line, then redraw" pair at the front is
    // stripped, however many there are. Three states, for example, arrive as line, up, line, up,
    // line; two pairs are removed and the last line must remain.
    if (c.Live) {
      // The first state is drawn at once, each later one when a tenth of a
      // second has passed, and the last redraw keeps the final size.
      std::string rest = shown;
      while (rest.starts_with(line + up)) rest = rest.substr(line.size() + up.size());
      EXPECT_EQ(rest, "Downloading product store-server-5.1.0... [#/500.3KB]") << c.Name << shown;
      // Looks at the text with its counts intact, since "#" would hide a final state that stopped
      // short of the full size.
      EXPECT_TRUE(r.Err.find("[500.3KB/500.3KB]\nSuccessfully downloaded") != std::string::npos ||
                  r.Err.find("[500.3KB/500.3KB]\n\nSuccessfully downloaded") != std::string::npos)
          << c.Name << r.Err;
    } else {
      EXPECT_EQ(shown, line + line + "Downloading product store-server-5.1.0...") << c.Name;
    }
  }
}

// The placed file differs from the published distribution, yet the run succeeds: the service's
// digest is not applied to it. The digest recorded is that of the placed file, the installation's
// copy has its bytes, and the service sees no request for the distribution, not even for its size.
TEST_F(Registration, AZipAlreadyInTheStoreIsUsedAsItIs) {
  publish("store-server", "5.1.0");
  const std::string pattern = "store-server-5.1.0";
  support::WriteFile(folder(pattern) + "/" + pattern + ".zip", "placed here by hand");

  EXPECT_EQ(product.Run({}), (Result{"", e2e::Banner + Adding + added(pattern) + e2e::NoUpdates(), 0}));
  EXPECT_EQ(productRecord(product)["default.md5"].as<std::string>(),
            fs::CalculateMD5OrExit(folder(pattern) + "/" + pattern + ".zip"));
  EXPECT_EQ(support::ReadAll(folder(pattern) + "/" + uuid() + "/" + pattern + ".zip"), "placed here by hand");
  EXPECT_EQ(paths("/distributions/"), std::vector<std::string>{});
}

TEST_F(Registration, ThePatternNamesTheProductAndTheStoreFiles) {
  struct Case {
    std::string Pattern;
    std::string Name;     // as the service knows the product
    std::string Version;  // sent as the version segment when not empty
    std::string Details;  // the request's path
  };
  // The request shows how a pattern is split. "store-server-beta" has no version at its end and is
  // a name as a whole. From "5.1.0.u2+42.beta" the part after "+" is dropped, from "5.1.0.zip" the
  // extension, and "05.01.000" is sent as "5.1.0". The store folder, the zip and the record keep
  // the pattern exactly as it was written.
  const Case cases[] = {
      {"store", "store", "", "/products/3.0.0/list/store"},
      {"store-server-beta", "store-server-beta", "", "/products/3.0.0/list/store-server-beta"},
      {"store-server-5.1.0.u2+42.beta", "store-server", "5.1.0.u2", "/products/3.0.0/list/store-server/5.1.0.u2"},
      {"store-server-5.1.0.zip", "store-server", "5.1.0", "/products/3.0.0/list/store-server/5.1.0"},
      {"store-server-05.01.000", "store-server", "5.1.0", "/products/3.0.0/list/store-server/5.1.0"},
      // Escaped on the way, as the service's lookup shows; it records the
      // path decoded.
      {"my store?#%-5.1.0", "my store?#%", "5.1.0", "/products/3.0.0/list/my store?#%/5.1.0"},
  };
  for (const Case& c : cases) {
    // A separate installation for each pattern, so nothing has to be cleaned up between cases;
    // only the service and its catalog are shared.
    TestProduct p({.ProductId = c.Pattern});
    logIn(p);
    service.service->State().Data.Products.clear();
    const std::string content = publish(c.Name, c.Version);
    // The dash stays even when the version is empty, so the product "store" is shown as "store-"
    // in the progress and in the final message.
    const Result r = p.Run({});
    // The progress names the product as the service does, version or not.
    const std::string label = c.Name + "-" + c.Version;
    const std::string store = p.InPlaceHome() + "/products/" + c.Pattern;
    EXPECT_EQ(countsHidden(r.Err),
              e2e::Banner + Adding + downloaded(c.Pattern, store, label) + added(c.Pattern) + e2e::NoUpdates(label))
        << c.Pattern;
    EXPECT_EQ(r.Status, 0) << c.Pattern;
    // The service's record grows with each case, so only the last request for details belongs to
    // this one.
    EXPECT_EQ(paths("/products/").back(), "GET " + c.Details) << c.Pattern;
    EXPECT_EQ(support::ReadAll(store + "/" + c.Pattern + ".zip"), content) << c.Pattern;
    EXPECT_EQ(productRecord(p)["pattern"].as<std::string>(), c.Pattern);
    EXPECT_EQ(productRecord(p)["name"].as<std::string>(), c.Name);
  }
}

TEST_F(Registration, RefusalsAndBrokenDownloadsRegisterNothing) {
  const std::string pattern = "store-server-5.1.0";
  const std::string zip = folder(pattern) + "/" + pattern + ".zip";
  const std::string detailsPath = "/products/3.0.0/list/store-server/5.1.0";
  const std::string downloading = "Downloading " + pattern + " ...\n";
  const std::string oneLine = "Downloading product store-server-5.1.0... [#/500.3KB]\n";
  struct Case {
    std::string Name;
    bool Published = true;
    bool Supported = true;
    std::string FaultPath = "";  // "distribution" for the download
    updatesvc::Fault Fault = {};
    std::string Err;
  };
  // The number of progress lines follows from the bytes that arrive. With 300,000 bytes the
  // transfer passes the first mark at 204,800 but not the second at 409,600, which gives one line.
  // The short body with the wrong digest reaches no mark, so the label comes without a line before
  // it. Refusals on the download request itself print no progress.
  const Case cases[] = {
      {.Name = "unknown product",
       .Published = false,
       .Err = Adding + e2e::KeywordLine("product 'store-server-5.1.0' is not available.")},
      {.Name = "404 without a body",
       .FaultPath = detailsPath,
       .Fault = {.Status = 404, .Body = ""},
       .Err = Adding + e2e::ConnectionProblem},
      {.Name = "not supported",
       .Supported = false,
       .Err = Adding + e2e::KeywordLine("product 'store-server-5.1.0' is not supported by KAVO Update.")},
      {.Name = "429 on the download",
       .FaultPath = "distribution",
       .Fault = {.Status = 429, .Body = ""},
       .Err = Adding + downloading + e2e::KeywordLine("servers are busy at the moment. Please try again later.") +
              support::ReportProblemLine(UPDATE_CONTACT_PAGE_URL)},
      {.Name = "download refused",
       .FaultPath = "distribution",
       .Fault = {.Status = 403, .Body = R"({"error": {"code": 403, "message": "no"}})"},
       .Err = Adding + downloading +
              e2e::KeywordLine("unable to download as the distribution is not available. reason: the update "
                               "service answered 403 Forbidden")},
      {.Name = "distribution cut short",
       .FaultPath = "distribution",
       .Fault = {.CutBodyAt = 300000},
       .Err = Adding + downloading + oneLine + e2e::KeywordLine("unable to connect to KAVO Update") +
              e2e::ConnectionProblem},
      {.Name = "wrong digest",
       .FaultPath = "distribution",
       .Fault = {.Status = 200, .Body = "not the distribution", .ContentType = "application/zip"},
       .Err = Adding + downloading + "Downloading product store-server-5.1.0..." +
              e2e::KeywordLine("your product distribution '" + zip +
                               "' contains local modifications. MD5 check failed.\nPlease use the original "
                               "product distribution.")},
  };
  // All cases share one installation. That works because each of them must register nothing, which
  // is checked at the end of every pass; a leftover zip or record would change what the next case
  // does.
  for (const Case& c : cases) {
    service.service->ClearFaults();
    service.service->State().Data.Products.clear();
    if (c.Published) publish("store-server", "5.1.0", c.Supported);
    // The word "distribution" stands in the table because the real path is known only after
    // publish, so the fault has to be set after it.
    if (!c.FaultPath.empty())
      service.service->SetFault(c.FaultPath == "distribution" ? distribution : c.FaultPath, c.Fault);

    const Result r = product.Run({});
    EXPECT_EQ(countsHidden(r.Err), e2e::Banner + c.Err) << c.Name;
    EXPECT_EQ(r.Status, 1) << c.Name;
    expectNothingRegistered(c.Name);
  }
}

// The refusal names the product without the trailing dash that the progress label has: 'store',
// not 'store-'. The request likewise ends after the name, with no empty version segment.
TEST_F(Registration, AProductWithoutVersionIsNamedAloneWhenUnsupported) {
  support::WriteFile(product.Updates() + "/product.txt", "store\n");
  publish("store", "", false);
  EXPECT_EQ(
      product.Run({}),
      (Result{"", e2e::Banner + Adding + e2e::KeywordLine("product 'store' is not supported by KAVO Update."), 1}));
  EXPECT_EQ(paths("/products/"), std::vector<std::string>{"GET /products/3.0.0/list/store"});
  EXPECT_EQ(registered(product), "");
}

// On a terminal, where every state is drawn in time (a log gets a line per
// 50 MB of an unknown size, none for this one).
TEST_F(Registration, AnUnknownSizeShowsCountsWithoutATotal) {
  const std::string pattern = "store-server-5.1.0";
  struct Case {
    std::string Name;
    updatesvc::Fault Fault;
    std::string Logged;  // in the verbose log
  };
  const Case cases[] = {
      {"no Content-Length", {.NoContentLength = true}, ""},
      {"Content-Length not a number",
       {.ContentLengthText = "abc"},
       "Unable to determine size of the product from abc\n"},
  };
  // The store is emptied at the start of a pass and the login rewritten at its end. Together they
  // make the next case download again instead of finding a registered product.
  for (const Case& c : cases) {
    std::filesystem::remove_all(product.InPlaceHome() + "/products");
    service.service->State().Data.Products.clear();
    const std::string content = publish("store-server", "5.1.0");
    service.service->SetFault(distribution, c.Fault);

    // The verbose flag is needed for the second case, whose message about the unusable length is
    // part of the verbose log.
    const Result r = support::RunWithErrorsOnTerminal(product.Binary(), {"-v"}, product.RunEnv());
    const std::string line = "Downloading product store-server-5.1.0... [#]\n";
    EXPECT_NE(countsHidden(r.Err).find(line), std::string::npos) << c.Name << r.Err;
    // The last count, left unhidden here, must equal the whole distribution although the tool was
    // never told the size.
    EXPECT_NE(r.Err.find("Downloading product store-server-5.1.0... [500.3KB]"), std::string::npos) << c.Name << r.Err;
    if (!c.Logged.empty()) {
      EXPECT_NE(r.Err.find(c.Logged), std::string::npos) << c.Name;
    }
    EXPECT_EQ(support::ReadAll(folder(pattern) + "/" + pattern + ".zip"), content) << c.Name;
    EXPECT_EQ(productRecord(product)["pattern"].as<std::string>(), pattern) << c.Name;
    logIn(product);
  }
}

TEST_F(Registration, AFullDiskLeavesNoFile) {
  publish("store-server", "5.1.0");
  const std::string pattern = "store-server-5.1.0";
  Result r;
  // The limit of 102,400 bytes is well below the 512,321 of the distribution, so writing must fail
  // partway. The system reports this as "File too large", the ending checked below.
  support::WithFileSizeLimit(100 * 1024, [&] { r = product.Run({}); });
  // The file is written behind the transfer: the failure may come after a
  // progress line or two of the bytes that arrived.
  const std::string line = "Downloading product " + pattern + "... [#/500.3KB]\n";
  std::string shown = countsHidden(r.Err);
  // Removes the progress lines wherever they stand, since their number varies from run to run.
  // Each pass erases one, and the search starts again from the beginning.
  for (size_t at = shown.find(line); at != std::string::npos; at = shown.find(line)) shown.erase(at, line.size());
  // The prefix stops after "write " and the ending is checked separately; what the message names
  // in between is left open.
  const std::string prefix = e2e::Banner + Adding + "Downloading " + pattern + " ...\n" +
                             "kavo-update: unable to store the downloaded product to the file '" + folder(pattern) +
                             "/" + pattern + ".zip' reason: write ";
  EXPECT_TRUE(shown.starts_with(prefix)) << r.Err;
  EXPECT_TRUE(r.Err.ends_with(": File too large\n")) << r.Err;
  EXPECT_EQ(r.Status, 1);
  expectNothingRegistered("full disk");
}

TEST_F(Registration, CtrlCDuringAStalledDownloadRemovesThePartialFile) {
  publish("store-server", "5.1.0");
  // The stall comes after the first progress mark at 204,800 bytes and before the second at
  // 409,600. One line therefore appears, and the transfer is still open when the key is typed.
  service.service->SetFault(distribution, {.StallAfter = 300000});
  std::string echoed;
  // The byte \x03 is Ctrl-C, which the terminal turns into an interrupt signal. It is typed only
  // once the progress line has been seen, so the signal arrives while a partial file can exist.
  const Result r = support::RunOnTerminalInTurns(
      product.Binary(), {}, product.RunEnv(),
      {{.WaitFor = "Downloading product store-server-5.1.0... [", .Typed = "\x03"}}, echoed);
  EXPECT_EQ(countsHidden(r.Err), e2e::Banner + Adding + "Downloading store-server-5.1.0 ...\n" +
                                     "Downloading product store-server-5.1.0... [#/500.3KB]\n" +
                                     "Interrupt signal received. Deleting the temp files...\n\n");
  EXPECT_EQ(r.Status, 1);
  expectNothingRegistered("interrupted");
}

TEST_F(Registration, ProductTxtMustNameOneProduct) {
  const std::string source = product.Updates() + "/product.txt";
  struct Case {
    std::string FirstLine;
    std::string Reason;
  };
  // A line of blanks counts as empty, a name must not lead out of the store folder, and the escape
  // character is shown as "?" so that the message cannot control the terminal.
  const Case cases[] = {
      {"   ", "the first line of '" + source + "' is empty"},
      {"../store", "'../store' in '" + source + "' is not a product name"},
      {"store\x1b[2J", "'store?[2J' in '" + source + "' is not a product name"},
  };
  for (const Case& c : cases) {
    // The second line is there to show that it does not make up for a bad first one. The expected
    // text has no "adding" line, so the run ends before the registration begins.
    support::WriteFile(source, c.FirstLine + "\nsecond line\n");
    EXPECT_EQ(product.Run({}),
              (Result{"", e2e::Banner + e2e::KeywordLine("unable to identify the product. reason: " + c.Reason), 1}))
        << c.FirstLine;
    EXPECT_EQ(registered(product), "");
  }
}

TEST_F(Registration, ARegisteredProductNeedsNoProductTxt) {
  publish("store-server", "5.1.0");
  ASSERT_EQ(product.Run({}).Status, 0);
  std::filesystem::remove(product.Updates() + "/product.txt");
  // Requests of the first run include the one for the details, so only those recorded after this
  // count are checked.
  const size_t seen = service.service->Requests().size();
  EXPECT_EQ(product.Run({}), (Result{"", e2e::Banner + e2e::NoUpdates(), 0}));
  for (size_t i = seen; i < service.service->Requests().size(); ++i) {
    EXPECT_FALSE(service.service->Requests()[i].Path.starts_with("/products/"));
  }
}

}  // namespace
