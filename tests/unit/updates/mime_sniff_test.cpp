/*
 * Checks that SniffContentType names a media type from the leading bytes of a resource. A table of
 * named byte strings feeds one parameterized test, and two small builders assemble the container
 * headers that are awkward to write as literals. Where no signature matches, the expected type
 * depends on whether the sniffed part holds binary bytes: application/octet-stream if it does,
 * text/plain if not.
 */
#include "updates/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace updates {
namespace {

using namespace std::string_literals;

// Resource is a std::string, not a C string, because many signatures contain NUL bytes and the
// length has to be kept.
struct SniffCase {
  const char* Name;
  std::string Resource;
  const char* Type;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SniffCase. It prints the case's name in place of the raw bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.Name; }

// An MPEG-1 layer III frame header: 128 kbit/s at 44.1 kHz, unpadded, so
// the frame is 144 * 128000 / 44100 = 417 bytes long.
const std::string mp3Header = "\xFF\xFB\x90\x64"s;

// Builds an ISO media file type box: a four-byte big-endian size, "ftyp", the major brand, four
// bytes of minor version and the compatible brands. The size counts itself, hence the added 4:
// "mp42" alone gives 12 + 4 = 16, and two compatible brands give 24. Only the lowest size byte is
// filled, so the whole box must stay below 256 bytes.
std::string mp4(const std::string& majorBrand, const std::string& compatible) {
  const std::string box = "ftyp" + majorBrand + "\0\0\0\0"s + compatible;
  const auto size = static_cast<char>(box.size() + 4);
  return "\0\0\0"s + size + box;
}

// An EBML header whose DocType element (0x42 0x82) holds the type.
std::string ebml(const std::string& docType) {
  // 0x84 is the EBML form of the length 4, which is the length of "webm".
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84"s + docType + "\x42\x87\x81\x02"s;
}

class SniffContentTypeTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffContentTypeTest, GivesTheTypeOfTheFirstMatchingSignature) {
  EXPECT_EQ(SniffContentType(GetParam().Resource), GetParam().Type);
}

// Literals with NUL bytes need the s suffix, or they would end at the first NUL. The MP3 cases put
// 413 zero bytes after the 4-byte header, 417 in all, so the next header starts exactly where the
// second frame must. The font case has 34 filler bytes because its "LP" mark stands at offset 34.
// A NUL placed right after sniffLength letters is not seen, so that resource stays text. The names
// become part of the test names, so they must be unique and hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Signatures, SniffContentTypeTest,
    ::testing::Values(
        // Markup: any case, after leading whitespace, ended by a blank or ">".
        SniffCase{"DoctypeInLowerCase", "<!doctype html>", "text/html"},
        SniffCase{"HtmlAfterWhitespace", " \t\r\n\x0C<HTML>", "text/html"},
        SniffCase{"HeadThenBlank", "<head >", "text/html"}, SniffCase{"ScriptTag", "<script>", "text/html"},
        SniffCase{"IframeTag", "<IFrame>", "text/html"}, SniffCase{"H1Tag", "<h1>", "text/html"},
        SniffCase{"DivTag", "<div>", "text/html"}, SniffCase{"FontTag", "<font>", "text/html"},
        SniffCase{"TableTag", "<table>", "text/html"}, SniffCase{"AnchorTag", "<a href=x>", "text/html"},
        SniffCase{"StyleTag", "<style>", "text/html"}, SniffCase{"TitleTag", "<title>", "text/html"},
        SniffCase{"BoldTag", "<b>", "text/html"}, SniffCase{"BodyTag", "<body>", "text/html"},
        SniffCase{"BreakTag", "<br>", "text/html"}, SniffCase{"ParagraphTag", "<p>", "text/html"},
        SniffCase{"Comment", "<!-- note -->", "text/html"},
        SniffCase{"TagWithoutTerminatingByte", "<html", "text/plain"},
        SniffCase{"TagFollowedByOtherLetters", "<bodyx>", "text/plain"},
        SniffCase{"VerticalTabIsNoWhitespace", "\x0B<html>", "application/octet-stream"},
        SniffCase{"XmlDeclaration", "  <?xml version=\"1.0\"?>", "text/xml"},
        SniffCase{"XmlIsCaseSensitive", "<?XML version=\"1.0\"?>", "text/plain"},
        SniffCase{"Pdf", "%PDF-1.7", "application/pdf"}, SniffCase{"PdfNotAfterWhitespace", " %PDF-1.7", "text/plain"},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        // Byte order marks: four bytes, the masked ones anything.
        SniffCase{"Utf16BigEndianMark", "\xFE\xFF\0a"s, "text/plain"},
        SniffCase{"Utf16LittleEndianMark", "\xFF\xFE\x61\0"s, "text/plain"},
        SniffCase{"Utf8Mark", "\xEF\xBB\xBF\x01"s, "text/plain"},
        SniffCase{"MarkShorterThanItsRowIsNone", "\xFE\xFF\0"s, "application/octet-stream"},
        // Images.
        SniffCase{"Icon", "\0\0\1\0\1\0"s, "image/x-icon"}, SniffCase{"Cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
        SniffCase{"Bitmap", "BM\x36\0"s, "image/bmp"}, SniffCase{"Gif87", "GIF87a", "image/gif"},
        SniffCase{"Gif89", "GIF89a", "image/gif"}, SniffCase{"WebP", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
        SniffCase{"Png", "\x89PNG\r\n\x1A\n"s, "image/png"}, SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        // Audio and video.
        SniffCase{"SunAudio", ".snd\0\0\0\x18"s, "audio/basic"}, SniffCase{"Aiff", "FORM\1\2\3\4AIFF"s, "audio/aiff"},
        SniffCase{"Id3Tag", "ID3\3\0"s, "audio/mpeg"}, SniffCase{"Ogg", "OggS\0\2"s, "application/ogg"},
        SniffCase{"Midi", "MThd\0\0\0\6\0\1"s, "audio/midi"}, SniffCase{"Avi", "RIFF\1\2\3\4AVI LIST"s, "video/avi"},
        SniffCase{"Wave", "RIFF\1\2\3\4WAVEfmt "s, "audio/wave"},
        SniffCase{"Mp4MajorBrand", mp4("mp42", ""), "video/mp4"},
        SniffCase{"Mp4CompatibleBrand", mp4("isom", "iso2mp41"), "video/mp4"},
        SniffCase{"IsoMediaWithoutMp4Brand", mp4("qt  ", "qt  "), "application/octet-stream"},
        SniffCase{"WebM", ebml("webm"), "video/webm"},
        SniffCase{"MatroskaIsNoWebM", ebml("matroska"), "application/octet-stream"},
        SniffCase{"Mp3FramesWithoutId3", mp3Header + std::string(413, '\0') + mp3Header, "audio/mpeg"},
        SniffCase{"Mp3FrameWithoutASecond", mp3Header + std::string(413, '\0') + "\0\0\0\0"s,
                  "application/octet-stream"},
        // Fonts.
        SniffCase{"EmbeddedOpenType", std::string(34, '\x01') + "LP\1"s, "application/vnd.ms-fontobject"},
        SniffCase{"TrueType", "\0\1\0\0\0\x0B"s, "font/ttf"}, SniffCase{"OpenType", "OTTO\0\x0B"s, "font/otf"},
        SniffCase{"FontCollection", "ttcf\0\1"s, "font/collection"}, SniffCase{"Woff", "wOFF\0\1"s, "font/woff"},
        SniffCase{"Woff2", "wOF2\0\1"s, "font/woff2"},
        // Archives.
        SniffCase{"Gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\3\4\x14\0"s, "application/zip"},
        SniffCase{"Rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
        // No signature: the binary data bytes decide.
        SniffCase{"Empty", "", "text/plain"}, SniffCase{"PlainWords", "key = value\t# note", "text/plain"},
        SniffCase{"EscapeIsNotBinary", "colour \x1B[0m", "text/plain"},
        SniffCase{"Utf8Letters", "caf\xC3\xA9", "text/plain"},
        SniffCase{"NulIsBinary", "abc\0def"s, "application/octet-stream"},
        SniffCase{"UnitSeparatorIsBinary", "a\x1F", "application/octet-stream"},
        SniffCase{"BinaryPastTheSniffedBytesIsNotSeen", std::string(sniffLength, 'a') + "\0"s, "text/plain"},
        SniffCase{"SignaturePastTheStartIsNotOne", "x%PDF-1.7", "text/plain"}),
    [](const ::testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace updates
