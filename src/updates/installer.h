// Installs one unpacked update into a product folder (the pristine copy in
// the tool's store): deletes the files the update removes, copies in the
// files it adds and modifies, and keeps the batch's summary up to date. Also
// the licence notice written once a batch is in, and the name the PDF
// summary is stored under.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "updates/records.h"

namespace updates {

// One update ready to install. The three lists name files relative to the
// product's root, in the service's order; UpdateBaseDir is the unpacked
// update's "basalt.home" folder, which holds the files it brings under the
// same names.
struct UpdateDescriptor {
  std::string UpdateNumber;
  std::string PlatformName;
  std::string PlatformVersion;
  std::vector<std::string> updatedFiles;
  std::vector<std::string> addedFiles;
  std::vector<std::string> removedFiles;
  std::string UpdateBaseDir;
};

// The descriptor of the listed update. A missing basalt.home folder is only
// logged: the update's first file then fails to install.
UpdateDescriptor GetUpdateDescriptor(const std::string& platformName, const std::string& platformVersion,
                                     const std::string& basaltHomePath, const UpdatesInfo& info);

// Installs the update into productHome: its removed, then added, then
// modified files. AddedFiles and UpdatedFiles of the summary stay sorted;
// text files get an UpdatedTextFiles entry and, when modified, a copy of
// their installed version in BackupConfFDir first. A name that leads out of
// the product or the update, or names one of the tool's own files (its
// executable, the product's updates folder), ends the process before
// anything is changed; any other failure ends it where it is met, leaving
// what was installed.
void InstallUpdate(const UpdateDescriptor& descriptor, UpdateSummary& summary, const std::string& productHome);

// Writes the update licence notice to productHome/LICENSE.txt (0644).
void UpdateProductLicense(const std::string& productHome);

// The file name for the PDF summary: the last path element of the
// "filename" parameter of the service's Content-Disposition header when that
// is a plain file name (not empty, "." or "..", no control character) that
// the file system can hold, otherwise "update-summary-<endLevel>.pdf".
std::string GetPdfFileName(const std::map<std::string, std::string>& dispositionParams, int64_t endLevel);

}  // namespace updates
