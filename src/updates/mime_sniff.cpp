#include "updates/mime_sniff.h"

#include <array>
#include <cstdint>

namespace updates {

namespace {

using namespace std::string_view_literals;

constexpr size_t npos = std::string_view::npos;

// One row of a pattern table. An empty mask compares every byte as it is.
struct Signature {
  std::string_view Pattern;
  std::string_view Mask;
  std::string_view Type;
};

uint8_t byteAt(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }

// The bytes the markup rows may be preceded by: tab, line feed, form feed,
// carriage return and space.
bool isWhitespaceByte(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

bool isTagTerminatingByte(uint8_t b) { return b == 0x20 || b == 0x3E; }

bool isBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// The standard's pattern matching: the position just after the match, or
// npos. Leading whitespace bytes are passed over only when asked.
size_t matchPattern(std::string_view input, std::string_view pattern, std::string_view mask, bool skipWhitespace) {
  if (input.size() < pattern.size()) return npos;
  size_t s = 0;
  if (skipWhitespace) {
    while (s < input.size() && isWhitespaceByte(byteAt(input, s))) ++s;
  }
  if (input.size() - s < pattern.size()) return npos;
  for (size_t p = 0; p < pattern.size(); ++p, ++s) {
    const uint8_t m = mask.empty() ? 0xFF : byteAt(mask, p);
    if ((byteAt(input, s) & m) != byteAt(pattern, p)) return npos;
  }
  return s;
}

std::string_view matchTable(std::string_view input, const auto& table) {
  for (const Signature& row : table) {
    if (matchPattern(input, row.Pattern, row.Mask, false) != npos) return row.Type;
  }
  return {};
}

// The HTML rows: each pattern is followed by a tag-terminating byte, and its
// mask is 0xDF on every letter (so either case matches) and 0xFF elsewhere.
constexpr std::array<std::string_view, 17> htmlPatterns = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

bool matchesHTML(std::string_view input) {
  for (std::string_view pattern : htmlPatterns) {
    std::string mask;
    for (char c : pattern) mask += (c >= 'A' && c <= 'Z') ? '\xDF' : '\xFF';
    const size_t end = matchPattern(input, pattern, mask, true);
    if (end != npos && end < input.size() && isTagTerminatingByte(byteAt(input, end))) return true;
  }
  return false;
}

std::string_view matchScriptable(std::string_view input) {
  if (matchesHTML(input)) return "text/html";
  if (matchPattern(input, "<?xml", {}, true) != npos) return "text/xml";
  if (matchPattern(input, "%PDF-", {}, false) != npos) return "application/pdf";
  return {};
}

constexpr std::array<Signature, 4> textTable = {{
    {"%!PS-Adobe-", {}, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},  // UTF-16BE byte order mark
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},  // UTF-16LE byte order mark
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"},  // UTF-8 byte order mark
}};

constexpr std::array<Signature, 8> imageTable = {{
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},  // a cursor
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
}};

constexpr std::array<Signature, 7> audioVideoTable = {{
    {".snd", {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
}};

// Embedded OpenType: 34 bytes of anything, then "LP".
constexpr std::string_view eotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "LP"sv;
constexpr std::string_view eotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\xFF\xFF"sv;

constexpr std::array<Signature, 6> fontTable = {{
    {eotPattern, eotMask, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
}};

constexpr std::array<Signature, 3> archiveTable = {{
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
}};

uint32_t bigEndian32(std::string_view data, size_t at) {
  return (uint32_t{byteAt(data, at)} << 24) | (uint32_t{byteAt(data, at + 1)} << 16) |
         (uint32_t{byteAt(data, at + 2)} << 8) | uint32_t{byteAt(data, at + 3)};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, as the
// major brand or among the compatible ones.
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (size_t read = 16; read < boxSize; read += 4) {
    if (data.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// The number of bytes of the EBML variable-size integer at `at`: one more
// than the leading zero bits of its first byte, at most eight.
size_t vintLength(std::string_view data, size_t at) {
  uint8_t mask = 0x80;
  size_t size = 1;
  while (size < 8 && size < data.size()) {
    if ((byteAt(data, at) & mask) != 0) break;
    mask >>= 1;
    ++size;
  }
  return size;
}

// The pattern after any number of 0x00 bytes, starting at `at` and ending
// before `end`.
bool matchesPadded(std::string_view data, std::string_view pattern, size_t at, size_t end) {
  while (at < end && byteAt(data, at) == 0x00) ++at;
  return at <= end && end - at >= pattern.size() && data.substr(at, pattern.size()) == pattern;
}

// An EBML document whose DocType element, within the first 38 bytes, says
// "webm".
bool isWebM(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t iter = 4; iter < data.size() && iter < 38; ++iter) {
    if (iter + 1 < data.size() && byteAt(data, iter) == 0x42 && byteAt(data, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= data.size()) return false;
      iter += vintLength(data, iter);
      if (iter >= data.size() - 4) return false;
      if (matchesPadded(data, "webm", iter, data.size())) return true;
    }
  }
  return false;
}

// MPEG audio frame headers: bit rates of MPEG-1 layer III and of MPEG-2 and
// 2.5, in bits per second, by the header's bit-rate index; sampling rates by
// its sampling-rate index.
constexpr std::array<uint32_t, 15> mp3Rates = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                               112000, 128000, 160000, 192000, 224000, 256000, 320000};
constexpr std::array<uint32_t, 15> mp25Rates = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                                64000, 80000, 96000, 112000, 128000, 144000, 160000};
constexpr std::array<uint32_t, 3> sampleRates = {44100, 48000, 32000};

// A frame sync (eleven set bits) with a valid layer, bit rate and sampling
// rate at `at`.
bool isMP3Header(std::string_view data, size_t at) {
  if (data.size() < at + 4) return false;
  if (byteAt(data, at) != 0xFF || (byteAt(data, at + 1) & 0xE0) != 0xE0) return false;
  if (((byteAt(data, at + 1) & 0x06) >> 1) == 0) return false;
  if (((byteAt(data, at + 2) & 0xF0) >> 4) == 15) return false;
  if (((byteAt(data, at + 2) & 0x0C) >> 2) == 3) return false;
  return true;
}

// The length of the frame whose header is at `at`.
size_t mp3FrameSize(std::string_view data, size_t at) {
  const unsigned version = (byteAt(data, at + 1) & 0x18) >> 3;
  const unsigned rateIndex = (byteAt(data, at + 2) & 0xF0) >> 4;
  const bool mpeg1 = version == 3;
  const uint32_t bitRate = mpeg1 ? mp3Rates[rateIndex] : mp25Rates[rateIndex];
  const uint32_t frequency = sampleRates[(byteAt(data, at + 2) & 0x0C) >> 2];
  const bool padded = (byteAt(data, at + 2) & 0x02) != 0;
  const uint32_t scale = mpeg1 ? 144 : 72;
  return bitRate * scale / frequency + (padded ? 1 : 0);
}

// MPEG audio without an ID3 tag: a frame header, and another one where the
// first frame ends.
bool isMP3WithoutID3(std::string_view data) {
  if (!isMP3Header(data, 0)) return false;
  const size_t skipped = mp3FrameSize(data, 0);
  if (skipped < 4 || skipped > data.size()) return false;
  return isMP3Header(data, skipped);
}

std::string_view matchAudioVideo(std::string_view input) {
  if (auto type = matchTable(input, audioVideoTable); !type.empty()) return type;
  if (isMP4(input)) return "video/mp4";
  if (isWebM(input)) return "video/webm";
  if (isMP3WithoutID3(input)) return "audio/mpeg";
  return {};
}

}  // namespace

std::string SniffContentType(std::string_view resource) {
  const std::string_view header = resource.substr(0, sniffLength);
  std::string_view type = matchScriptable(header);
  if (type.empty()) type = matchTable(header, textTable);
  if (type.empty()) type = matchTable(header, imageTable);
  if (type.empty()) type = matchAudioVideo(header);
  if (type.empty()) type = matchTable(header, fontTable);
  if (type.empty()) type = matchTable(header, archiveTable);
  if (!type.empty()) return std::string(type);
  for (size_t i = 0; i < header.size(); ++i) {
    if (isBinaryDataByte(byteAt(header, i))) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace updates
