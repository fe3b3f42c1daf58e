/*
 * Checks the three encoders used to build requests: form values, path segments and whole form
 * bodies. They differ mainly in which bytes they leave alone and in how they write a blank.
 */
#include "service/form.h"

#include <gtest/gtest.h>

namespace {

TEST(FormEscape, KeepsUnreservedBytesAndEscapesTheRest) {
  struct Case {
    std::string In;
    std::string Out;
  };
  // Escapes work on bytes, with upper-case hex digits: the two bytes of an accented e become
  // %C3%A9. The last input has an explicit length because it starts with NUL.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"p&ss=w+rd", "p%26ss%3Dw%2Brd"},
      {"user@example.com", "user%40example.com"},
      {"%/?#", "%25%2F%3F%23"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::FormEscape(c.In), c.Out) << c.In;
}

TEST(PathSegmentEscape, KeepsWhatASegmentMayHoldAndEscapesTheRest) {
  struct Case {
    std::string In;
    std::string Out;
  };
  // Unlike in a form, a blank becomes %20 and a plus sign stays. Slashes are escaped, so "x/../y"
  // remains a single segment.
  const Case cases[] = {
      {"store-server", "store-server"},
      {"5.1.0.u2+42.beta", "5.1.0.u2+42.beta"},
      {"a:b@c!$&'()*,;=~_", "a:b@c!$&'()*,;=~_"},
      {"my store", "my%20store"},
      {"x/../y", "x%2F..%2Fy"},
      {"?#%[]", "%3F%23%25%5B%5D"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::PathSegmentEscape(c.In), c.Out) << c.In;
}

TEST(EncodeForm, SortsKeysAndJoinsPairs) {
  EXPECT_EQ(service::EncodeForm({}), "");
  // Keys are sorted whatever order they are given in, and both keys and values are escaped.
  EXPECT_EQ(service::EncodeForm({{"username", {"a@b.c"}}, {"password", {"x y&z"}}, {"grant_type", {"password"}}}),
            "grant_type=password&password=x+y%26z&username=a%40b.c");
  // Byte order: upper case before lower case; several values keep theirs.
  EXPECT_EQ(service::EncodeForm({{"b", {"2", "1"}}, {"B", {""}}, {"a b", {"c"}}}), "B=&a+b=c&b=2&b=1");
}

}  // namespace
