/*
 * Pins how a pattern such as store-server-5.1.0 is split into name, version, channel and
 * timestamp, and how the version text itself is read. ExtractProductInfo is checked against a
 * table, GetProductVersionParts against a std::regex oracle and on very long input, and
 * ConvertVersionPartToInt at the limits of int64_t. The oracle's groups pass through
 * ConvertVersionPartToInt as well, so the number conversion is pinned by the last test rather than
 * by the comparison.
 */
#include "product/pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

namespace {

TEST(ExtractProductInfo, SplitsAtTheLastDashWhenAVersionFollows) {
  struct Case {
    std::string Pattern;
    std::string Name;
    std::string Version;
    std::string Channel;
    int64_t Timestamp;
  };
  // The text after the last dash decides: store-server-beta has no version there, so the whole
  // pattern is the name. One .zip is taken off the end; with .zip.zip the other stays and reads as
  // the word after the patch number, giving 5.1.0.zip. In 5.1.0.beta the word belongs to the
  // version, while in 5.1.0+42.beta it follows the timestamp and is the channel. Numbers are
  // rewritten, 01.02.003 to 1.2.3, and a major number too large for int64_t leaves no version.
  const Case cases[] = {
      {"store-server-5.1.0", "store-server", "5.1.0", "", -1},
      {"store", "store", "", "", -1},
      {"store-server-beta", "store-server-beta", "", "", -1},
      {"store-server-5.1.0.u2+42.beta", "store-server", "5.1.0.u2", "beta", 42},
      {"store-server-5.1.0.zip", "store-server", "5.1.0", "", -1},
      {"store-server-5.1.0.zip.zip", "store-server", "5.1.0.zip", "", -1},
      {"store-server-01.02.003", "store-server", "1.2.3", "", -1},
      {"store-server-5.1.0+42.beta", "store-server", "5.1.0", "beta", 42},
      {"store-server-5.1.0.beta", "store-server", "5.1.0.beta", "", -1},
      // Text around the version in the last part is dropped.
      {"store-server-v5.1.0-", "store-server-v5.1.0-", "", "", -1},
      {"store-server-v5.1.0rc", "store-server", "5.1.0", "", -1},
      {"store-server-5.1", "store-server-5.1", "", "", -1},
      {"store-server-99999999999999999999.1.0", "store-server-99999999999999999999.1.0", "", "", -1},
      {"-5.1.0", "", "5.1.0", "", -1},
      {".zip", "", "", "", -1},
  };
  for (const Case& c : cases) {
    const product::ProductPatternInfo info = product::ExtractProductInfo(c.Pattern);
    EXPECT_EQ(info.Name, c.Name) << c.Pattern;
    EXPECT_EQ(info.Version, c.Version) << c.Pattern;
    EXPECT_EQ(info.Channel, c.Channel) << c.Pattern;
    EXPECT_EQ(info.Timestamp, c.Timestamp) << c.Pattern;
  }
}

// The hand-written matcher must find what the pattern itself finds: a
// regular-expression engine with the groups numbered serves as the oracle on
// short texts (it is never given text the tool does not control).
TEST(GetProductVersionParts, AgreesWithTheVersionPatternOnRandomTexts) {
  const std::regex oracle(R"(([0-9]+)\.([0-9]+)\.([0-9]+)(?:\.([a-zA-Z0-9]+))?(?:\+([0-9]+))?(?:\.([a-zA-Z0-9]+))?)");
  // The point stands here twice, so it is drawn twice as often as any other character and versions
  // turn up more often.
  const std::string alphabet = "0123.+.a9Z-_";
  // The seed is fixed and the standard defines the sequence of mt19937, so a failing text comes
  // back on the next run.
  std::mt19937 random(20261214);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const size_t length = random() % 16;
    for (size_t k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];

    const product::VersionParts parts = product::GetProductVersionParts(text);
    std::smatch m;
    if (!std::regex_search(text, m, oracle)) {
      EXPECT_TRUE(parts.Error.has_value()) << text;
      EXPECT_EQ(parts.Major, -1) << text;
      continue;
    }
    ASSERT_FALSE(parts.Error.has_value()) << text;
    EXPECT_EQ(parts.Major, product::ConvertVersionPartToInt(m.str(1))) << text;
    EXPECT_EQ(parts.Minor, product::ConvertVersionPartToInt(m.str(2))) << text;
    EXPECT_EQ(parts.Patch, product::ConvertVersionPartToInt(m.str(3))) << text;
    EXPECT_EQ(parts.User, m.str(4)) << text;
    // A group that took no part in the match gives an empty string, which converts to -1, the
    // value expected for an absent timestamp.
    EXPECT_EQ(parts.Timestamp, product::ConvertVersionPartToInt(m.str(5))) << text;
    EXPECT_EQ(parts.Channel, m.str(6)) << text;
  }
}

TEST(GetProductVersionParts, ALongTextIsMatchedInOnePass) {
  // Half a million digits and points that never make a version, then one.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "1111.";
  text += "x7.8.9";
  const product::VersionParts parts = product::GetProductVersionParts(text);
  EXPECT_EQ(parts.Major, 1111);  // "1111.1111.1111" is the leftmost match
  // Without a point no start can succeed; a matcher that began again at each digit would take on
  // the order of 10^11 steps here.
  const std::string digits(1000000, '7');
  EXPECT_TRUE(product::GetProductVersionParts(digits).Error.has_value());
}

TEST(ConvertPVersionPartToInt, EmptyAndOverflowingGroupsAreAbsent) {
  EXPECT_EQ(product::ConvertVersionPartToInt(""), -1);
  EXPECT_EQ(product::ConvertVersionPartToInt("007"), 7);
  // 2^63 - 1 is the largest value that fits; one more gives -1, the same as an absent group.
  EXPECT_EQ(product::ConvertVersionPartToInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(product::ConvertVersionPartToInt("9223372036854775808"), -1);
}

}  // namespace
