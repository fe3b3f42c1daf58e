/*
 * Checks how a byte count turns into short text with one decimal and a unit, from plain bytes up
 * to gigabytes.
 */
#include "console/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

struct BytesCase {
  int64_t bytes;
  const char* text;
};

// Names the count in a failure message.
std::ostream& operator<<(std::ostream& os, const BytesCase& c) { return os << c.bytes << " bytes"; }

class BytesTest : public testing::TestWithParam<BytesCase> {};

TEST_P(BytesTest, ConvertsToReadableText) {
  EXPECT_EQ(console::ConvertBytesToReadableFormat(GetParam().bytes), GetParam().text);
}

// The unit is chosen before rounding: 1048575 is still below 1024 * 1024, so it is divided by 1024
// and its 1023.999 is shown as "1024.0KB", not "1.0MB". Zero and negative counts carry no unit.
INSTANTIATE_TEST_SUITE_P(Units, BytesTest,
                         testing::Values(BytesCase{0, "0"}, BytesCase{1, "1.0B"}, BytesCase{1023, "1023.0B"},
                                         BytesCase{1024, "1.0KB"}, BytesCase{1536, "1.5KB"},
                                         BytesCase{1048575, "1024.0KB"}, BytesCase{1048576, "1.0MB"},
                                         BytesCase{123456789, "117.7MB"}, BytesCase{1073741823, "1024.0MB"},
                                         BytesCase{1073741824, "1.0GB"}, BytesCase{-5, "-5.0"}));

// Counts a float cannot hold exactly show that the arithmetic is single
// precision: in double these would read "1.3GB" and "-16777217.0".
INSTANTIATE_TEST_SUITE_P(SinglePrecision, BytesTest,
                         testing::Values(BytesCase{1342177281, "1.2GB"}, BytesCase{-16777217, "-16777216.0"}));

}  // namespace
