// SPDX-License-Identifier: MIT
#include "numerics/vector_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

namespace pvstack {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CopyVector, CopiesTheFirstNEntriesOnly) {
  const std::vector<double> src{1.0, -2.0, 3.5, 4.0};
  std::vector<double> dst(4, kNaN);
  copyVector(3, dst, src);
  EXPECT_EQ(dst[0], 1.0);
  EXPECT_EQ(dst[1], -2.0);
  EXPECT_EQ(dst[2], 3.5);
  EXPECT_TRUE(std::isnan(dst[3]));
}

TEST(MaxAbsDiff, IsZeroForEqualVectors) {
  const std::vector<double> a{1.0, -2.0, 1e300, 0.0};
  EXPECT_EQ(maxAbsDiff(4, a, a), 0.0);
}

TEST(MaxAbsDiff, TakesTheLargestMagnitudeWhateverItsSignAndPlace) {
  const std::vector<double> a{0.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(maxAbsDiff(5, a, std::vector<double>{0.1, -0.7, 0.3, 0.5, -0.2}), 0.7);
  EXPECT_EQ(maxAbsDiff(5, a, std::vector<double>{-0.9, 0.1, 0.3, 0.5, 0.2}), 0.9);
  EXPECT_EQ(maxAbsDiff(5, a, std::vector<double>{0.1, 0.2, 0.3, 0.5, -1.5}), 1.5);
  EXPECT_EQ(maxAbsDiff(3, a, std::vector<double>{0.1, 0.2, 0.3, 0.5, -1.5}), 0.3);  // n bounds it
}

// The iterations rely on this rule: a NaN difference after the first node is skipped by
// the strict comparison, while a NaN at node 0 seeds the maximum and stays.
TEST(MaxAbsDiff, SkipsNaNAfterTheFirstElementButKeepsItAtTheFirst) {
  const std::vector<double> b{0.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(maxAbsDiff(5, std::vector<double>{0.1, -0.4, 0.2, kNaN, 0.3}, b), 0.4);
  EXPECT_EQ(maxAbsDiff(5, b, std::vector<double>{0.1, -0.4, 0.2, kNaN, 0.3}), 0.4);
  EXPECT_TRUE(std::isnan(maxAbsDiff(5, std::vector<double>{kNaN, -0.4, 0.2, 0.1, 0.3}, b)));
}

struct ClampCase {
  double in;
  double out;
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << "in=" << c.in; }

class ClampMagnitudeCase : public testing::TestWithParam<ClampCase> {};

TEST_P(ClampMagnitudeCase, LimitsTheMagnitudeAndKeepsTheSign) {
  constexpr double kLimit = 0.1;
  const ClampCase c = GetParam();
  std::vector<double> v{c.in};
  clampMagnitude(kLimit, 1, v);
  if (std::isnan(c.out)) {
    EXPECT_TRUE(std::isnan(v[0])) << "in = " << c.in;
  } else {
    EXPECT_EQ(v[0], c.out) << "in = " << c.in;
  }
}

INSTANTIATE_TEST_SUITE_P(LimitPointOne, ClampMagnitudeCase,
                         testing::Values(ClampCase{-0.5, -0.1}, ClampCase{0.5, 0.1},
                                         ClampCase{1e300, 0.1}, ClampCase{0.1, 0.1},
                                         ClampCase{-0.1, -0.1}, ClampCase{-0.05, -0.05},
                                         ClampCase{0.0, 0.0}, ClampCase{kNaN, kNaN},
                                         ClampCase{kInf, kNaN}));  // inf * (0.1 / inf) = inf * 0

TEST(ClampMagnitude, TouchesOnlyTheFirstNEntries) {
  std::vector<double> v{3.0, -3.0, 3.0};
  clampMagnitude(1.0, 2, v);
  EXPECT_EQ(v, (std::vector<double>{1.0, -1.0, 3.0}));
}

}  // namespace
}  // namespace pvstack
