/*
 * Builds a product folder and the catalog of an in-process update service so that the two agree.
 * The constructor issues tokens first because the stored record needs them, then writes
 * config.yaml, packs the archives into the service's folder, publishes them as one catalog entry
 * and lays out the product's files. Record reads config.yaml back from disk, so it shows what was
 * saved there since.
 */
#include "support/fixture_installation.h"

#include <filesystem>
#include <stdexcept>

#include "archive_writer.h"
#include "config/config.h"
#include "data.h"
#include "support/fs_helpers.h"

namespace support {

namespace {

const std::string distributionConf = "one\ntwo\nthree\nfour\nfive\nsix\n";
const std::string oldJar = "PK\x03\x04 core 1.0";
const std::string newJar = "PK\x03\x04 core 1.1";

// Turns the returned error into an exception, so a test stops at construction instead of running
// on a half-built fixture.
void writeZip(const std::string& path, const std::vector<updatesvc::ZipEntry>& entries) {
  if (auto err = updatesvc::WriteZip(path, entries, 0)) throw std::runtime_error(*err);
}

}  // namespace

FixtureInstallation::FixtureInstallation(const Options& options) {
  login = IssueTokens(service, LocalService::Email);
  config::InPlaceConfig record = service.Record(product, LocalService::Email, login.Refresh, login.Access);
  if (options.Registered) {
    record.Channel = LocalService::DefaultChannel;
    record.Product = {.Pattern = Pattern,
                      .Name = "store-server",
                      .Version = "5.1.0",
                      .KernelVersion = "4.9.0",
                      .LastBackUpFolder = "",
                      .LastBackUpSize = 0,
                      .DefaultMd5 = ""};
  }
  WriteFile(product.ConfigPath(), config::ToYaml(record), 0600);

  const std::string zip = service.dir / "distribution.zip";
  writeZip(zip, {{Pattern + "/conf/a.conf", distributionConf, 0644}, {Pattern + "/lib/core-1.0.jar", oldJar, 0644}});
  updatesvc::CatalogProduct entry{.Name = "store-server", .Version = "5.1.0", .KernelVersion = "4.9.0"};
  entry.Distribution = zip;
  const struct {
    updatesvc::CatalogUpdate Update;
    std::string File;
    std::string Content;
  } published[] = {
      {{.Level = 10, .Number = "0001", .ModifiedFiles = {"conf/a.conf"}},
       "conf/a.conf",
       "one\ntwo\nthree\nfour\nfive\nsix (10)\n"},
      {{.Level = LastLevel, .Number = "0002", .AddedFiles = {"lib/core-1.1.jar"}, .RemovedFiles = {"lib/core-1.0.jar"}},
       "lib/core-1.1.jar",
       newJar},
  };
  for (const auto& p : published) {
    updatesvc::CatalogUpdate u = p.Update;
    u.Channel = LocalService::DefaultChannel;
    u.PlatformName = "basalt";
    u.PlatformVersion = "4.9.0";
    const std::string name = updatesvc::UpdateArchiveName(u);
    u.Archive = service.dir / name;
    // The top folder in the archive is the archive's own name without its last four characters, so
    // the name has to end in a dot and three letters.
    writeZip(u.Archive, {{name.substr(0, name.size() - 4) + "/basalt.home/" + p.File, p.Content, 0644}});
    entry.Updates.push_back(u);
  }
  service.service->State().Data.Products = {entry};

  // The edit is in line one and update 0001 changes line six, so the two merge without a conflict
  // into MergedConf.
  WriteFile(Path("conf/a.conf"), EditedConf);
  WriteFile(Path("lib/core-1.0.jar"), oldJar);
  config::CreateInPlaceHomeAndFolders(product.InPlaceHome());
  if (options.Registered) {
    // The store path holds the pattern twice, as folder and as file name:
    // products/store-server-5.1.0/store-server-5.1.0.zip.
    const std::string store = product.InPlaceHome() + "/products/" + Pattern;
    std::filesystem::create_directories(store);
    std::filesystem::copy_file(zip, store + "/" + Pattern + ".zip");
  }
}

config::InPlaceConfig FixtureInstallation::Record() const { return config::LoadInPlaceConfig(product.Updates()); }

}  // namespace support
