/*
 * Draws 32 identifiers and checks their layout, their version and variant digits, and that no two
 * are equal.
 */
#include "config/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace {

// 8-4-4-4-12 lower-case hex digits.
bool isCanonical(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

TEST(UuidTest, RandomVersion4InCanonicalLowerCaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const std::string id = config::NewUUID();
    // A failure must end the test here, since the indexes 14 and 19 below rely on the length of
    // 36.
    ASSERT_TRUE(isCanonical(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    // The variant's top bits are 10, which leaves 8 to b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 32u);
}

}  // namespace
