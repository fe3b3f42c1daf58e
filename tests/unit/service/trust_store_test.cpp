/*
 * Checks where the search for a host's trusted certificates ends up, by building a small file tree
 * in a temporary folder and searching below it. Each row holds a layout, the values of two
 * environment variables and the expected result; one parameterised test builds, searches and
 * compares. The variables are passed as arguments, so the real environment has no influence.
 * Together the rows fix the order of preference: a store named by a variable, then a known bundle
 * file, then a folder of hashed certificates.
 */
#include "service/trust_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using service::FindTrustStore;
using service::TrustStore;

// A bundle is accepted for being a file with content, so the text between the markers need not be
// a real certificate.
constexpr const char* trustPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// What a host holds, below the test's root: files with their content (a
// trailing "/" makes a folder), and links.
struct TrustHost {
  std::vector<std::pair<std::string, std::string>> Files;
  std::vector<std::pair<std::string, std::string>> Links;  // link, target
};

struct TrustStoreCase {
  const char* Name;
  TrustHost Layout;
  const char* File;    // SSL_CERT_FILE, or null
  const char* Folder;  // SSL_CERT_DIR, or null
  // Below the root, or as given when it names a variable's value; nothing
  // found when both are empty.
  std::string ExpectedFile;
  std::string ExpectedFolder;
};

// Builds the layout below root. Parent folders are created as needed, so a row names only the
// files, links and empty folders that matter to it.
void layOutTrustHost(const std::string& root, const TrustHost& host) {
  for (const auto& [path, content] : host.Files) {
    const std::string full = root + path;
    // The trailing slash also allows a folder with the name of a bundle, as in
    // "/etc/pki/tls/certs/ca-bundle.crt/".
    if (full.back() == '/') {
      std::filesystem::create_directories(full);
      continue;
    }
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    support::WriteFile(full, content);
  }
  // The target is used as written, without the root in front. An absolute target therefore points
  // outside the test's tree, which is how the row with /nowhere gets its dangling link.
  for (const auto& [link, target] : host.Links) {
    std::filesystem::create_directories(std::filesystem::path(root + link).parent_path());
    // On failure ASSERT_EQ returns from the function it stands in, so this helper has to be void.
    ASSERT_EQ(::symlink(target.c_str(), (root + link).c_str()), 0) << link;
  }
}

class TrustStoreLookup : public ::testing::TestWithParam<TrustStoreCase> {};

TEST_P(TrustStoreLookup, FindsTheDistributionsStoreOrTheOneNamed) {
  const TrustStoreCase& c = GetParam();
  support::TempDir root;
  layOutTrustHost(root.Path(), c.Layout);
  // Turns an expected path into what the search should return: "/etc/ssl/cert.pem" gets the
  // temporary root in front, while an empty path and a variable's value such as "/named/ca.pem"
  // stay as they are.
  const auto below = [&](const std::string& path) {
    return path.empty() || path.front() != '/' || path.starts_with("/named") ? path : root.Path() + path;
  };
  const std::optional<TrustStore> found = FindTrustStore(c.File, c.Folder, root.Path());
  if (c.ExpectedFile.empty() && c.ExpectedFolder.empty()) {
    // The message is built only when the expectation fails, that is, when a store was found, so
    // `found` is not read while empty.
    EXPECT_FALSE(found) << found->File << " " << found->Folder;
    return;
  }
  // ASSERT and not EXPECT, since the lines below read the value and must not run without one.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->File, below(c.ExpectedFile));
  EXPECT_EQ(found->Folder, below(c.ExpectedFolder));
}

// Three known bundles at once: used alone it shows which one wins, and with a variable set it
// shows that the variable beats them all.
const TrustHost everyTrustBundle{{{"/etc/ssl/certs/ca-certificates.crt", trustPem},
                                  {"/etc/pki/tls/certs/ca-bundle.crt", trustPem},
                                  {"/etc/ssl/ca-bundle.pem", trustPem}},
                                 {}};

// The last argument makes each row's name part of a test name, so names have to be unique and
// without spaces or punctuation. A folder counts as a store only if it holds a name like
// 5ad8a5d6.0 or 9d04f354.1, eight hex digits, a dot and a number; the row NothingToTrust has near
// misses with seven digits, with ".x" and with no hash at all. Empty variables are treated like
// null ones.
INSTANTIATE_TEST_SUITE_P(
    Hosts, TrustStoreLookup,
    ::testing::Values(
        TrustStoreCase{
            "Debian",
            {{{"/etc/ssl/certs/ca-certificates.crt", trustPem}, {"/etc/ssl/certs/5ad8a5d6.0", trustPem}}, {}},
            nullptr,
            nullptr,
            "/etc/ssl/certs/ca-certificates.crt",
            ""},
        TrustStoreCase{"RhelBundle",
                       {{{"/etc/pki/tls/certs/ca-bundle.crt", trustPem}}, {}},
                       nullptr,
                       nullptr,
                       "/etc/pki/tls/certs/ca-bundle.crt",
                       ""},
        // RHEL's ca-bundle.crt is a link into the extracted trust; a
        // dangling one is passed over.
        TrustStoreCase{"RhelExtractedBehindADanglingLink",
                       {{{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", trustPem}},
                        {{"/etc/pki/tls/certs/ca-bundle.crt", "/nowhere/tls-ca-bundle.pem"}}},
                       nullptr,
                       nullptr,
                       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                       ""},
        TrustStoreCase{
            "Suse", {{{"/etc/ssl/ca-bundle.pem", trustPem}}, {}}, nullptr, nullptr, "/etc/ssl/ca-bundle.pem", ""},
        TrustStoreCase{"Alpine", {{{"/etc/ssl/cert.pem", trustPem}}, {}}, nullptr, nullptr, "/etc/ssl/cert.pem", ""},
        TrustStoreCase{"TheFirstKnownBundleWins", everyTrustBundle, nullptr, nullptr,
                       "/etc/ssl/certs/ca-certificates.crt", ""},
        // An empty bundle is no store; nor is a folder of that name.
        TrustStoreCase{"AnEmptyBundleIsPassedOver",
                       {{{"/etc/ssl/certs/ca-certificates.crt", ""},
                         {"/etc/pki/tls/certs/ca-bundle.crt/", ""},
                         {"/etc/ssl/cert.pem", trustPem}},
                        {}},
                       nullptr,
                       nullptr,
                       "/etc/ssl/cert.pem",
                       ""},
        TrustStoreCase{"OnlyAHashedFolder",
                       {{{"/etc/ssl/certs/5ad8a5d6.0", trustPem}}, {}},
                       nullptr,
                       nullptr,
                       "",
                       "/etc/ssl/certs"},
        TrustStoreCase{
            "SuseHashedFolder",
            {{{"/etc/ssl/certs/README", "x"}, {"/var/lib/ca-certificates/openssl/9d04f354.1", trustPem}}, {}},
            nullptr,
            nullptr,
            "",
            "/var/lib/ca-certificates/openssl"},
        // A minimal host: the folders are there, with nothing to trust in them.
        TrustStoreCase{"NothingToTrust",
                       {{{"/etc/ssl/certs/", ""},
                         {"/etc/ssl/certs/ca.pem", trustPem},
                         {"/etc/ssl/certs/5ad8a5d6.x", trustPem},
                         {"/etc/ssl/certs/5ad8a5d.0", trustPem},
                         {"/etc/pki/tls/certs/", ""}},
                        {}},
                       nullptr,
                       nullptr,
                       "",
                       ""},
        TrustStoreCase{"AnEmptyRoot", {}, nullptr, nullptr, "", ""},
        // The variables win, as they stand, whether or not they name a file.
        TrustStoreCase{"TheFileVariableWins", everyTrustBundle, "/named/ca.pem", nullptr, "/named/ca.pem", ""},
        TrustStoreCase{"TheFolderVariableWins", everyTrustBundle, nullptr, "/named/certs", "", "/named/certs"},
        TrustStoreCase{"BothVariables", {}, "/named/ca.pem", "/named/certs", "/named/ca.pem", "/named/certs"},
        TrustStoreCase{
            "EmptyVariablesAreNotSet", {{{"/etc/ssl/cert.pem", trustPem}}, {}}, "", "", "/etc/ssl/cert.pem", ""}),
    [](const ::testing::TestParamInfo<TrustStoreCase>& info) { return std::string(info.param.Name); });

}  // namespace
