// Content-type sniffing of a resource whose type is unknown, as the WHATWG
// MIME Sniffing standard defines it: its byte-pattern tables for markup,
// PDF, PostScript and byte order marks, the image, audio and video, font and
// archive signatures, and finally the binary-data-byte test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace updates {

// The standard's resource header is longer; the installer looks at no more.
inline constexpr size_t sniffLength = 512;

// The MIME type essence ("text/html", "application/zip", ...) of the first
// sniffLength bytes of the resource. Scriptable types (HTML, XML, PDF) are
// reported, so this is the sniff with the sniff-scriptable flag set. Never
// empty: a resource with no signature is "text/plain" when it holds no
// binary data byte and "application/octet-stream" otherwise.
std::string SniffContentType(std::string_view resource);

}  // namespace updates
