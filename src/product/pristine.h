// The pristine distribution zip: fetched from the address in the product's
// description into the tool's product store, with a live progress line, and
// checked against the service's MD5 before it takes its name.
#pragma once

#include <cstdint>
#include <string>

#include "config/installation.h"
#include "product/details.h"
#include "service/exchange.h"

namespace product {

// A progress line follows every this many bytes.
inline constexpr int64_t progressInterval = 204800;
inline constexpr int64_t unknownSize = -1;

// The distribution's size from the Content-Length of an answer whose body
// is not read; unknownSize when there is none or it is not a decimal number.
int64_t GetProductSize(const ProductInfo& info);

// Streams the distribution into a temporary file beside `target`, taking its
// MD5 as it goes, and renames it to `target` only when the digest is the
// service's: no run leaves an unverified file under that name. Returns that
// digest, lower-case. A refusal, a transfer or write failure, a digest
// mismatch and an interrupt end the process with the temporary removed.
std::string DownloadProduct(const ProductInfo& info, const std::string& target, int64_t sizeInBytes);

// Downloads and verifies <InPlaceHome>/products/<Pattern>/<Pattern>.zip
// from the product's description; returns its MD5 as DownloadProduct does.
std::string DownloadPristineDistribution(const config::Installation& installation, const std::string& pattern,
                                         const ProductInfo& info);

// Asks the service for the registered product's description again, downloads
// the distribution and places the installation's link to it (or copy) beside it.
void DownloadPristineForInstallation(const config::Installation& installation, const std::string& pattern,
                                     const service::Exchange& exchange = service::Online());

// Places the store's zip in the installation's folder (created when
// missing) as a further name of the same file, or a copy where the file
// system has no hard links, so that it is whole or absent; a failure ends
// the process. The store's zip is only ever replaced by a rename, never
// written in place, so the two names cannot drift apart.
void CopyToInstallation(const config::Installation& installation, const std::string& pattern);

}  // namespace product
