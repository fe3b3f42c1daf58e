#include "console/output.h"

#include <gtest/gtest.h>

#include <string>

#include "console/raw.h"
#include "support/run.h"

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

// Whatever reaches the two streams cannot move the cursor; a value from
// outside given to the formatting writers cannot start a line of its own.
TEST(Writers, NoTextMovesTheCursorAndNoValueStartsALine) {
  const support::Result r = support::RunInChild([] {
    console::WriteErr("own\tline\n\x1b[2Jcleared\r\n");
    (void)console::WriteOut("out \x1b]0;title\x07\n");
    console::WriteErrf("value: {} ({})\n", std::string("a\nkavo-update: forged"), 7);
    (void)console::WriteOutf("{}\n", "b\x1b[1A");
    console::WriteErrRaw("\x1b[1A\r\x1b[2K");
  });
  EXPECT_EQ(r, (support::Result{"out ?]0;title?\nb?[1A\n",
                                "own\tline\n?[2Jcleared?\nvalue: a?kavo-update: forged (7)\n\x1b[1A\r\x1b[2K", 0}));
}

// Standard output kept for a document: what else would go there goes to
// standard error, and the document is shown as safe as any output.
TEST(Writers, StandardOutputKeptForADocument) {
  EXPECT_EQ(support::RunInChild([] {
              (void)console::WriteOut("before\n");
              console::KeepStandardOutputForDocument();
              (void)console::WriteOut("after\n");
              (void)console::WriteDocument("{\"a\": \"\x7f\"}\n");
            }),
            (support::Result{"before\n{\"a\": \"?\"}\n", "after\n", 0}));
}

}  // namespace
