/*
 * Lays out archive members as a 512-byte header, the data and zero padding, and later finds and
 * reads them again. The writer sends everything in order through WriteAll and never goes back to
 * an earlier block, so each size must be known before its data, and Finish has to come after the
 * last member. ReadTarIndex hops from header to header without touching the data, and the offsets
 * it collects are what StreamTarMember reads from. Both directions share the name check and the
 * checksum.
 */
#include "fs/tar.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

namespace fs {

namespace {

using Block = std::array<char, TarBlockSize>;

constexpr size_t pieceSize = size_t{1} << 16;

// A field of `width` bytes: the number in octal, zero-padded, and a NUL.
void octal(Block& block, size_t at, size_t width, int64_t value) {
  // The width is only a minimum: a value with more digits would spill into the next field, so
  // header bounds the size first. With width 8, 0644 becomes "0000644" and a NUL.
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::copy(digits.begin(), digits.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
  block[at + width - 1] = '\0';
}

int64_t checksumOf(const Block& block) {
  int64_t sum = 0;
  // Bytes are added as unsigned, so a name with bytes above 0x7f gives the same sum whether char
  // is signed or not.
  for (size_t i = 0; i < block.size(); ++i) {
    // The checksum field counts as blanks.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// An octal field: digits, then NULs or blanks; nothing else.
bool readOctal(const Block& block, size_t at, size_t width, int64_t& value) {
  value = 0;
  size_t i = at;
  while (i < at + width && block[i] == ' ') ++i;
  const size_t start = i;
  for (; i < at + width && block[i] >= '0' && block[i] <= '7'; ++i) {
    // Checked before multiplying: a value of at most 2^30 - 1 gives at most 2^33 - 1 after the
    // next digit, so the result never passes MaxTarMemberSize or overflows.
    if (value > (MaxTarMemberSize >> 3)) return false;
    value = value * 8 + (block[i] - '0');
  }
  // A blank or empty field is refused, not read as zero.
  if (i == start) return false;
  for (; i < at + width; ++i) {
    if (block[i] != '\0' && block[i] != ' ') return false;
  }
  return true;
}

console::MaybeError preadAll(int fd, char* data, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return console::SystemError("read", "the bundle", errno);
    // Reached when the file is shorter than the size the caller worked from.
    if (n == 0) return console::Error{"the bundle ends inside a member"};
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

bool allZero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

}  // namespace

bool IsSafeTarName(std::string_view name) {
  if (name.empty() || name.size() > MaxTarName || name.front() == '/') return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  size_t start = 0;
  // The bound includes name.size() so that a trailing slash is caught: for "a/" the last round
  // starts at 2 and finds an empty element.
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

console::MaybeError TarWriter::header(const std::string& member, int64_t size) {
  if (!IsSafeTarName(member)) return console::Error{fmt::format("'{}' cannot name a member of a bundle", member)};
  if (size < 0 || size > MaxTarMemberSize) return console::Error{fmt::format("'{}' is too large for a bundle", member)};
  Block block{};
  std::copy(member.begin(), member.end(), block.begin());
  octal(block, 100, 8, 0644);
  octal(block, 108, 8, 0);
  octal(block, 116, 8, 0);
  octal(block, 124, 12, size);
  octal(block, 136, 12, 0);
  block[156] = '0';
  // The length is explicit because the text holds a NUL, and the literal is split so that "\0" and
  // "00" are not read as one octal escape.
  const std::string_view magic(
      "ustar\0"
      "00",
      8);
  std::copy(magic.begin(), magic.end(), block.begin() + 257);
  // Comes after all other fields are set, since it sums them. Six digits are enough: 512 bytes of
  // 255 make 0377000.
  octal(block, 148, 7, checksumOf(block));
  block[155] = ' ';
  return WriteAll(fd_, std::string_view(block.data(), block.size()), name_);
}

console::MaybeError TarWriter::pad(int64_t size) {
  // For 1000 bytes the rest is 488, so 24 zeros follow; an empty member gets none.
  const int64_t rest = size % TarBlockSize;
  if (rest == 0) return std::nullopt;
  const Block zeros{};
  return WriteAll(fd_, std::string_view(zeros.data(), static_cast<size_t>(TarBlockSize - rest)), name_);
}

console::MaybeError TarWriter::AddBytes(const std::string& member, std::string_view content) {
  if (auto err = header(member, static_cast<int64_t>(content.size()))) return err;
  if (auto err = WriteAll(fd_, content, name_)) return err;
  return pad(static_cast<int64_t>(content.size()));
}

console::MaybeError TarWriter::AddFile(const std::string& member, const std::string& path, int64_t size) {
  // Opened before the header is written, so an unreadable path adds nothing to the archive.
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return console::SystemError("open", path, errno);
  if (auto err = header(member, size)) return err;
  std::vector<char> buffer(pieceSize);
  int64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return console::SystemError("read", path, errno);
    if (n == 0) break;
    copied += n;
    // Stops before writing the excess, so the data never outgrows the size already in the header.
    if (copied > size) break;
    if (auto err = WriteAll(fd_, std::string_view(buffer.data(), static_cast<size_t>(n)), name_)) return err;
  }
  if (copied != size) return console::Error{fmt::format("'{}' changed while it was put into the bundle", path)};
  return pad(size);
}

console::MaybeError TarWriter::Finish() {
  const std::array<char, 2 * TarBlockSize> zeros{};
  return WriteAll(fd_, std::string_view(zeros.data(), zeros.size()), name_);
}

console::MaybeError ReadTarIndex(int fd, int64_t fileSize, size_t maxMembers, std::vector<TarMember>& members) {
  members.clear();
  std::set<std::string> seen;
  int64_t offset = 0;
  for (;;) {
    if (offset + TarBlockSize > fileSize) return console::Error{"the bundle ends without the end of its archive"};
    Block block{};
    if (auto err = preadAll(fd, block.data(), block.size(), offset)) return err;
    // The first empty block ends the walk; what follows it is not looked at.
    if (allZero(block)) break;
    int64_t sum = 0;
    if (!readOctal(block, 148, 8, sum) || sum != checksumOf(block)) {
      return console::Error{fmt::format("the header at byte {} of the bundle is damaged", offset)};
    }
    const std::string_view magic(block.data() + 257, 6);
    if (magic != std::string_view("ustar\0", 6) && magic != "ustar ") {
      return console::Error{fmt::format("the header at byte {} of the bundle is not a tar header", offset)};
    }
    // A name of exactly 100 bytes has no NUL, and the search then stops at the field's end.
    const size_t nameLength = std::find(block.begin(), block.begin() + 100, '\0') - block.begin();
    std::string name(block.data(), nameLength);
    // A prefix would make the name field only the tail of the path.
    if (block[345] != '\0') return console::Error{fmt::format("the member '{}' has a long name", name)};
    const char type = block[156];
    if (type != '0' && type != '\0') {
      return console::Error{fmt::format("the member '{}' of the bundle is not a plain file", name)};
    }
    if (!IsSafeTarName(name)) return console::Error{fmt::format("the member '{}' leads outside the bundle", name)};
    int64_t size = 0;
    if (!readOctal(block, 124, 12, size)) return console::Error{fmt::format("the member '{}' has no size", name)};
    const int64_t data = offset + TarBlockSize;
    // The check at the top of the loop keeps data within fileSize, so this subtraction cannot go
    // negative.
    if (size > fileSize - data) return console::Error{fmt::format("the member '{}' runs past the bundle's end", name)};
    if (!seen.insert(name).second) return console::Error{fmt::format("the member '{}' is in the bundle twice", name)};
    if (members.size() >= maxMembers) return console::Error{"the bundle holds too many members"};
    members.push_back({.Name = std::move(name), .Size = size, .Offset = data});
    // Rounds up to the next block: 1000 bytes advance by 1024, and an empty member by nothing past
    // its header.
    offset = data + (size + TarBlockSize - 1) / TarBlockSize * TarBlockSize;
  }
  return std::nullopt;
}

console::MaybeError StreamTarMember(int fd, const TarMember& member,
                                    const std::function<console::MaybeError(std::string_view)>& sink) {
  std::vector<char> buffer(pieceSize);
  int64_t done = 0;
  while (done < member.Size) {
    // The last piece is cut to what remains, so padding never reaches the sink: 100000 bytes
    // arrive as 65536 and 34464.
    const size_t n = static_cast<size_t>(std::min<int64_t>(member.Size - done, static_cast<int64_t>(buffer.size())));
    if (auto err = preadAll(fd, buffer.data(), n, member.Offset + done)) return err;
    // The view is good only during the call, as the next piece overwrites the buffer. An empty
    // member never calls the sink.
    if (auto err = sink(std::string_view(buffer.data(), n))) return err;
    done += static_cast<int64_t>(n);
  }
  return std::nullopt;
}

}  // namespace fs
