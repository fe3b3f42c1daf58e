#include "console/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAroundOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a@b.c\r\n", "a@b.c"},
      {"\u00A0a@b.c\u3000", "a@b.c"},
      {"\u2003 \u0085a b\u00A0c\u202F\u2029", "a b\u00A0c"},
      {"\u00E4", "\u00E4"},  // shares its first byte with the no-break space
      {"x\xC2", "x\xC2"},    // a cut-off character is no space
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(console::TrimWhiteSpace(text), want) << text;
}

}  // namespace
