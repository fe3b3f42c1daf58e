/*
 * Checks which plain texts a YAML reader would take for something other than a string, and that
 * the emitter quotes those so they come back unchanged. One table of texts drives both the
 * classification and a round trip through yaml-cpp, and a second table fixes the exact bytes
 * written. The classifier is then compared with a regular expression on random short texts, and
 * run alone on very long ones.
 */
#include "config/yaml_text.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <ostream>
#include <random>
#include <regex>
#include <string>

namespace {

struct TextCase {
  const char* text;
  bool nonText;
};

// Lets a failing parameter show up as its text; without this operator the test framework would
// dump the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << '"' << c.text << '"'; }

class YamlTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(YamlTextTest, ReadsAsNonText) { EXPECT_EQ(config::ReadsAsNonText(GetParam().text), GetParam().nonText); }

// Whatever EmitText writes, a reader gets the same text back, and only texts
// that would resolve to something else are quoted (a quoted scalar carries
// the "!" tag in yaml-cpp, a plain one "?").
TEST_P(YamlTextTest, EmittedTextReadsBackAsTheSameText) {
  YAML::Emitter out;
  // The text is written as a map value, so the round trip covers the place where a plain scalar
  // could be misread.
  out << YAML::BeginMap << YAML::Key << "k" << YAML::Value;
  config::EmitText(out, GetParam().text);
  out << YAML::EndMap;
  // The emitter records errors instead of throwing, so its state is checked before the output is
  // parsed.
  ASSERT_TRUE(out.good()) << out.GetLastError();
  const YAML::Node value = YAML::Load(out.c_str())["k"];
  ASSERT_TRUE(value.IsScalar()) << out.c_str();
  EXPECT_EQ(value.Scalar(), GetParam().text);
  EXPECT_EQ(value.Tag(), GetParam().nonText ? "!" : "?") << out.c_str();
}

INSTANTIATE_TEST_SUITE_P(
    Quoted, YamlTextTest,
    testing::Values(TextCase{.text = "true", .nonText = true}, TextCase{.text = "no", .nonText = true},
                    TextCase{.text = "Yes", .nonText = true}, TextCase{.text = "OFF", .nonText = true},
                    TextCase{.text = "~", .nonText = true}, TextCase{.text = "null", .nonText = true},
                    TextCase{.text = "123", .nonText = true}, TextCase{.text = "-1", .nonText = true},
                    TextCase{.text = "+12", .nonText = true}, TextCase{.text = "0x1F", .nonText = true},
                    TextCase{.text = "0755", .nonText = true}, TextCase{.text = "0o17", .nonText = true},
                    TextCase{.text = "1.5", .nonText = true}, TextCase{.text = "5.1", .nonText = true},
                    TextCase{.text = "1e3", .nonText = true}, TextCase{.text = ".inf", .nonText = true},
                    TextCase{.text = "-.inf", .nonText = true}, TextCase{.text = ".NaN", .nonText = true},
                    TextCase{.text = "1:30", .nonText = true}, TextCase{.text = "2019-01-18", .nonText = true},
                    TextCase{.text = "2019-01-18T10:00:00Z", .nonText = true}));

// Near misses that must stay unquoted: "1.0.0" has a second dot, "2019-01" lacks the day, "0x" has
// no digit after the prefix, and "yess" only begins like a boolean.
INSTANTIATE_TEST_SUITE_P(
    Plain, YamlTextTest,
    testing::Values(TextCase{.text = "1.0.0", .nonText = false},
                    TextCase{.text = "store-server-5.1.0", .nonText = false}, TextCase{.text = "abc", .nonText = false},
                    TextCase{.text = "/opt/x y", .nonText = false}, TextCase{.text = "nullable", .nonText = false},
                    TextCase{.text = "yess", .nonText = false}, TextCase{.text = "v1.5", .nonText = false},
                    TextCase{.text = "2019-01", .nonText = false}, TextCase{.text = "0x", .nonText = false}));

struct EmitCase {
  const char* text;
  const char* written;
};

TEST(YamlTextEmitTest, WritesPlainOrDoubleQuoted) {
  // The empty text is quoted too. Escapes are per code point, not per byte: the two bytes c3 a9
  // are U+00E9 and come out as \xe9. Some inputs are split into two literals because a hex escape
  // would otherwise swallow the "b" that follows it.
  const EmitCase cases[] = {
      {"", "\"\""},
      {"true", "\"true\""},
      {"2019-01-18", "\"2019-01-18\""},
      {"1.0.0", "1.0.0"},
      {"/opt/x y", "/opt/x y"},
      {"a\rb", "\"a\\rb\""},
      // Characters other readers refuse raw are escaped, with the rest
      // beyond ASCII.
      {"a\x7f"
       "b",
       "\"a\\x7fb\""},
      {"\xc3\xa9\xc2\x85", "\"\\xe9\\x85\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\\u2028b\\u2029\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    YAML::Emitter out;
    config::EmitText(out, c.text);
    // Wrapping one side in a string compares contents; two char pointers would be compared by
    // address.
    EXPECT_EQ(std::string(out.c_str()), c.written);
  }
}

// The one-pass matcher must decide as the YAML forms, written as a regular
// expression, do: the engine is the oracle on short texts only.
TEST(YamlTextOracleTest, AgreesWithThePlainScalarFormsOnRandomTexts) {
  const std::regex nonText(
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?(0|[1-9][0-9_]*)"
      "|[-+]?0[0-7_]+|0o[0-7]+|[-+]?0x[0-9a-fA-F_]+|[-+]?0b[01_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      "|[-+]?(\\.[0-9_]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?");
  // Built from characters of the numeric and date forms, so that random texts often hit or
  // narrowly miss one. Words such as "null" need letters outside it and are left to the tables
  // above.
  const std::string alphabet = "0123456789_-+.:eExobaf Tn";
  // The fixed seed gives the same texts on each run, so a mismatch can be reproduced.
  std::mt19937 random(4242);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    // Lengths run from 0 to 11: enough for a date such as 2019-01-18, and short enough for the
    // regular expression.
    const size_t length = random() % 12;
    for (size_t k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    EXPECT_EQ(config::ReadsAsNonText(text), std::regex_match(text, nonText)) << '"' << text << '"';
  }
}

TEST(YamlTextOracleTest, LongTextsAreDecidedWithoutRecursion) {
  // About the length that crashed a backtracking engine, and far beyond.
  for (const size_t length : {50000u, 5000000u}) {
    EXPECT_TRUE(config::ReadsAsNonText("1" + std::string(length, '0'))) << length;
    EXPECT_TRUE(config::ReadsAsNonText("2026-12-14T" + std::string(length, 'x'))) << length;
    // The digits look like an integer until the last character, so the answer is known only after
    // the whole text has been read.
    EXPECT_FALSE(config::ReadsAsNonText(std::string(length, '7') + "x")) << length;
  }
}

}  // namespace
