#include "config/yaml_text.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <ostream>
#include <string>

namespace {

struct TextCase {
  const char* text;
  bool nonText;
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << '"' << c.text << '"'; }

class YamlTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(YamlTextTest, ReadsAsNonText) { EXPECT_EQ(config::ReadsAsNonText(GetParam().text), GetParam().nonText); }

// Whatever EmitText writes, a reader gets the same text back, and only texts
// that would resolve to something else are quoted (a quoted scalar carries
// the "!" tag in yaml-cpp, a plain one "?").
TEST_P(YamlTextTest, EmittedTextReadsBackAsTheSameText) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "k" << YAML::Value;
  config::EmitText(out, GetParam().text);
  out << YAML::EndMap;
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
  const EmitCase cases[] = {
      {"", "\"\""},       {"true", "\"true\""},     {"2019-01-18", "\"2019-01-18\""},
      {"1.0.0", "1.0.0"}, {"/opt/x y", "/opt/x y"}, {"a\rb", "\"a\\rb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    YAML::Emitter out;
    config::EmitText(out, c.text);
    EXPECT_EQ(std::string(out.c_str()), c.written);
  }
}

}  // namespace
