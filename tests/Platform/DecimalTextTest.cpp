/*
 * Checks the text of doubles: as few digits as read back to the same value, with ".0" added to
 * whole numbers.
 */
#include "Platform/DecimalText.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm {
namespace {

// 1e-7 must be written out without an exponent, and infinity gets no fraction.
TEST(DecimalTextTest, ShortestRoundTripAlwaysWithAFraction) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{60, "60.0"},
               {60.25, "60.25"},
               {1700000000.5, "1700000000.5"},
               {1700000000, "1700000000.0"},
               {0, "0.0"},
               {-1.5, "-1.5"},
               {0.1, "0.1"},
               {1e-7, "0.0000001"},
               {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& c : cases) EXPECT_EQ(shortestDecimalWithFraction(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace qm
