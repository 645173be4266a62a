// SPDX-License-Identifier: MIT
#include "numerics/interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

namespace pvstack {
namespace {

constexpr double kAboveTable = 0.01;
constexpr double kTightAbs = 1e-14;

// Non-uniform spacing and a sign change, so that a wrong bracket shows.
const std::vector<double> kXs{1.0, 2.0, 4.0, 8.0};
const std::vector<double> kYs{10.0, 20.0, 0.0, -40.0};

struct LookupCase {
  double x;
  int startHint;
  double expected;
  int expectedHint;
};

void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << "x=" << c.x << " hint=" << c.startHint;
}

class InterpolateTableCase : public testing::TestWithParam<LookupCase> {};

TEST_P(InterpolateTableCase, ReturnsValueAndBracket) {
  const LookupCase c = GetParam();
  int hint = c.startHint;
  EXPECT_NEAR(interpolateTable(hint, kXs, kYs, c.x), c.expected, kTightAbs) << "x = " << c.x;
  EXPECT_EQ(hint, c.expectedHint) << "x = " << c.x;
}

INSTANTIATE_TEST_SUITE_P(
    FourPointTable, InterpolateTableCase,
    testing::Values(
        // Inside the table: the straight line between the bracketing entries.
        LookupCase{1.5, 0, 15.0, 1}, LookupCase{3.0, 0, 10.0, 2}, LookupCase{6.0, 0, -20.0, 3},
        LookupCase{6.0, 2, -20.0, 3},
        // Interior abscissae close their bracket from the right.
        LookupCase{2.0, 0, 20.0, 1}, LookupCase{4.0, 0, 0.0, 2},
        // The ends: first ordinate at and below xs[0], last one at xs[n-1].
        LookupCase{1.0, 2, 10.0, 0}, LookupCase{-5.0, 3, 10.0, 0}, LookupCase{8.0, 0, -40.0, 3},
        // Above the table: the transparent-material constant, whatever the ordinates.
        LookupCase{8.5, 0, kAboveTable, 3}, LookupCase{1e9, 1, kAboveTable, 3},
        // A hint beyond the bracket is not searched back: segment [2, 3] extended to 3.
        LookupCase{3.0, 3, 10.0, 3}));

TEST(InterpolateTable, EmptyTableGivesZeroAndLeavesTheHint) {
  int hint = 5;
  EXPECT_EQ(interpolateTable(hint, {}, {}, 1.0), 0.0);
  EXPECT_EQ(hint, 5);
}

TEST(InterpolateTable, OneEntryTableIsItsValueUpToTheAbscissaAndTheConstantAbove) {
  const std::vector<double> xs{2.0};
  const std::vector<double> ys{7.0};
  int hint = 0;
  EXPECT_EQ(interpolateTable(hint, xs, ys, 1.0), 7.0);
  EXPECT_EQ(interpolateTable(hint, xs, ys, 2.0), 7.0);
  EXPECT_EQ(interpolateTable(hint, xs, ys, 2.5), kAboveTable);
  EXPECT_EQ(hint, 0);
}

TEST(InterpolateTable, ReproducesALinearFunctionInsideTheTable) {
  std::vector<double> xs;
  std::vector<double> ys;
  for (double x = 0.3; x < 20.0; x *= 1.7) {
    xs.push_back(x);
    ys.push_back(3.0 * x - 2.0);
  }
  int hint = 0;
  for (double x = xs.front(); x <= xs.back(); x += 0.05) {
    EXPECT_NEAR(interpolateTable(hint, xs, ys, x), 3.0 * x - 2.0, 1e-12) << "x = " << x;
  }
}

TEST(InterpolateTable, CarriedHintGivesTheSameResultsAsStartingFromZero) {
  int carried = 0;
  for (double x = -1.0; x <= 10.0; x += 0.125) {
    int fresh = 0;
    const double expected = interpolateTable(fresh, kXs, kYs, x);
    EXPECT_EQ(interpolateTable(carried, kXs, kYs, x), expected) << "x = " << x;
    EXPECT_EQ(carried, fresh) << "x = " << x;
  }
}

TEST(InterpolateTable, NaNAbscissaGivesNaN) {
  int hint = 0;
  EXPECT_TRUE(
      std::isnan(interpolateTable(hint, kXs, kYs, std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(hint, 0);
}

}  // namespace
}  // namespace pvstack
