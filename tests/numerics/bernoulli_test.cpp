// SPDX-License-Identifier: MIT
#include "numerics/bernoulli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace pvstack {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A few units in the last place: what a short series or a well-conditioned form achieves.
constexpr double kTightRel = 1e-15;
// What the closed form x / (e^x - 1) keeps at |x| >= 0.01, where e^x - 1 cancels.
constexpr double kClosedFormRel = 1e-13;
// Thermal voltage at 300 K in V, only a representative argument here.
constexpr double kThermalVoltageV = 0.0259;

double relDiff(double value, double reference) {
  return std::abs(value - reference) / std::abs(reference);
}

// Independent reference: expm1 forms e^x - 1 without cancellation, so x / expm1(x) is
// accurate to a few ulp wherever it neither overflows nor divides 0 by 0.
double bernoulliReference(double x) { return x / std::expm1(x); }

TEST(SafeExp, FollowsTheExponentialUpToAndIncluding700) {
  for (double x : {-800.0, -50.0, 0.0, 1.0, 699.0, 700.0}) {
    EXPECT_EQ(safeExp(x), std::exp(x)) << "x = " << x;
  }
  EXPECT_NEAR(safeExp(700.0), 1.0142320547350045e304, 1e290);  // e^700
}

TEST(SafeExp, ReturnsTheCapAbove700) {
  for (double x : {std::nextafter(700.0, kInf), 700.0000001, 709.0, 1000.0, kInf}) {
    EXPECT_EQ(safeExp(x), 1e300) << "x = " << x;
  }
}

TEST(SafeExp, PassesNaNThrough) { EXPECT_TRUE(std::isnan(safeExp(kNaN))); }

TEST(Bernoulli, IsExactlyOneAtZero) {
  EXPECT_EQ(bernoulli(0.0), 1.0);
  EXPECT_EQ(bernoulli(-0.0), 1.0);
}

struct AnchorCase {
  double x;
  double expected;  // x / (e^x - 1) evaluated in 40-digit decimal arithmetic
  double relTol;
};

void PrintTo(const AnchorCase& c, std::ostream* os) { *os << "x=" << c.x; }

class BernoulliAnchor : public testing::TestWithParam<AnchorCase> {};

TEST_P(BernoulliAnchor, MatchesHighPrecisionValue) {
  const AnchorCase c = GetParam();
  EXPECT_LE(relDiff(bernoulli(c.x), c.expected), c.relTol) << "x = " << c.x;
}

INSTANTIATE_TEST_SUITE_P(EveryBranch, BernoulliAnchor,
                         testing::Values(AnchorCase{1e-5, 0.9999950000083333, kTightRel},
                                         AnchorCase{0.00999, 0.99501331666116666, kTightRel},
                                         AnchorCase{-0.00999, 1.0050033166611667, kTightRel},
                                         AnchorCase{0.01, 0.99500833331944449, kClosedFormRel},
                                         AnchorCase{-0.01, 1.0050083333194444, kClosedFormRel},
                                         AnchorCase{1.0, 0.58197670686932645, kClosedFormRel},
                                         AnchorCase{-1.0, 1.5819767068693265, kClosedFormRel},
                                         AnchorCase{10.0, 0.00045401991009687769, kClosedFormRel},
                                         AnchorCase{-10.0, 10.000454019910096, kClosedFormRel},
                                         AnchorCase{39.5, 2.766719050336615e-16, kClosedFormRel},
                                         AnchorCase{40.0, 1.6993417021166355e-16, kTightRel},
                                         AnchorCase{-40.0, 40.0, kTightRel},
                                         AnchorCase{100.0, 3.7200759760208357e-42, kTightRel},
                                         AnchorCase{700.0, 6.9017735806318399e-302, kTightRel}));

// A sweep of one branch against the expm1 reference. The series range needs the tight
// tolerance: the closed form there would be off by eps/|x| >= 2e-14, so a missing or
// misplaced series branch fails this table.
struct SweepCase {
  std::string name;
  double lo;
  double hi;
  double relTol;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class BernoulliSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(BernoulliSweep, MatchesExpm1Reference) {
  const SweepCase c = GetParam();
  constexpr int kPoints = 2001;
  double worst = 0.0;
  double worstX = c.lo;
  for (int k = 0; k < kPoints; ++k) {
    const double x = c.lo + (c.hi - c.lo) * k / (kPoints - 1);
    if (x == 0.0) continue;
    const double err = relDiff(bernoulli(x), bernoulliReference(x));
    if (!(err <= worst)) {
      worst = err;
      worstX = x;
    }
  }
  EXPECT_LE(worst, c.relTol) << "worst at x = " << worstX;
}

INSTANTIATE_TEST_SUITE_P(
    Branches, BernoulliSweep,
    testing::Values(SweepCase{"SeriesRange", std::nextafter(-0.01, 0.0), std::nextafter(0.01, 0.0),
                              kTightRel},
                    SweepCase{"SeriesNearZero", -1e-6, 1e-6, kTightRel},
                    SweepCase{"ClosedFormPositive", 0.01, 40.0 - 1e-9, kClosedFormRel},
                    SweepCase{"ClosedFormNegative", -700.0, -0.01, kClosedFormRel},
                    SweepCase{"LargePositive", 40.0, 709.0, kClosedFormRel}),
    [](const testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

TEST(Bernoulli, BranchesMeetAtTheirSwitchPoints) {
  for (double xs : {0.01, -0.01, 40.0}) {
    const double inside = bernoulli(std::nextafter(xs, 0.0));
    const double outside = bernoulli(xs);
    EXPECT_LE(relDiff(inside, outside), kClosedFormRel) << "switch at " << xs;
  }
}

TEST(Bernoulli, StaysFiniteForHugeArguments) {
  EXPECT_EQ(bernoulli(1000.0), 0.0);
  EXPECT_EQ(bernoulli(-1000.0), 1000.0);
  EXPECT_EQ(bernoulli(1e300), 0.0);
  EXPECT_EQ(bernoulli(-1e300), 1e300);
}

// B(-x) = B(x) + x, because (-x) / (e^-x - 1) = x e^x / (e^x - 1) = x + x / (e^x - 1).
class BernoulliReflection : public testing::TestWithParam<double> {};

TEST_P(BernoulliReflection, HoldsToRoundingOfTheLargerSide) {
  const double x = GetParam();
  const double lhs = bernoulli(-x);
  const double rhs = bernoulli(x) + x;
  EXPECT_LE(std::abs(lhs - rhs), kClosedFormRel * std::max(std::abs(lhs), std::abs(rhs)))
      << "x = " << x;
}

INSTANTIATE_TEST_SUITE_P(EveryBranch, BernoulliReflection,
                         testing::Values(1e-12, 1e-4, 0.005, std::nextafter(0.01, 0.0), 0.01, 0.5,
                                         1.0, 5.0, 39.999, 40.0, 41.0, 100.0, 700.0, 1000.0));

TEST(BernoulliLogSlope, IsMinusHalfOverVtAtZero) {
  EXPECT_DOUBLE_EQ(bernoulliLogSlope(kThermalVoltageV, 0.0), -1.0 / (2.0 * kThermalVoltageV));
  EXPECT_NEAR(bernoulliLogSlope(kThermalVoltageV, 0.0), -19.305, 1e-3);
}

// Central difference of ln B(d / vt) in d, with a step of a thousandth of vt.
double logBernoulliSlopeByDifference(double vt, double d) {
  const double h = 1e-3 * vt;
  return (std::log(bernoulli((d + h) / vt)) - std::log(bernoulli((d - h) / vt))) / (2.0 * h);
}

struct SlopeCase {
  double vt;      // V
  double d;       // V
  double absTol;  // on vt * slope, the derivative of ln B with respect to r = d / vt
};

// Inside the series range ln B is nearly linear and the difference quotient is good to
// about 1e-13; the closed form there would be off by eps / r^2 (1e-7 at |d| = 1e-6,
// far more at 1e-8), so these cases single out the series.
constexpr double kSeriesSlopeTol = 1e-11;
// Elsewhere the quotient's truncation error (h^2 f'''/6) is below 1e-8.
constexpr double kSlopeTol = 1e-8;

void PrintTo(const SlopeCase& c, std::ostream* os) { *os << "vt=" << c.vt << " d=" << c.d; }

class BernoulliLogSlopeCase : public testing::TestWithParam<SlopeCase> {};

TEST_P(BernoulliLogSlopeCase, MatchesFiniteDifferenceOfLogBernoulli) {
  const SlopeCase c = GetParam();
  const double slope = bernoulliLogSlope(c.vt, c.d);
  const double reference = logBernoulliSlopeByDifference(c.vt, c.d);
  EXPECT_NEAR(c.vt * slope, c.vt * reference, c.absTol) << "vt = " << c.vt << ", d = " << c.d;
}

constexpr double kVt = kThermalVoltageV;
constexpr double kWarmVt = 0.05;

INSTANTIATE_TEST_SUITE_P(SeriesBranch, BernoulliLogSlopeCase,
                         testing::Values(SlopeCase{kVt, 0.0, kSeriesSlopeTol},
                                         SlopeCase{kVt, 1e-9, kSeriesSlopeTol},
                                         SlopeCase{kVt, -1e-8, kSeriesSlopeTol},
                                         SlopeCase{kVt, 5e-7, kSeriesSlopeTol},
                                         SlopeCase{kVt, -9.9e-7, kSeriesSlopeTol},
                                         SlopeCase{kWarmVt, 9.9e-7, kSeriesSlopeTol}));

INSTANTIATE_TEST_SUITE_P(
    ClosedFormBranches, BernoulliLogSlopeCase,
    testing::Values(SlopeCase{kVt, 0.01 * kVt, kSlopeTol}, SlopeCase{kVt, -0.5 * kVt, kSlopeTol},
                    SlopeCase{kVt, kVt, kSlopeTol}, SlopeCase{kVt, -5.0 * kVt, kSlopeTol},
                    SlopeCase{kVt, 20.0 * kVt, kSlopeTol}, SlopeCase{kVt, 500.0 * kVt, kSlopeTol},
                    SlopeCase{kVt, -39.9 * kVt, kSlopeTol}, SlopeCase{kVt, -40.0 * kVt, kSlopeTol},
                    SlopeCase{kVt, -40.1 * kVt, kSlopeTol},
                    SlopeCase{kVt, -1000.0 * kVt, kSlopeTol}, SlopeCase{kWarmVt, 0.3, kSlopeTol},
                    SlopeCase{kWarmVt, -3.0, kSlopeTol}));

TEST(BernoulliLogSlope, IsContinuousAcrossTheLargeNegativeSwitch) {
  const double dSwitch = -40.0 * kVt;
  const double above = bernoulliLogSlope(kVt, dSwitch * (1.0 - 1e-14));
  const double below = bernoulliLogSlope(kVt, dSwitch * (1.0 + 1e-14));
  EXPECT_LE(relDiff(above, below), 1e-12);
}

TEST(BernoulliLogSlope, ApproachesItsLimitsForLargeArguments) {
  // ln B(r) -> ln(-r) for r -> -inf, and -> ln r - r for r -> +inf.
  EXPECT_DOUBLE_EQ(bernoulliLogSlope(kVt, -2000.0 * kVt), 1.0 / (-2000.0 * kVt));
  EXPECT_DOUBLE_EQ(bernoulliLogSlope(kVt, 2000.0 * kVt), (1.0 / 2000.0 - 1.0) / kVt);
}

// The two-carrier evaluation of an interval must give the very numbers of the one-carrier
// functions (the coupled solver's results are reproducible to the bit whichever is used), in
// the paired series and in every mix of branches.
TEST(IntervalBernoulli, EqualsTheOneCarrierEvaluationsBitForBit) {
  const double arguments[] = {0.0,  1e-12, -3e-5, 0.0099, -0.0099, 0.01,  -0.01,
                              0.37, -2.5,  39.99, 40.0,   -45.0,   800.0, -800.0};
  for (const double vt : {kVt, kWarmVt}) {
    for (const double xn : arguments) {
      for (const double xp : arguments) {
        const IntervalBernoulli pair = evaluateIntervalBernoulli(vt, xn, xp);
        const BernoulliEvaluation n = evaluateBernoulli(xn);
        const BernoulliEvaluation p = evaluateBernoulli(xp);
        SCOPED_TRACE(testing::Message() << "vt " << vt << ", xn " << xn << ", xp " << xp);
        EXPECT_EQ(pair.bn, n.value);
        EXPECT_EQ(pair.expN, n.expX);
        EXPECT_EQ(pair.gn, bernoulliLogSlopeAt(vt, xn, n));
        EXPECT_EQ(pair.bp, p.value);
        EXPECT_EQ(pair.expP, p.expX);
        EXPECT_EQ(pair.gp, bernoulliLogSlopeOpposite(vt, xp, p));
      }
    }
  }
}

}  // namespace
}  // namespace pvstack
