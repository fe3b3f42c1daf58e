#include "console/output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SafeText, ReplacesEveryControlCharacterAndKeepsTheRest) {
  struct Case {
    std::string In;
    std::string Out;
  };
  const Case cases[] = {
      {"plain text, tab\tand UTF-8 \xc3\xa9 \xe2\x80\xa8", "plain text, tab\tand UTF-8 \xc3\xa9 \xe2\x80\xa8"},
      {"line\nkavo-update: forged", "line?kavo-update: forged"},
      {"\x1b[2J\r\x7f", "?[2J??"},
      {std::string("nul\0end", 7), "nul?end"},
      // C1 controls written in UTF-8 (U+0085, U+009B), and a lone 0xC2 at the end.
      {"a\xc2\x85"
       "b\xc2\x9b"
       "c\xc2",
       "a?b?c\xc2"},
      {"\xc2\xa0", "\xc2\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console::SafeText(c.In), c.Out) << c.Out;
    EXPECT_EQ(console::HasControlCharacters(c.In), c.In != c.Out) << c.Out;
  }
}

}  // namespace
