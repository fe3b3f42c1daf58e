// A tar archive of plain files, as the bundles use it: written always the
// same way (ustar headers, every member 0644, owner and group 0, time 0,
// no user or group names), and read back strictly: only plain-file
// members, names that stay inside the folder they would unpack to, sizes
// that fit the file, each name once. Written here rather than through a
// general archive library, since both sides need only this subset, and a
// reader that knows nothing else refuses everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"
#include "fs/fd.h"

namespace fs {

inline constexpr int64_t TarBlockSize = 512;
// The longest member name: the header's name field, without its prefix.
inline constexpr size_t MaxTarName = 100;
// The largest member: eleven octal digits.
inline constexpr int64_t MaxTarMemberSize = (int64_t{1} << 33) - 1;

struct TarMember {
  std::string Name;
  int64_t Size = 0;
  int64_t Offset = 0;  // of its data in the archive
};

// Appends members to an open file, from the start.
class TarWriter {
 public:
  explicit TarWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  [[nodiscard]] console::MaybeError AddBytes(const std::string& member, std::string_view content);
  // The file's bytes as they are read; a file whose size is not `size` by
  // the end fails.
  [[nodiscard]] console::MaybeError AddFile(const std::string& member, const std::string& path, int64_t size);
  // The two empty blocks that end an archive.
  [[nodiscard]] console::MaybeError Finish();

 private:
  console::MaybeError header(const std::string& member, int64_t size);
  console::MaybeError pad(int64_t size);
  int fd_;
  std::string name_;
};

// Whether a member name stays inside the folder it would unpack to: not
// empty, relative, no "", "." or ".." element, no control character, and
// short enough for the header.
bool IsSafeTarName(std::string_view name);

// The members of the archive open on `fd`, `fileSize` bytes long, in their
// order; at most `maxMembers`. Anything but a plain file with a safe name
// that fits, or a name given twice, is refused with what it is.
[[nodiscard]] console::MaybeError ReadTarIndex(int fd, int64_t fileSize, size_t maxMembers,
                                               std::vector<TarMember>& members);

// The member's data, piece by piece; the sink's failure stops the reading
// and comes back.
[[nodiscard]] console::MaybeError StreamTarMember(int fd, const TarMember& member,
                                                  const std::function<console::MaybeError(std::string_view)>& sink);

}  // namespace fs
