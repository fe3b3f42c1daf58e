#include "support/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace support {

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) throw std::runtime_error("cannot create " + path);
  for (const auto& e : entries) {
    const bool isDir = !e.Name.empty() && e.Name.back() == '/';
    zip_int64_t index;
    if (isDir) {
      index = zip_dir_add(za, e.Name.substr(0, e.Name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.Content.data(), e.Content.size(), 0);
      index = zip_file_add(za, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("cannot add ") + e.Name + ": " + zip_strerror(za));
    const auto i = static_cast<zip_uint64_t>(index);
    if (e.Mode) {
      const zip_uint32_t type = isDir ? S_IFDIR : S_IFREG;
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (type | *e.Mode) << 16);
    } else {
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, isDir ? 0x10 : 0);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace support
