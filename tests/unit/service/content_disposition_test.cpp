/*
 * Checks the parser of Content-Disposition values, which returns a map of parameters and reports
 * no error. A malformed value gives an empty map, whereas a well-formed value with an extended
 * parameter that cannot be converted loses just that parameter.
 */
#include "service/content_disposition.h"

#include <gtest/gtest.h>

namespace service {
namespace {

using Params = std::map<std::string, std::string>;

TEST(ParseContentDispositionTest, ReadsTheParametersOfAWellFormedValue) {
  struct Case {
    const char* Name;
    std::string Value;
    Params Want;
  };
  // Names come back in lower case, and an extended name loses its star, so filename* and filename
  // share one key. Extended values are converted to UTF-8: %E9 in ISO-8859-1 becomes the two bytes
  // C3 A9. With koi8-r the extended value is dropped and the plain old.pdf stays.
  const Case cases[] = {
      {"a token", "attachment; filename=summary.pdf", {{"filename", "summary.pdf"}}},
      {"a quoted string", R"(attachment; filename="a b;c.pdf")", {{"filename", "a b;c.pdf"}}},
      {"quoted pairs", R"(attachment; filename="a\"b\\c.pdf")", {{"filename", "a\"b\\c.pdf"}}},
      {"names in any case, blanks around",
       "Attachment ;\tFileName = x.pdf ; size=10",
       {{"filename", "x.pdf"}, {"size", "10"}}},
      {"no parameters", "inline", {}},
      {"a trailing semicolon", "attachment; filename=x.pdf;", {{"filename", "x.pdf"}}},
      {"an extended UTF-8 value",
       "attachment; filename*=UTF-8''%e2%82%ac%20rates.pdf",
       {{"filename", "\xe2\x82\xac rates.pdf"}}},
      {"an extended value with a language", "attachment; filename*=utf-8'en'x.pdf", {{"filename", "x.pdf"}}},
      {"an extended ISO-8859-1 value",
       "attachment; filename*=iso-8859-1''%E9t%E9.pdf",
       {{"filename", "\xc3\xa9t\xc3\xa9.pdf"}}},
      {"the extended value wins, in either order",
       R"(attachment; filename*=UTF-8''new.pdf; filename="old.pdf")",
       {{"filename", "new.pdf"}}},
      {"an unknown character set is left out",
       R"(attachment; filename="old.pdf"; filename*=koi8-r''x.pdf)",
       {{"filename", "old.pdf"}}},
      {"bytes that are not UTF-8 are left out", "attachment; filename*=UTF-8''%ff.pdf", {}},
      {"a path is kept as sent", R"(attachment; filename="../x.pdf")", {{"filename", "../x.pdf"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContentDisposition(c.Value), c.Want) << c.Name;
}

TEST(ParseContentDispositionTest, AValueOutsideTheGrammarHasNoParameters) {
  // One fault discards everything, including parameters read before it: "filename=a; FILENAME=b"
  // repeats a name that differs only in case, and not even the first value is kept. Control
  // characters are refused inside quotes too.
  const char* cases[] = {
      "",
      "; filename=x.pdf",
      "attachment filename=x.pdf",
      "attachment; filename",
      "attachment; filename=",
      "attachment; =x.pdf",
      R"(attachment; filename="x.pdf)",
      "attachment; filename=\"a\nb.pdf\"",
      "attachment; filename=\"a\x1b[2Jb.pdf\"",
      "attachment; filename=a; FILENAME=b",
      "attachment; filename*=x.pdf",
      "attachment; filename*=UTF-8''%zz.pdf",
      "attachment; filename=a b.pdf",
  };
  for (const char* c : cases) EXPECT_EQ(ParseContentDisposition(c), Params{}) << c;
}

}  // namespace
}  // namespace service
