/*
 * Checks what is reported about a file whose merge conflict someone has resolved: a conflict
 * marker left in, a syntax error for its kind of file, or no text where text is required. The
 * parameterised suite passes texts to CheckResolution and compares the first fault and its place.
 * The tests after it call CheckSyntax for the limits of the parsers, and CheckResolvedFile on real
 * files for reading in pieces, the size bound of the syntax check and a failed read.
 */
#include "product/resolution_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "support/temp_dir.h"

namespace product {

// Beside the record, where the test framework looks for it.
void PrintTo(const ResolutionFault& f, std::ostream* os) {
  *os << "{kind " << static_cast<int>(f.What) << " line " << f.Line << " column " << f.Column << " '" << f.Reason
      << "'}";
}

namespace resolution_check_test {

using Kind = ResolutionFault::Kind;

struct CheckCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold nothing
  // but letters, digits and underscores, as GoogleTest requires.
  const char* Name;
  std::string File;
  std::string Content;
  // When false, a text with nothing in it is accepted: EmptyWhereEmptyIsFine passes an empty
  // a.json and expects no fault, not even from the JSON parser.
  bool MustHoldText;
  // Without a value the text must pass.
  std::optional<ResolutionFault> Fault;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.Name; }

class ResolutionCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ResolutionCheckTest, FindsTheFirstFaultWithItsPlace) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(CheckResolution(c.File, c.Content, c.MustHoldText), c.Fault);
}

// Sets no column: a marker is placed by its line alone, and Column keeps the record's default.
ResolutionFault marker(size_t line, const char* mark) {
  return {.What = Kind::Marker, .Line = line, .Reason = std::string("a conflict marker is left (") + mark + ")"};
}

ResolutionFault syntax(size_t line, size_t column, const std::string& reason) {
  return {.What = Kind::Syntax, .Line = line, .Column = column, .Reason = reason};
}

const ResolutionFault empty{.What = Kind::Empty, .Reason = "it is empty"};

// The order of the checks shows where two faults meet: a marker in broken JSON is reported as a
// marker, and white space in a .json file as empty, not as a syntax error. A marker is exactly
// seven characters at the start of a line, followed by a space or the line's end, so eight
// characters, a letter right after or a leading space do not count. A line of seven equals signs
// is no marker either, as it may underline a title. The parser is chosen by the file name's
// extension in either case; /p/conf.json/a has none.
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
                  syntax(3, 3, "not well-formed XML: mismatched tag")},
        CheckCase{"XmlWithTwoRoots", "/p/a.xml", "<a/>\n<b/>\n", true,
                  syntax(2, 1, "not well-formed XML: junk after document element")},
        CheckCase{"XmlWithAnUndefinedEntity", "/p/a.xml", "<a>&nbsp;</a>", true,
                  syntax(1, 4, "not well-formed XML: undefined entity")},
        CheckCase{"XmlWithADuplicateAttribute", "/p/a.xml", "<a x=\"1\" x=\"2\"/>", true,
                  syntax(1, 10, "not well-formed XML: duplicate attribute")},
        CheckCase{"XmlDeclarationAfterTheRoot", "/p/a.xml", "<a/>\n<?xml version=\"1.0\"?>\n", true,
                  syntax(2, 1, "not well-formed XML: junk after document element")},
        CheckCase{"XmlDeclarationInsideTheRoot", "/p/a.xml", "<a><?xml version=\"1.0\"?></a>", true,
                  syntax(1, 4, "not well-formed XML: XML or text declaration not at start of entity")},
        // Entities the file declares are its own; one an unread DTD may
        // declare is no fault. Neither that DTD nor an external entity is
        // read: the file they name here is no XML.
        CheckCase{"XmlEntitiesDeclaredOrInAnUnreadDtd", "/p/web.xml",
                  "<!DOCTYPE a SYSTEM \"/etc/passwd\" [<!ENTITY e SYSTEM \"/etc/passwd\"><!ENTITY i \"x\">]>"
                  "<a>&i;&e;&nbsp;</a>",
                  true, std::nullopt},
        CheckCase{
            "XmlThatExpandsBeyondAnyBound", "/p/a.xml",
            "<!DOCTYPE a [<!ENTITY a \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY b \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
            "<!ENTITY c \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY d \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
            "<!ENTITY e \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY f \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
            "<!ENTITY g \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">]><a>&a;</a>",
            true,
            syntax(1, 337,
                   "not well-formed XML: limit on input amplification factor (from DTD and entities) breached")},
        CheckCase{"JsonNumbersBeyondADoublesRange", "/p/a.json", "{\"a\": 1e400, \"b\": [-2.5E-999, 123456789e999]}",
                  true, std::nullopt},
        CheckCase{"JsonNumberMalformed", "/p/a.json", "{\"a\": 1.}", true,
                  syntax(1, 9,
                         "not well-formed JSON: syntax error while parsing value - invalid number; expected digit "
                         "after '.'; last read: '1.}'")},
        CheckCase{"JsonNumberLikeTextInAString", "/p/a.json", "[\"1e400 \\\" 01\", 2]", true, std::nullopt},
        CheckCase{"TomlWellFormed", "/p/deployment.toml", "[server]\nport = 9443\n", true, std::nullopt},
        CheckCase{"TomlNotWellFormed", "/p/deployment.toml", "[server]\nport = \n", true,
                  syntax(2, 8, "not well-formed TOML: Error while parsing key-value pair: expected value, saw '\\n'")},
        CheckCase{"OtherKindsAreNotParsed", "/p/conf/a.properties", "{[<\n", true, std::nullopt},
        CheckCase{"AnExtensionOnlyInAFolderName", "/p/conf.json/a", "{[<\n", true, std::nullopt},
        CheckCase{"EmptyWhereTextWasExpected", "/p/conf/a.conf", "", true, empty},
        CheckCase{"OnlyWhiteSpaceWhereTextWasExpected", "/p/a.json", " \n\t\n", true, empty},
        CheckCase{"EmptyWhereEmptyIsFine", "/p/a.json", "", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ResolutionCheck, YamlNestedDeeperThanTheParserFollowsIsSaidToBeUnchecked) {
  // 600 nested lists go past the depth the check follows, while the 100 below are parsed as usual.
  // The expected fault sets a reason alone, so kind, line and column must be the record's
  // defaults.
  const std::optional<ResolutionFault> fault =
      CheckSyntax("/p/a.yaml", "a: " + std::string(600, '[') + std::string(600, ']') + "\n");
  ASSERT_TRUE(fault);
  EXPECT_EQ(*fault, ResolutionFault{.Reason = "it is nested too deeply for its YAML syntax to be checked"});
  EXPECT_EQ(CheckSyntax("/p/a.yaml", "a: " + std::string(100, '[') + std::string(100, ']') + "\n"), std::nullopt);
}

// The file itself: markers and emptiness are found through a file of any
// size, read in pieces; the syntax only up to its bound.
TEST(ResolutionCheck, AFileIsCheckedInPiecesAndItsSyntaxUpToTheBound) {
  support::TempDir dir;
  // Exactly as long as the bound, so whatever is put around it takes the file past the bound.
  const std::string beyond(MaxSyntaxCheckBytes, 'x');
  struct Case {
    const char* Name;
    std::string File;
    std::string Content;
    // An empty Reason in the expected fault means that any reason will do; the loop then clears
    // the one that was found.
    ResolvedFileCheck Want;
  };
  const Case cases[] = {
      {"small, not well-formed", "a.json", "{", {.Fault = syntax(1, 2, ""), .UncheckedSize = std::nullopt}},
      {"large, of a checked kind",
       "a.xml",
       "<a>\n" + beyond + "\n",
       {.Fault = std::nullopt, .UncheckedSize = MaxSyntaxCheckBytes + 5}},
      {"large, of another kind", "a.conf", beyond + "\n", {.Fault = std::nullopt, .UncheckedSize = std::nullopt}},
      {"a marker past the bound",
       "a.xml",
       "<a>\n" + beyond + "\n>>>>>>> update",
       {.Fault = marker(3, ">>>>>>>"), .UncheckedSize = std::nullopt}},
      {"a marker split across pieces",
       "a.conf",
       std::string(64 * 1024 - 3, '\n') + "<<<<<<<\r\n",
       {.Fault = marker(64 * 1024 - 2, "<<<<<<<"), .UncheckedSize = std::nullopt}},
      {"blank, and large",
       "a.yaml",
       std::string(MaxSyntaxCheckBytes + 1, ' '),
       {.Fault = empty, .UncheckedSize = std::nullopt}},
  };
  for (const Case& c : cases) {
    support::WriteFile(dir / c.File, c.Content);
    ResolvedFileCheck check;
    // The first path tells the kind of file, the second is the one that is read; the read error
    // below names the second.
    ASSERT_EQ(CheckResolvedFile("/p/" + c.File, dir / c.File, true, check), std::nullopt) << c.Name;
    // The parser's reason is its own; the place is what is checked here.
    if (check.Fault && c.Want.Fault && c.Want.Fault->Reason.empty()) check.Fault->Reason.clear();
    EXPECT_EQ(check.Fault, c.Want.Fault) << c.Name;
    EXPECT_EQ(check.UncheckedSize, c.Want.UncheckedSize) << c.Name;
  }
  // A directory can be opened for reading on Linux but the read itself fails, which reaches the
  // error path without any change of permissions.
  ResolvedFileCheck check;
  const console::MaybeError err = CheckResolvedFile("/p/a.json", dir.Path(), true, check);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "read " + dir.Path() + ": Is a directory");
}

TEST(ResolutionCheck, AParsersReasonIsKeptShort) {
  // The string is never closed and meets a raw line break, so the parser's message quotes the long
  // text it has read so far.
  const std::string content = "{\"a\": \"" + std::string(500, 'x') + "\n";
  const std::optional<ResolutionFault> fault = CheckSyntax("/p/a.json", content);
  ASSERT_TRUE(fault);
  // The bound counts the three closing dots.
  EXPECT_LE(fault->Reason.size(), 203u);
  EXPECT_TRUE(fault->Reason.ends_with("...")) << fault->Reason;
}

}  // namespace resolution_check_test
}  // namespace product
