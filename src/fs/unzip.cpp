#include "fs/unzip.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "console/log.h"
#include "console/output.h"
#include "fs/disk.h"
#include "fs/fd.h"
#include "fs/files.h"
#include "fs/path.h"

namespace fs {

using console::Error;
using console::MaybeError;
using console::SystemError;

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryData = std::unique_ptr<zip_file_t, EntryCloser>;

// MS-DOS attribute bits, used by archives made without Unix attributes.
constexpr zip_uint32_t dosReadOnly = 0x01;
constexpr zip_uint32_t dosDirectory = 0x10;

struct Entry {
  std::string Name;
  bool IsDir = false;
  mode_t Mode = 0;
  // What the Unix attributes call anything but a file or a folder: a
  // symbolic link, whose content is its target, or a device or FIFO.
  const char* OtherKind = nullptr;
};

// Neither caller can use such an entry (a link could lead out of the
// destination, and writing it as a file would put its target text where a
// program or a configuration file belongs): each is left out and said so in
// the verbose log.
bool skipped(const Entry& entry, const std::string& archivePath) {
  if (entry.OtherKind == nullptr) return false;
  console::Logf("Skipping '{}' in '{}': {} is not unpacked\n", console::SafeText(entry.Name), archivePath,
                entry.OtherKind);
  return true;
}

// The archive's bytes through one large buffer filled by pread: libzip's own
// file source reads through a small stdio buffer and seeks before every
// read, which for a distribution of thousands of entries is most of the
// system calls of an unpacking.
class BufferedArchive {
 public:
  static constexpr size_t BufferSize = size_t{1} << 20;

  BufferedArchive(UniqueFd fd, zip_uint64_t size, time_t mtime) : fd_(std::move(fd)), size_(size), mtime_(mtime) {
    zip_error_init(&error_);
  }
  ~BufferedArchive() { zip_error_fini(&error_); }
  BufferedArchive(const BufferedArchive&) = delete;
  BufferedArchive& operator=(const BufferedArchive&) = delete;

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<BufferedArchive*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self->position_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return self->read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = self->size_;
        st->mtime = self->mtime_;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, length);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t at =
            zip_source_seek_compute_offset(self->position_, self->size_, data, length, &self->error_);
        if (at < 0) return -1;
        self->position_ = static_cast<zip_uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->position_);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive, as libzip's own file source says
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  zip_int64_t read(char* out, zip_uint64_t length) {
    length = std::min(length, size_ - std::min(position_, size_));
    zip_uint64_t done = 0;
    while (done < length) {
      if (position_ < start_ || position_ >= start_ + filled_) {
        if (!fill()) return -1;
        if (filled_ == 0) break;  // the file is shorter than it was
      }
      const zip_uint64_t offset = position_ - start_;
      const zip_uint64_t n = std::min<zip_uint64_t>(length - done, filled_ - offset);
      std::memcpy(out + done, buffer_.data() + offset, n);
      done += n;
      position_ += n;
    }
    return static_cast<zip_int64_t>(done);
  }

  bool fill() {
    if (buffer_.empty()) buffer_.resize(BufferSize);
    start_ = position_;
    filled_ = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_.Get(), buffer_.data(), buffer_.size(), static_cast<off_t>(start_));
      if (n >= 0) {
        filled_ = static_cast<zip_uint64_t>(n);
        return true;
      }
      if (errno != EINTR) {
        zip_error_set(&error_, ZIP_ER_READ, errno);
        return false;
      }
    }
  }

  UniqueFd fd_;
  zip_uint64_t size_;
  time_t mtime_;
  zip_error_t error_;
  std::vector<char> buffer_;
  zip_uint64_t start_ = 0;   // the archive offset of the buffer's first byte
  zip_uint64_t filled_ = 0;  // bytes of the buffer that hold the archive's
  zip_uint64_t position_ = 0;
};

// Only a regular file is read through the buffer; anything else (missing,
// a folder, a FIFO) goes to libzip's own opening, which says what is wrong.
zip_t* openBuffered(const std::string& path, int& code) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return zip_open(path.c_str(), ZIP_RDONLY, &code);
  }
  auto* state = new BufferedArchive(std::move(fd), static_cast<zip_uint64_t>(st.st_size), st.st_mtime);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&BufferedArchive::Callback, state, &error);
  if (source == nullptr) {
    delete state;
    code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (za == nullptr) {
    zip_source_free(source);  // frees the state too
    code = zip_error_code_zip(&error);
  }
  zip_error_fini(&error);
  return za;
}

MaybeError openArchive(const std::string& path, Archive& archive) {
  int code = 0;
  zip_t* za = openBuffered(path, code);
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error err{"open " + path + ": " + zip_error_strerror(&error)};
    zip_error_fini(&error);
    return err;
  }
  archive.reset(za);
  return std::nullopt;
}

Error archiveError(zip_t* archive, const std::string& what) { return Error{what + ": " + zip_strerror(archive)}; }

MaybeError describeEntry(zip_t* archive, zip_uint64_t index, Entry& entry) {
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return archiveError(archive, "read entry name");
  entry.Name = name;
  entry.IsDir = !entry.Name.empty() && entry.Name.back() == '/';

  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return archiveError(archive, "read attributes of " + entry.Name);
  }
  const mode_t unixMode = attributes >> 16;
  if ((opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) && unixMode != 0) {
    if (S_ISLNK(unixMode)) {
      entry.OtherKind = "a symbolic link";
    } else if ((unixMode & S_IFMT) != 0 && !S_ISREG(unixMode) && !S_ISDIR(unixMode)) {
      entry.OtherKind = "a special file";
    }
    entry.IsDir = entry.IsDir || S_ISDIR(unixMode);
    entry.Mode = unixMode & 0777;
    return std::nullopt;
  }
  const bool dosAttributes = opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT;
  if (dosAttributes && (attributes & dosDirectory)) entry.IsDir = true;
  entry.Mode = entry.IsDir ? 0777 : 0666;
  if (dosAttributes && (attributes & dosReadOnly)) entry.Mode &= ~mode_t{0222};
  return std::nullopt;
}

// The cleaned target of an entry, or the illegal-path error when it does not
// lie inside the destination.
MaybeError targetOf(const std::string& destination, const std::string& name, std::string& target) {
  target = Join(destination, name);
  const std::string inside = CleanPath(destination) + "/";
  if (target.compare(0, inside.size(), inside) != 0) return Error{target + ": illegal file path"};
  return std::nullopt;
}

MaybeError writeEntryData(zip_file_t* data, const std::string& target, mode_t mode);

// An entry that cannot be written whole (its checksum fails, the archive
// ends inside it) leaves no part of itself behind.
MaybeError writeEntry(zip_file_t* data, const std::string& target, mode_t mode) {
  MaybeError err = writeEntryData(data, target, mode);
  if (err) ::unlink(target.c_str());
  return err;
}

MaybeError writeEntryData(zip_file_t* data, const std::string& target, mode_t mode) {
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out.Valid()) return SystemError("open", target, errno);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    zip_int64_t n = zip_fread(data, buffer.data(), buffer.size());
    if (n < 0) return Error{"read " + target + ": " + zip_file_strerror(data)};
    if (n == 0) break;
    if (auto err = WriteAll(out.Get(), std::string_view(buffer.data(), static_cast<size_t>(n)), target)) {
      return err;
    }
  }
  if (out.Reset() != 0) return SystemError("close", target, errno);
  return std::nullopt;
}

MaybeError openEntry(zip_t* archive, zip_uint64_t index, const std::string& name, EntryData& data) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) return archiveError(archive, "open " + name);
  data.reset(file);
  return std::nullopt;
}

// The sizes the central directory gives the entries, added up; a sum past
// what a signed 64-bit count holds stays at its largest value.
MaybeError sumOfEntries(zip_t* archive, zip_uint64_t& total) {
  constexpr auto largest = static_cast<zip_uint64_t>(std::numeric_limits<int64_t>::max());
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) return archiveError(archive, "stat entry");
    if (st.valid & ZIP_STAT_SIZE) total = st.size > largest - total ? largest : total + st.size;
  }
  return std::nullopt;
}

// An archive that would unpack to more than the free space (a zip bomb
// among them) is refused before anything is written.
MaybeError fitsInFreeSpace(zip_t* archive, const std::string& archivePath, const std::string& destination) {
  zip_uint64_t total = 0;
  if (auto err = sumOfEntries(archive, total)) return err;
  std::string existing = destination;
  while (!existing.empty() && ::access(existing.c_str(), F_OK) != 0 && existing != "/") existing = DirName(existing);
  const int64_t free = GetAvailableSpace(existing);
  if (total > static_cast<zip_uint64_t>(std::max<int64_t>(free, 0))) {
    return Error{fmt::format("{} unpacks to {} bytes, more than the {} bytes free", archivePath, total, free)};
  }
  return std::nullopt;
}

}  // namespace

MaybeError Unpack(const std::string& archivePath, const std::string& destination, UnpackFolders folders,
                  const console::ProgressHook& progress) {
  Archive archive;
  if (auto err = openArchive(archivePath, archive)) return err;
  if (auto err = fitsInFreeSpace(archive.get(), archivePath, destination)) return err;
  const bool ownModes = folders == UnpackFolders::WithTheirModes;
  if (ownModes) {
    if (auto err = MakeDirAll(destination, 0755)) return err;
  }
  const mode_t parentMode = ownModes ? 0755 : 0777;

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (progress && i > 0) progress(i, count);
    const auto index = static_cast<zip_uint64_t>(i);
    Entry entry;
    if (auto err = describeEntry(archive.get(), index, entry)) return err;
    if (skipped(entry, archivePath)) continue;
    std::string target;
    if (auto err = targetOf(destination, entry.Name, target)) return err;
    if (entry.IsDir) {
      if (auto err = MakeDirAll(target, ownModes ? entry.Mode : 0777)) return err;
      continue;
    }
    EntryData data;
    if (auto err = openEntry(archive.get(), index, entry.Name, data)) return err;
    if (auto err = MakeDirAll(DirName(target), parentMode)) return err;
    if (auto err = writeEntry(data.get(), target, entry.Mode)) return err;
  }
  if (progress) progress(count, count);
  return std::nullopt;
}

MaybeError UnpackedSize(const std::string& archivePath, int64_t& size) {
  Archive archive;
  if (auto err = openArchive(archivePath, archive)) return err;
  zip_uint64_t total = 0;
  if (auto err = sumOfEntries(archive.get(), total)) return err;
  size = static_cast<int64_t>(total);
  return std::nullopt;
}

MaybeError UnzipFile(const std::string& archive, const std::string& destination) {
  return Unpack(archive, destination, UnpackFolders::WithTheirModes);
}

MaybeError Unzip(const std::string& archive, const std::string& destination) {
  return Unpack(archive, destination, UnpackFolders::AsNeeded);
}

}  // namespace fs
