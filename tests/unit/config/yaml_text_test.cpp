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

INSTANTIATE_TEST_SUITE_P(Quoted, YamlTextTest,
                         testing::Values(TextCase{"true", true}, TextCase{"no", true}, TextCase{"Yes", true},
                                         TextCase{"OFF", true}, TextCase{"~", true}, TextCase{"null", true},
                                         TextCase{"123", true}, TextCase{"-1", true}, TextCase{"+12", true},
                                         TextCase{"0x1F", true}, TextCase{"0755", true}, TextCase{"0o17", true},
                                         TextCase{"1.5", true}, TextCase{"5.1", true}, TextCase{"1e3", true},
                                         TextCase{".inf", true}, TextCase{"-.inf", true}, TextCase{".NaN", true},
                                         TextCase{"1:30", true}, TextCase{"2019-01-18", true},
                                         TextCase{"2019-01-18T10:00:00Z", true}));

INSTANTIATE_TEST_SUITE_P(Plain, YamlTextTest,
                         testing::Values(TextCase{"1.0.0", false}, TextCase{"store-server-5.1.0", false},
                                         TextCase{"abc", false}, TextCase{"/opt/x y", false},
                                         TextCase{"nullable", false}, TextCase{"yess", false}, TextCase{"v1.5", false},
                                         TextCase{"2019-01", false}, TextCase{"0x", false}));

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
