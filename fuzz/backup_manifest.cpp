// A backup's manifest, as a revert reads it from the backup store: whatever
// the bytes, the reader returns a manifest or an error, and a manifest it
// accepts is written back to a text that reads as the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "product/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  product::Manifest manifest;
  if (product::ParseManifest(input, manifest)) return 0;
  const std::string text = product::ManifestText(manifest);
  product::Manifest again;
  if (product::ParseManifest(text, again) || again.Entries != manifest.Entries) std::abort();
  if (product::ManifestText(again) != text) std::abort();
  return 0;
}
