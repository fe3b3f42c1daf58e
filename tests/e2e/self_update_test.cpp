// The tool replacing itself with a newer version the service offers, over
// HTTPS from a throwaway authority that only the run trusts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/home_runs.h"
#include "e2e/expected.h"
#include "support/fs_helpers.h"
#include "support/product.h"
#include "support/service.h"
#include "support/tls.h"
#include "support/zip_writer.h"

namespace {

using support::LocalService;
using support::Result;
using support::TestProduct;

// Sets up an HTTPS service that offers a tool archive and an installation whose bin holds the tool
// and two more files. A test writes the archive, starts the real binary through run() and then
// examines bin, the updates folder and the paths requested. The archive is read from the path set
// in SetUp, so a test has to write it before the run.
class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() : files(support::MakeTestCertificates(certs.Path())) {}

  void SetUp() override {
    service.PointAt(product);
    auto& data = service.service->State().Data;
    // The runs ask about version 1.0.0, which this list does not hold.
    data.CompatibleToolVersions = {"0.9.0"};
    data.ToolArchive = archive;
    // No archive in these tests contains start.sh, so it shows whether files the archive does not
    // mention stay untouched. helper.conf is the one that gets replaced, and its old text tells
    // the two versions apart.
    support::WriteFile(bin("start.sh"), "#!/bin/sh\nexec ./update\n", 0755);
    support::WriteFile(bin("helper.conf"), "old helper\n", 0644);
  }

  std::string bin(const std::string& name) const { return product.Root() + "/bin/" + name; }
  // Where each run's working folder lies, under a name of its own.
  std::string updatesDir() const { return product.InPlaceHome() + "/updates"; }
  // The run's working folder as the text names it, "<work>" when it names
  // none.
  std::string workDirIn(const std::string& text) const {
    const std::string start = updatesDir() + "/client-";
    const size_t at = text.find(start);
    if (at == std::string::npos) return "<work>";
    // The folder's name is "client-" and six more characters, as in "client-Ab12Cd". The length is
    // fixed, so the cut does not depend on what follows the name in the message.
    const std::string folder = text.substr(at, start.size() + 6);
    EXPECT_TRUE(config::IsRunScratchName(folder.substr(updatesDir().size() + 1))) << folder;
    return folder;
  }
  // The expected text with "<work>" standing for the working folder.
  std::string withWorkDir(std::string expected, const std::string& actual) const {
    // The name differs from run to run, so it has to be taken from the actual output before the
    // expected text can be completed.
    const std::string folder = workDirIn(actual);
    for (size_t at = expected.find("<work>"); at != std::string::npos; at = expected.find("<work>", at)) {
      expected.replace(at, 6, folder);
    }
    return expected;
  }
  Result run() const {
    support::RunOptions options = product.RunEnv();
    // Trust in the throwaway authority is passed through the environment of this one process.
    // Without it the tool could not verify the service's certificate and no request would succeed.
    options.Env["SSL_CERT_FILE"] = files.CACert;
    return support::RunProgram(product.Binary(), {"-u", LocalService::Email, "-p", LocalService::Password}, options);
  }
  std::vector<std::string> pathsAsked() const {
    std::vector<std::string> paths;
    for (const auto& r : service.service->Requests()) paths.push_back(r.Path);
    return paths;
  }

  // The order of these members matters, as each is built from the ones before it: the certificates
  // are written into the temporary folder, the service is started with them, and the archive lies
  // in the service's folder. The temporary folder comes first and is therefore removed last.
  support::TempDir certs;
  support::TestCertificates files;
  LocalService service{{.CertFile = files.ServerCert, .KeyFile = files.ServerKey, .RecordRequests = true}};
  TestProduct product;
  const std::string archive = service.dir / "tool.zip";
  const std::string newTool = "#!/bin/sh\necho the newer tool\n";
};

TEST_F(SelfUpdate, NewerToolReplacesItsFilesInBinAndEndsTheRun) {
  // The entries under "update/" are meant for bin; README lies outside that folder and must not
  // arrive there.
  support::WriteZip(archive, {{"update/", "", 0755},
                              {"update/update", newTool, 0755},
                              {"update/helper.conf", "new helper\n", 0600},
                              {"README", "not for bin", 0644}});
  // Leftovers of a killed attempt never reach bin, and a run alone in the
  // home removes them.
  support::WriteFile(updatesDir() + "/client-Ab12Cd/update/stale.sh", "stale", 0755);
  // The tool belongs to a service account; run as root, its new version
  // does too, and each file keeps the owner of the one it replaces.
  ASSERT_EQ(::chown((product.Root() + "/bin").c_str(), 65534, 65534), 0);
  // The two files get different owners, and both differ from the 65534:65534 of bin itself. A tool
  // that gave new files the folder's owner, or its own, would fail the check. Changing owners
  // needs root, so the assertions stop the test where that is not permitted.
  ASSERT_EQ(::chown(bin("update").c_str(), 65534, 0), 0);
  ASSERT_EQ(::chown(bin("helper.conf").c_str(), 0, 65534), 0);

  EXPECT_EQ(run(), (Result{"", e2e::Banner + e2e::LoggedIn + e2e::ToolUpdated, 0}));
  // The owner is read with lstat, so a symbolic link put in the file's place would be examined
  // itself and not its target.
  for (const auto& [name, owner] :
       {std::pair<std::string, std::pair<uid_t, gid_t>>{"update", {65534, 0}}, {"helper.conf", {0, 65534}}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(bin(name).c_str(), &st), 0);
    EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), owner) << name;
  }
  EXPECT_EQ(support::ReadAll(bin("update")), newTool);
  EXPECT_EQ(support::ModeOf(bin("update")), 0755u);
  EXPECT_EQ(support::ReadAll(bin("helper.conf")), "new helper\n");
  // The mode comes from the archive, not from the replaced file, which had 0644.
  EXPECT_EQ(support::ModeOf(bin("helper.conf")), 0600u);
  EXPECT_EQ(support::ReadAll(bin("start.sh")), "#!/bin/sh\nexec ./update\n");
  // The complete list of names shows that neither README, nor the stale script, nor a temporary
  // file has ended up in bin.
  EXPECT_EQ(support::NamesIn(product.Root() + "/bin"), (std::vector<std::string>{"helper.conf", "start.sh", "update"}));
  EXPECT_EQ(support::NamesIn(updatesDir()), std::vector<std::string>{});
  // Nothing after the self-update: no registration, no channel.
  EXPECT_EQ(pathsAsked(),
            (std::vector<std::string>{"/token", "/tevadmin/3.0.0/version/zu-rerev/1.0.0", updatesvc::ToolArchivePath}));
}

// With --json the run ends with a document that says the tool was replaced
// and the product was not updated.
TEST_F(SelfUpdate, TheDocumentSaysTheToolWasReplaced) {
  support::WriteZip(archive, {{"update/update", newTool, 0755}});
  // Repeats what run() does, as that helper has no way to pass the additional --json option.
  support::RunOptions options = product.RunEnv();
  options.Env["SSL_CERT_FILE"] = files.CACert;
  const Result r = support::RunProgram(product.Binary(),
                                       {"--json", "-u", LocalService::Email, "-p", LocalService::Password}, options);
  // The messages for people stay on the error stream, which leaves standard output to the document
  // and its final newline.
  EXPECT_EQ(r.Err, e2e::Banner + e2e::LoggedIn + e2e::ToolUpdated);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out,
            R"({"schema":1,"mode":"update","result":"tool-updated","product":null,"channel":"","from":null,)"
            R"("to":null,"updates":[],"conflicts":[],"backup":null,"summary":null,"message":"Zu-rerev updates tool )"
            R"(as been updated. Please re-run the tool."})"
            "\n");
  EXPECT_EQ(support::ReadAll(bin("update")), newTool);
}

// Whatever bits the archive gives the tool, the installed one can start:
// whoever may read it may run it, its owner always.
TEST_F(SelfUpdate, TheInstalledToolCanAlwaysBeRun) {
  // A successful run replaces the binary with a shell script, so the real tool is kept here and
  // written back before every pass.
  const std::string toolBefore = support::ReadAll(bin("update"));
  // Each class that may read also gets the right to execute, and the owner gets both in any case.
  // So 0644 becomes 0755, 0600 becomes 0700 with nothing added for the others, 0000 becomes 0500,
  // and 0750 already fits.
  const std::pair<unsigned, unsigned> modes[] = {{0000, 0500}, {0644, 0755}, {0600, 0700}, {0750, 0750}};
  for (const auto& [given, installed] : modes) {
    // The trace prints the mode as a decimal number: 0644 appears as 420.
    SCOPED_TRACE(given);
    support::WriteFile(bin("update"), toolBefore, 0755);
    support::WriteZip(archive, {{"update/update", newTool, given}});
    service.PointAt(product);
    EXPECT_EQ(run(), (Result{"", e2e::Banner + e2e::LoggedIn + e2e::ToolUpdated, 0}));
    EXPECT_EQ(support::ModeOf(bin("update")), installed);
  }
}

TEST_F(SelfUpdate, CasesThatLeaveTheToolAsItWas) {
  const std::string toolBefore = support::ReadAll(bin("update"));
  struct Case {
    std::string Name;
    std::vector<support::ZipEntry> Archive;
    updatesvc::Fault ArchiveAnswer{};  // none: the archive itself
    std::string Link{};                // empty: the service's own https link
    Result Expected;
    bool WorkDirLeft;  // only when the archive has no "update" folder
  };
  updatesvc::Fault errorPage;
  errorPage.Status = 404;
  errorPage.Body = "<html>no such file</html>";
  errorPage.ContentType = "text/html";
  // The service itself speaks HTTPS; this link names the same port with the plain scheme, and the
  // tool must turn it down because of the scheme.
  const std::string plainLink = "http://127.0.0.1:" + std::to_string(service.service->Port()) + "/tool.zip";
  const std::string workUpdate = "<work>/update";
  // Texts that end in UnknownProduct show that the run went on with the present version; it still
  // ends with status 1, because no product is published here. The others end at the self-update
  // itself. For "../evil" the path is resolved from the working folder, which leads to
  // "updates/evil", outside it, and the good entry before it must not be installed either.
  const Case cases[] = {
      {.Name = "no update folder",
       .Archive = {{"tool/update", newTool, 0755}},
       .Expected = {"", e2e::Banner + e2e::LoggedIn + e2e::UnknownProduct, 1},
       .WorkDirLeft = true},
      {.Name = "error page",
       .Archive = {{"update/update", newTool, 0755}},
       .ArchiveAnswer = errorPage,
       .Expected = {"", e2e::Banner + e2e::LoggedIn + support::ClientDownloadFailed("404 Not Found"), 1},
       .WorkDirLeft = false},
      {.Name = "not https",
       .Archive = {{"update/update", newTool, 0755}},
       .Link = plainLink,
       .Expected = {"",
                    e2e::Banner + e2e::LoggedIn +
                        e2e::KeywordLine("the newer version of the tool is offered at a link that is not https; "
                                         "going on with this version") +
                        e2e::UnknownProduct,
                    1},
       .WorkDirLeft = false},
      {.Name = "a link holding control characters",
       .Archive = {{"update/update", newTool, 0755}},
       .Link = "https://127.0.0.1:1/" + e2e::HostileText,
       .Expected = {"",
                    e2e::Banner + e2e::LoggedIn +
                        support::ClientDownloadFailed("GET https://127.0.0.1:1/" + e2e::HostileShown +
                                                      ": URL using bad/illegal format or missing URL"),
                    1},
       .WorkDirLeft = false},
      {.Name = "an entry climbing out after a good one",
       .Archive = {{"update/update", newTool, 0755}, {"../evil", "x", 0644}},
       .Expected = {"",
                    e2e::Banner + e2e::LoggedIn +
                        e2e::KeywordLine("the newer version of the tool could not be installed; going on with this "
                                         "version reason: " +
                                         product.InPlaceHome() + "/updates/evil: illegal file path") +
                        e2e::UnknownProduct,
                    1},
       .WorkDirLeft = false},
      {.Name = "a name holding a line break",
       .Archive = {{"update/update", newTool, 0755}, {"update/up\ndate", "x", 0755}},
       .Expected = {"",
                    e2e::Banner + e2e::LoggedIn +
                        e2e::KeywordLine("the newer version of the tool could not be installed; going on with this "
                                         "version reason: the archive names a file with a control character: "
                                         "'up?date'") +
                        e2e::UnknownProduct,
                    1},
       .WorkDirLeft = false},
      {.Name = "not a whole archive",
       .Archive = {},
       .ArchiveAnswer = {.Status = 200, .Body = "PK\x03\x04 cut short", .ContentType = "application/zip"},
       .Expected = {"",
                    e2e::Banner + e2e::LoggedIn +
                        e2e::KeywordLine("the newer version of the tool could not be installed; going on with this "
                                         "version reason: open <work>/update.zip: Not a zip archive") +
                        e2e::UnknownProduct,
                    1},
       .WorkDirLeft = false},
      {.Name = "folder among the files",
       .Archive = {{"update/helper.conf", "new helper\n", 0644},
                   {"update/sub/", "", 0755},
                   {"update/sub/x", "x", 0644}},
       .Expected = {"",
                    e2e::Banner + e2e::LoggedIn + "kavo-update: unable to copy file '" + workUpdate + "/sub' to '" +
                        bin("sub") + "' reason: read " + workUpdate + "/sub: not a regular file\n",
                    1},
       .WorkDirLeft = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The first case leaves its working folder behind. Without this removal it could be counted
    // among the folders of the next case.
    std::filesystem::remove_all(updatesDir());
    service.service->ClearFaults();
    support::WriteZip(archive, c.Archive);
    service.service->State().Data.ToolDownloadLink = c.Link;
    // A status of 0 means that the case sets no answer of its own, and the service then sends the
    // archive just written.
    if (c.ArchiveAnswer.Status != 0) service.service->SetFault(updatesvc::ToolArchivePath, c.ArchiveAnswer);
    service.PointAt(product);

    const Result r = run();
    // The run has to come first, since the expected text takes the name of the working folder from
    // its output.
    EXPECT_EQ(r, (Result{c.Expected.Out, withWorkDir(c.Expected.Err, r.Err), c.Expected.Status}));
    EXPECT_EQ(support::ReadAll(bin("update")), toolBefore);
    // Matters most for the folder among the files, where the archive also holds a new helper.conf
    // that could have been copied before the failure.
    EXPECT_EQ(support::ReadAll(bin("helper.conf")), "old helper\n");
    EXPECT_EQ(support::NamesIn(product.Root() + "/bin"),
              (std::vector<std::string>{"helper.conf", "start.sh", "update"}));
    const std::vector<std::string> left = support::NamesIn(updatesDir());
    EXPECT_EQ(left.size(), c.WorkDirLeft ? 1u : 0u);
    for (const std::string& name : left) EXPECT_TRUE(config::IsRunScratchName(name)) << name;
  }
}

TEST_F(SelfUpdate, AFileThatCannotBeReplacedPutsBackTheOnesAlreadyReplaced) {
  // "update" is renamed into bin before "zz", whose place a folder holds.
  support::WriteZip(archive, {{"update/update", newTool, 0755}, {"update/zz", "z", 0644}});
  // Writing a file below "zz" makes it a folder in bin, and a file cannot be renamed onto a
  // folder. The failure thus comes at the last step, after "update" has already been replaced.
  support::WriteFile(bin("zz/keep"), "mine\n");
  const std::string toolBefore = support::ReadAll(bin("update"));
  // Taken after the folder "zz" is in place and before the run, so that the comparison covers just
  // what the run changed.
  const auto before = support::TreeOf(product.Root());

  const Result r = run();
  // New content first goes to a hidden file beside its target, here ".zz.tmp-" with a varying
  // ending, and is then renamed. The expected text stops before that ending, and the rest of the
  // message is matched from its end.
  const std::string prefix = withWorkDir(e2e::Banner + e2e::LoggedIn + "kavo-update: unable to copy file '<work>" +
                                             "/update/zz' to '" + bin("zz") + "' reason: rename " + bin(".zz.tmp-"),
                                         r.Err);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(r.Err, ::testing::AllOf(::testing::StartsWith(prefix),
                                      ::testing::EndsWith(" to " + bin("zz") + ": Is a directory\n")));
  EXPECT_EQ(support::ReadAll(bin("update")), toolBefore);
  EXPECT_EQ(support::ModeOf(bin("update")), 0755u);
  std::vector<std::string> after = support::TreeOf(product.Root());
  std::erase(after, "updates/update.lock");  // the run's lock, the tool's own file
  // Equal trees mean that no temporary file and no saved copy of the old tool remains anywhere in
  // the installation. The content and mode of "update" are checked separately above.
  EXPECT_EQ(after, before);
  EXPECT_EQ(support::NamesIn(updatesDir()), std::vector<std::string>{});
}

}  // namespace
