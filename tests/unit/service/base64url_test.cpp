/*
 * Checks the URL-safe base64 codec against fixed texts and by round trip. Decoding returns an
 * optional error and writes its result through a reference.
 */
#include "service/base64url.h"

#include <gtest/gtest.h>

#include "support/fs_helpers.h"

namespace {

TEST(Base64URL, DecodesUnpaddedURLSafeTextOnly) {
  struct Case {
    std::string In;
    std::string Out;
    std::string Err;
  };
  // The reported position is zero-based. Padding fails at the first "=", while "Zm9vY" fails at 4,
  // where the incomplete group starts: one character carries 6 bits, too few for a byte.
  const Case cases[] = {
      {"", "", ""},
      {"Zg", "f", ""},
      {"Zm8", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYg", "foob", ""},
      {"-_-_", "\xfb\xff\xbf", ""},
      {"eyJlbWFpbCI6ImFAYi5jIn0", R"({"email":"a@b.c"})", ""},
      {"Zg==", "", "illegal base64url data at input byte 2"},
      {"Zm9vYg=", "", "illegal base64url data at input byte 6"},
      {"+/+/", "", "illegal base64url data at input byte 0"},
      {"Zm 9v", "", "illegal base64url data at input byte 2"},
      {"Zm9v\n", "", "illegal base64url data at input byte 4"},
      {"Zm9vY", "", "illegal base64url data at input byte 4"},
  };
  for (const auto& c : cases) {
    // The old content must be gone afterwards, even when decoding fails or the input is empty.
    std::string out = "stale";
    EXPECT_EQ(support::TextOf(service::DecodeBase64URL(c.In, out)), c.Err) << c.In;
    EXPECT_EQ(out, c.Out) << c.In;
  }
}

TEST(Base64URL, EncodingRoundTrips) {
  for (const std::string bytes : {"", "f", "fo", "foo", "\xfb\xff\xbf\x00\x01"}) {
    const std::string text = service::EncodeBase64URL(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    std::string back;
    EXPECT_FALSE(service::DecodeBase64URL(text, back));
    EXPECT_EQ(back, bytes);
  }
}

}  // namespace
