/*
 * Checks two disk space gates at their boundaries: one compares the free bytes with a fixed
 * minimum, the other with the size of a copy.
 */
#include "run/driver.h"

#include <gtest/gtest.h>

namespace run {
namespace {

TEST(FreeSpaceGatesTest, CompareTheSpaceWithWhatTheRunNeeds) {
  struct Case {
    const char* Name;
    int64_t Available;
    bool Want;
  };
  // The limit itself is enough and one byte less is not. The 64-bit type in the third row is
  // needed because 5 << 40 does not fit in 32 bits.
  const Case store[] = {
      {"exactly 1 GiB", 1073741824, true},
      {"one byte less", 1073741823, false},
      {"more", int64_t{5} << 40, true},
      {"nothing (the figure could not be read)", 0, false},
  };
  for (const auto& c : store) EXPECT_EQ(EnoughSpaceForStore(c.Available), c.Want) << c.Name;

  struct CopyCase {
    const char* Name;
    int64_t Available;
    int64_t Size;
    bool Want;
  };
  const CopyCase copies[] = {
      {"as much as the copy", 4096, 4096, true},
      {"one byte short", 4095, 4096, false},
      {"an empty copy", 0, 0, true},
  };
  for (const auto& c : copies) EXPECT_EQ(EnoughSpaceForCopy(c.Available, c.Size), c.Want) << c.Name;
}

}  // namespace
}  // namespace run
