/*
 * Runs tables of texts through ParseDuration and ParseDate, which give milliseconds, or
 * std::nullopt for a text they refuse.
 */
#include "run/hold.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hold_test {
namespace {

TEST(HoldTexts, DurationsAndDatesThatParseAndThoseThatDoNot) {
  // A whole number above zero and one unit, with nothing around them: 90m is 90 * 60 * 1000 =
  // 5400000. 3654d would fit the type easily, so its refusal shows a limit on length; 99999999999w
  // would overflow 64 bits.
  const struct {
    std::string Text;
    std::optional<int64_t> Ms;
  } durations[] = {
      {"1s", 1000},
      {"90m", 5'400'000},
      {"12h", 43'200'000},
      {"7d", 604'800'000},
      {"2w", 1'209'600'000},
      {"0s", std::nullopt},
      {"s", std::nullopt},
      {"7", std::nullopt},
      {"7x", std::nullopt},
      {"-1d", std::nullopt},
      {"1.5h", std::nullopt},
      {"3654d", std::nullopt},
      {"99999999999w", std::nullopt},
      {" 7d", std::nullopt},
  };
  for (const auto& c : durations) EXPECT_EQ(run::ParseDuration(c.Text), c.Ms) << c.Text;

  // A date alone means midnight UTC, and 05:02:03 adds 18123 seconds to it. The calendar is
  // checked, so February 29 exists in 2028 but not in 2027, and times before 1970 are refused.
  const struct {
    std::string Text;
    std::optional<int64_t> Ms;
  } dates[] = {
      {"1970-01-01", 0},
      {"2027-01-04", int64_t{1'799'020'800'000}},
      {"2027-01-04T05:02:03Z", int64_t{1'799'020'800'000} + (5 * 3600 + 2 * 60 + 3) * 1000},
      {"2028-02-29", int64_t{1'835'395'200'000}},
      {"2027-02-29", std::nullopt},
      {"2027-13-01", std::nullopt},
      {"2027-01-04T24:00:00Z", std::nullopt},
      {"2027-01-04 05:02:03", std::nullopt},
      {"2027-1-4", std::nullopt},
      {"1969-12-31", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(run::ParseDate(c.Text), c.Ms) << c.Text;
}

}  // namespace
}  // namespace hold_test
