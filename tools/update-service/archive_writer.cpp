/*
 * Builds a zip archive through libzip, entry by entry, and turns the first failure into an error
 * text.
 */
#include "archive_writer.h"

#include <sys/stat.h>
#include <zip.h>

namespace updatesvc {

std::optional<std::string> WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, time_t modified) {
  int code = 0;
  // libzip writes to a temporary file beside the archive and renames it
  // into place on zip_close, so no half-written archive is ever seen.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // Without an archive handle, the reason is only in `code`.
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = "cannot create " + path + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return message;
  }
  auto fail = [&](const std::string& message) {
    // The text is taken first, because zip_discard frees the archive that holds it.
    std::string text = message + ": " + zip_strerror(za);
    zip_discard(za);
    return text;
  };
  for (const auto& e : entries) {
    const bool isDir = !e.Name.empty() && e.Name.back() == '/';
    zip_int64_t index;
    if (isDir) {
      index = zip_dir_add(za, e.Name.substr(0, e.Name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The content is not copied: libzip reads it in zip_close, so `entries` must live until
      // then.
      zip_source_t* src = zip_source_buffer(za, e.Content.data(), e.Content.size(), 0);
      if (src == nullptr) return fail("cannot add " + e.Name);
      index = zip_file_add(za, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      // The archive owns the source only once adding it succeeded.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) return fail("cannot add " + e.Name);
    const auto i = static_cast<zip_uint64_t>(index);
    if (e.Mode) {
      const zip_uint32_t type = isDir ? S_IFDIR : S_IFREG;
      // Unix modes sit in the upper 16 bits: a file with 0644 gets 0100644 << 16.
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (type | *e.Mode) << 16);
    } else {
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, isDir ? 0x10 : 0);
    }
    if (zip_file_set_mtime(za, i, modified, 0) != 0) return fail("cannot stamp " + e.Name);
  }
  // A failed zip_close leaves the archive open, so `fail` still has to discard it.
  if (zip_close(za) != 0) return fail("cannot write " + path);
  return std::nullopt;
}

}  // namespace updatesvc
