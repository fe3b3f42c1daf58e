// The update licence notice that the installer writes into a product's
// LICENSE.txt. Its text lives in resources/update-licence.txt and is compiled
// in by the build, byte for byte.
#pragma once

#include <string_view>

namespace updates {

extern const std::string_view UpdateLicenseText;

}  // namespace updates
