#include "product/resolution_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace product {

// Beside the record, where the test framework looks for it.
void PrintTo(const ResolutionFault& f, std::ostream* os) {
  *os << "{kind " << static_cast<int>(f.What) << " line " << f.Line << " column " << f.Column << " '" << f.Reason
      << "'}";
}

namespace resolution_check_test {

using Kind = ResolutionFault::Kind;

struct CheckCase {
  const char* Name;
  std::string File;
  std::string Content;
  bool MustHoldText;
  std::optional<ResolutionFault> Fault;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.Name; }

class ResolutionCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ResolutionCheckTest, FindsTheFirstFaultWithItsPlace) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(CheckResolution(c.File, c.Content, c.MustHoldText), c.Fault);
}

ResolutionFault marker(size_t line, const char* mark) {
  return {.What = Kind::Marker, .Line = line, .Reason = std::string("a conflict marker is left (") + mark + ")"};
}

ResolutionFault syntax(size_t line, size_t column, const std::string& reason) {
  return {.What = Kind::Syntax, .Line = line, .Column = column, .Reason = reason};
}

const ResolutionFault empty{.What = Kind::Empty, .Reason = "it is empty"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolutionCheckTest,
    ::testing::Values(
        CheckCase{"PlainText", "/p/conf/a.conf", "x=1\ny=2\n", true, std::nullopt},
        CheckCase{"MarkerThatOpensARegion", "/p/conf/a.conf", "x=1\n<<<<<<< yours\ny=2\n", true, marker(2, "<<<<<<<")},
        CheckCase{"MarkerOfThePreviousVersion", "/p/conf/a.conf", "x=1\n|||||||\ny=2\n", true, marker(2, "|||||||")},
        CheckCase{"MarkerThatClosesARegion", "/p/conf/a.conf", "a\nb\n>>>>>>> update", true, marker(3, ">>>>>>>")},
        CheckCase{"MarkerWithAWindowsLineBreak", "/p/conf/a.conf", "<<<<<<< yours\r\nx\r\n", true,
                  marker(1, "<<<<<<<")},
        CheckCase{"LinesThatOnlyLookLikeMarkers", "/p/conf/a.conf",
                  "=======\n<<<<<<<<\n<<<<<<<x\nx <<<<<<< y\n >>>>>>> z\nTitle\n=======\n", true, std::nullopt},
        CheckCase{"MarkerBeforeASyntaxError", "/p/a.json", "{\n<<<<<<< yours\n", true, marker(2, "<<<<<<<")},
        CheckCase{"YamlWellFormed", "/p/a.yaml", "a: 1\nb: [1, 2]\n---\nc: {d: e}\n", true, std::nullopt},
        CheckCase{"YamlNotWellFormed", "/p/a.yml", "a: 1\nb: [1, 2\n", true,
                  syntax(3, 1, "not well-formed YAML: end of sequence flow not found")},
        CheckCase{"YamlByAnExtensionInCapitals", "/p/A.YAML", "a: 1\n  b: 2\n", true,
                  syntax(2, 4, "not well-formed YAML: illegal map value")},
        CheckCase{"JsonWellFormed", "/p/a.json", "{\"a\": [1, 2], \"b\": null}\n", true, std::nullopt},
        CheckCase{"JsonNotWellFormed", "/p/a.json", "{\n  \"a\": 1\n  \"b\": 2\n}\n", true,
                  syntax(3, 5,
                         "not well-formed JSON: syntax error while parsing object - unexpected string literal; "
                         "expected '}'")},
        CheckCase{"XmlWellFormed", "/p/server.xml", "<?xml version=\"1.0\"?>\n<a><b x=\"1\"/></a>\n", true,
                  std::nullopt},
        CheckCase{"XmlNotWellFormed", "/p/server.xml", "<a>\n  <b>\n</a>\n", true,
                  syntax(3, 3, "not well-formed XML: Start-end tags mismatch")},
        CheckCase{"TomlWellFormed", "/p/deployment.toml", "[server]\nport = 9443\n", true, std::nullopt},
        CheckCase{"TomlNotWellFormed", "/p/deployment.toml", "[server]\nport = \n", true,
                  syntax(2, 8, "not well-formed TOML: Error while parsing key-value pair: expected value, saw '\\n'")},
        CheckCase{"OtherKindsAreNotParsed", "/p/conf/a.properties", "{[<\n", true, std::nullopt},
        CheckCase{"AnExtensionOnlyInAFolderName", "/p/conf.json/a", "{[<\n", true, std::nullopt},
        CheckCase{"EmptyWhereTextWasExpected", "/p/conf/a.conf", "", true, empty},
        CheckCase{"OnlyWhiteSpaceWhereTextWasExpected", "/p/a.json", " \n\t\n", true, empty},
        CheckCase{"EmptyWhereEmptyIsFine", "/p/a.json", "", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ResolutionCheck, AParsersReasonIsKeptShort) {
  const std::string content = "{\"a\": \"" + std::string(500, 'x') + "\n";
  const std::optional<ResolutionFault> fault = CheckSyntax("/p/a.json", content);
  ASSERT_TRUE(fault);
  EXPECT_LE(fault->Reason.size(), 203u);
  EXPECT_TRUE(fault->Reason.ends_with("...")) << fault->Reason;
}

}  // namespace resolution_check_test
}  // namespace product
