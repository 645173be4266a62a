// SPDX-License-Identifier: MIT
#include "physics/band_integrals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

constexpr double kRoomTemperatureK = 300.0;
const double kT = kBoltzmannEvPerK * kRoomTemperatureK;                   // eV
const double vth = std::sqrt(kThermalVelocitySquaredCm2PerS2PerEv * kT);  // cm/s
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The same closed form assembled in two ways.
constexpr double kRoundingRel = 1e-13;
// Closed form against quadrature: both are accurate to far better than this.
constexpr double kQuadratureRel = 1e-8;
// Five-point central differences with step kFiniteDifferenceStepEv: truncation ~ (h/kT)^4/30.
constexpr double kFiniteDifferenceRel = 1e-7;
constexpr double kFiniteDifferenceStepEv = 2e-4;
// A band this narrow is a single level to about (width/kT)^2/24 ~ 1e-8 relative; for a nearly
// filled band the occupancy is a small difference of two terms and keeps fewer digits.
constexpr double kNarrowBandWidthEv = 1e-5;
constexpr double kNarrowBandRel = 1e-5;
// Just above and just below the switch between the two logarithmic forms.
constexpr double kDiscriminantRatioSwitch = 1e-3;
constexpr double kSwitchOffsetRel = 1e-12;
constexpr double kSwitchContinuityRel = 1e-10;

// A material: gap (eV) and effective densities of states (cm^-3); ni2 consistent with them.
struct Material {
  double Eg;
  double Nc;
  double Nv;
  double ni2() const { return Nc * Nv * std::exp(-Eg / kT); }
};

const Material kSilicon{1.12, 2.8e19, 1.04e19};
const Material kCadmiumTelluride{1.5, 8.0e17, 1.8e19};
const Material kWideGap{1.8, 2.2e18, 1.8e19};

// One flat band at one node: energies in eV above Ev, densities in cm^-3, cross-sections in
// cm^2, density of states g in cm^-3 eV^-1, and the branch it must take.
struct BandCase {
  std::string name;
  Material m;
  double E1;
  double E2;
  double n;
  double p;
  double sigmaN;
  double sigmaP;
  DenominatorBranch branch;
  double g = 1e16;
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

void PrintTo(DenominatorBranch b, std::ostream* os) {
  constexpr const char* kNames[] = {
      "kLogarithm",  "kLogarithmSeries",  "kShiftedLogarithm", "kShiftedLogarithmSeries",
      "kArctangent", "kArctangentSeries", "kDoubleRoot"};
  *os << kNames[static_cast<int>(b)];
}

namespace {

// ---- Independent reference: the integrals themselves, by composite Gauss-Legendre quadrature.

// Nodes and weights of the Gauss-Legendre rule on [-1, 1], by Newton's method on P_order.
struct GaussLegendre {
  static constexpr int kOrder = 16;
  double x[kOrder];
  double w[kOrder];
  GaussLegendre() {
    for (int i = 0; i < kOrder; ++i) {
      double t = std::cos(std::numbers::pi * (i + 0.75) / (kOrder + 0.5));
      double dP = 0.0;
      for (int it = 0; it < 100; ++it) {
        double p0 = 1.0;
        double p1 = t;
        for (int k = 2; k <= kOrder; ++k) {
          const double p2 = ((2.0 * k - 1.0) * t * p1 - (k - 1.0) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        dP = kOrder * (t * p1 - p0) / (t * t - 1.0);
        const double step = p1 / dP;
        t -= step;
        if (std::fabs(step) < 1e-16) break;
      }
      x[i] = t;
      w[i] = 2.0 / ((1.0 - t * t) * dP * dP);
    }
  }
};

// Integral of f over [a, b] with panels no wider than kT/2. The integrands are analytic within
// pi/2 of the real axis in E/kT, so each panel converges far below rounding.
template <class F>
double integrate(F f, double a, double b) {
  static const GaussLegendre rule;
  const int panels = 1 + static_cast<int>(std::fabs(b - a) / (0.5 * kT));
  const double h = (b - a) / panels;
  double sum = 0.0;
  for (int k = 0; k < panels; ++k) {
    const double mid = a + (k + 0.5) * h;
    for (int i = 0; i < GaussLegendre::kOrder; ++i) {
      sum += rule.w[i] * f(mid + 0.5 * h * rule.x[i]);
    }
  }
  return 0.5 * h * sum;
}

// Single-level SRH denominator at energy E above Ev, cm^-1.
double srhDenominator(const BandCase& c, double n, double p, double E) {
  const double n1 = c.m.Nc * std::exp((E - c.m.Eg) / kT);
  const double p1 = c.m.Nv * std::exp(-E / kT);
  return c.sigmaN * (n + n1) + c.sigmaP * (p + p1);
}

double quadratureI(const BandCase& c) {
  return integrate([&](double E) { return 1.0 / srhDenominator(c, c.n, c.p, E); }, c.E1, c.E2) / kT;
}

double quadratureH(const BandCase& c) {
  const auto f = [&](double E) {
    const double D = srhDenominator(c, c.n, c.p, E);
    return 1.0 / (D * D);
  };
  return -integrate(f, c.E1, c.E2) / kT;
}

double quadratureEmptyStates(const BandCase& c) {
  const auto f = [&](double E) {
    const double n1 = c.m.Nc * std::exp((E - c.m.Eg) / kT);
    return c.g * (c.sigmaN * n1 + c.sigmaP * c.p) / srhDenominator(c, c.n, c.p, E);
  };
  return integrate(f, c.E1, c.E2);
}

double quadratureSrhRate(const BandCase& c) {
  const double P = c.n * c.p - c.m.ni2();
  const auto f = [&](double E) {
    return c.g * vth * c.sigmaN * c.sigmaP * P / srhDenominator(c, c.n, c.p, E);
  };
  return integrate(f, c.E1, c.E2);
}

// ---- Calls of the kernels under test.

DenominatorIntegral closedForm(const BandCase& c) {
  return denominatorIntegral(bandDenominatorTerms(c.E1, c.E2, c.m.Eg, c.m.Nc, c.m.Nv, c.sigmaN,
                                                  c.sigmaP, kT, c.n, c.p, c.m.ni2()));
}

struct Value {
  double f;
  double df;
};

Value emptyStates(const BandCase& c, double n, double p) {
  Value v{kNaN, kNaN};
  bandEmptyStates(c.g, c.E1, c.E2, c.m.Eg, c.m.Nc, c.m.Nv, c.sigmaN, c.sigmaP, kT, n, p, c.m.ni2(),
                  v.f, v.df);
  return v;
}

Value srhRate(const BandCase& c, bool holeStep, double n, double p) {
  Value v{kNaN, kNaN};
  bandSrhRate(holeStep, c.g, c.E1, c.E2, c.m.Eg, c.m.Nc, c.m.Nv, c.sigmaN, c.sigmaP, vth, kT, n, p,
              c.m.ni2(), v.f, v.df);
  return v;
}

// Five-point central difference of f(h) at h = 0.
template <class F>
double centralDifference(F f) {
  const double h = kFiniteDifferenceStepEv;
  return (8.0 * (f(h) - f(-h)) - (f(2.0 * h) - f(-2.0 * h))) / (12.0 * h);
}

void expectRelNear(double actual, double expected, double rel, const char* what) {
  EXPECT_TRUE(std::isfinite(actual)) << what;
  EXPECT_NEAR(actual, expected, rel * std::fabs(expected)) << what;
}

// A case whose electron density sets Q/A^2 to the given ratio, with p and the rest of c kept.
BandCase withDiscriminantRatio(BandCase c, double ratio, std::string name,
                               DenominatorBranch branch) {
  const double Q = 4.0 * c.sigmaN * c.sigmaP * c.m.ni2();
  c.n = (std::sqrt(Q / ratio) - c.sigmaP * c.p) / c.sigmaN;
  c.name = std::move(name);
  c.branch = branch;
  return c;
}

// Carrier densities stand for places in a cell: a forward-biased junction (n*p > ni2, both
// moderate), a neutral n- or p-type region (one carrier dominant), a depleted layer under
// reverse bias (n*p < ni2, both low).
std::vector<BandCase> bandCases() {
  using enum DenominatorBranch;
  const BandCase forwardBias{"LogarithmWideBand", kSilicon, 0.3, 0.8, 1e11, 1e9, 1e-15, 1e-15,
                             kLogarithm};
  std::vector<BandCase> cases = {
      forwardBias,
      {"LogarithmNarrowBand", kSilicon, 0.55, 0.55025, 1e11, 1e9, 1e-15, 1e-15, kLogarithmSeries},
      {"LogarithmAsymmetricCapture", kCadmiumTelluride, 0.5, 1.0, 3e5, 1e8, 1e-13, 1e-16,
       kLogarithm},
      {"ShiftedLogarithmNearConductionBand", kSilicon, 0.7, 1.05, 1e15, 1e5, 1e-15, 1e-15,
       kShiftedLogarithm},
      {"ShiftedLogarithmMidgap", kSilicon, 0.36, 0.64, 1e15, 1e5, 1e-15, 1e-15,
       kShiftedLogarithmSeries},
      {"ShiftedLogarithmPTypeValenceTail", kWideGap, 0.0, 0.3, 1e2, 1e16, 1e-16, 1e-14,
       kShiftedLogarithm},
      {"ArctangentWideBand", kCadmiumTelluride, 0.3, 1.2, 1e3, 1e3, 1e-15, 1e-15, kArctangent},
      {"ArctangentNarrowBand", kCadmiumTelluride, 0.75, 0.7511, 1e3, 1e3, 1e-15, 1e-15,
       kArctangentSeries},
      {"ArctangentWideGapReverseBias", kWideGap, 0.5, 1.3, 1e2, 10.0, 1e-14, 1e-16, kArctangent},
      // No hole capture and no free carriers: D = sigmaN*n1(E) has a double root at y = 0.
      {"DoubleRootElectronEmissionOnly", kSilicon, 0.4, 0.7, 0.0, 0.0, 1e-15, 0.0, kDoubleRoot},
  };
  cases.push_back(withDiscriminantRatio(forwardBias, kDiscriminantRatioSwitch * 1.5,
                                        "LogarithmAboveSwitch", kLogarithm));
  cases.push_back(withDiscriminantRatio(forwardBias, kDiscriminantRatioSwitch / 1.5,
                                        "ShiftedLogarithmBelowSwitch", kShiftedLogarithm));
  return cases;
}

class BandIntegrals : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandIntegrals, DenominatorIntegralTakesItsBranchAndMatchesQuadrature) {
  const BandCase& c = GetParam();
  const DenominatorIntegral r = closedForm(c);
  EXPECT_EQ(r.branch, c.branch);
  expectRelNear(r.I, quadratureI(c), kQuadratureRel, "I");
  expectRelNear(r.H, quadratureH(c), kQuadratureRel, "H");
  EXPECT_GT(r.I, 0.0);
}

TEST_P(BandIntegrals, EmptyStatesMatchQuadrature) {
  const BandCase& c = GetParam();
  expectRelNear(emptyStates(c, c.n, c.p).f, quadratureEmptyStates(c), kQuadratureRel, "V");
}

TEST_P(BandIntegrals, SrhRateMatchesQuadratureInBothSteps) {
  const BandCase& c = GetParam();
  const double expected = quadratureSrhRate(c);
  expectRelNear(srhRate(c, false, c.n, c.p).f, expected, kQuadratureRel, "R electron step");
  expectRelNear(srhRate(c, true, c.n, c.p).f, expected, kQuadratureRel, "R hole step");
}

TEST_P(BandIntegrals, EmptyStatesSlopeMatchesFiniteDifferenceInVacuumLevel) {
  const BandCase& c = GetParam();
  // Raising E0 by h at fixed quasi-Fermi levels: n -> n*exp(-h/kT), p -> p*exp(h/kT).
  const double expected = centralDifference(
      [&](double h) { return emptyStates(c, c.n * std::exp(-h / kT), c.p * std::exp(h / kT)).f; });
  expectRelNear(emptyStates(c, c.n, c.p).df, expected, kFiniteDifferenceRel, "dV/dE0");
}

TEST_P(BandIntegrals, SrhRateSlopesMatchFiniteDifferencesInQuasiFermiLevels) {
  const BandCase& c = GetParam();
  const double dRdEfn =
      centralDifference([&](double h) { return srhRate(c, false, c.n * std::exp(h / kT), c.p).f; });
  const double dRdEfp =
      centralDifference([&](double h) { return srhRate(c, true, c.n, c.p * std::exp(-h / kT)).f; });
  expectRelNear(srhRate(c, false, c.n, c.p).df, dRdEfn, kFiniteDifferenceRel, "dR/dEfn");
  expectRelNear(srhRate(c, true, c.n, c.p).df, dRdEfp, kFiniteDifferenceRel, "dR/dEfp");
}

TEST_P(BandIntegrals, ZeroWidthBandHoldsNothing) {
  BandCase c = GetParam();
  c.E2 = c.E1;
  EXPECT_EQ(closedForm(c).I, 0.0);
  EXPECT_EQ(emptyStates(c, c.n, c.p).f, 0.0);
  EXPECT_EQ(srhRate(c, false, c.n, c.p).f, 0.0);
}

// The band of thickness width centred on the band of c shrinks to one level of Nt = g*width
// states, whose SRH occupancy and rate are the single-level expressions at the centre.
TEST_P(BandIntegrals, NarrowBandTendsToSingleLevel) {
  BandCase c = GetParam();
  const double E = 0.5 * (c.E1 + c.E2);
  c.E1 = E - 0.5 * kNarrowBandWidthEv;
  c.E2 = E + 0.5 * kNarrowBandWidthEv;
  const double Nt = c.g * kNarrowBandWidthEv;
  const double n = c.n;
  const double p = c.p;
  const double n1 = c.m.Nc * std::exp((E - c.m.Eg) / kT);
  const double p1 = c.m.Nv * std::exp(-E / kT);
  const double D = c.sigmaN * (n + n1) + c.sigmaP * (p + p1);
  const double empty = c.sigmaN * n1 + c.sigmaP * p;
  const double d = c.sigmaP * p - c.sigmaN * n;
  const double dEmpty = Nt * ((c.sigmaP * p / kT) * D - empty * d / kT) / (D * D);
  const double C = Nt * vth * c.sigmaN * c.sigmaP;
  const double P = n * p - c.m.ni2();
  const double dRdEfn = (C / (D * D)) * (D * n * p / kT - c.sigmaN * n * P / kT);
  const double dRdEfp = (C / (D * D)) * (-D * n * p / kT + c.sigmaP * p * P / kT);

  const Value V = emptyStates(c, n, p);
  const Value Rn = srhRate(c, false, n, p);
  const Value Rp = srhRate(c, true, n, p);
  expectRelNear(V.f, Nt * empty / D, kNarrowBandRel, "V");
  expectRelNear(V.df, dEmpty, kNarrowBandRel, "dV/dE0");
  expectRelNear(Rn.f, C * P / D, kNarrowBandRel, "R");
  expectRelNear(Rn.df, dRdEfn, kNarrowBandRel, "dR/dEfn");
  expectRelNear(Rp.df, dRdEfp, kNarrowBandRel, "dR/dEfp");
}

INSTANTIATE_TEST_SUITE_P(AllBranches, BandIntegrals, ::testing::ValuesIn(bandCases()),
                         [](const auto& info) { return info.param.name; });

// At n*p = ni2 (n a power of two, so that the product is exact) nothing recombines, and the
// slope is that of the np term alone: +-K0*I*n*p/kT with K0 = sigmaN*sigmaP*g*kT*vth, whatever
// the branch that gave I (I itself is checked against quadrature above).
class BandIntegralsAtEquilibrium : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandIntegralsAtEquilibrium, RateVanishesAndSlopeComesFromNpAlone) {
  BandCase c = GetParam();
  c.n = std::exp2(std::round(std::log2(c.n)));
  c.p = c.m.ni2() / c.n;
  ASSERT_EQ(c.n * c.p, c.m.ni2());
  const double K0 = c.sigmaN * c.sigmaP * c.g * kT * vth;
  const double slope = K0 * closedForm(c).I * c.n * c.p / kT;
  const Value Rn = srhRate(c, false, c.n, c.p);
  const Value Rp = srhRate(c, true, c.n, c.p);
  EXPECT_EQ(Rn.f, 0.0);
  EXPECT_EQ(Rp.f, 0.0);
  expectRelNear(Rn.df, slope, kRoundingRel, "dR/dEfn");
  expectRelNear(Rp.df, -slope, kRoundingRel, "dR/dEfp");
}

std::vector<BandCase> casesWithCarriersAndCapture() {
  std::vector<BandCase> cases;
  for (const BandCase& c : bandCases()) {
    if (c.n > 0.0 && c.p > 0.0 && c.sigmaN > 0.0 && c.sigmaP > 0.0) cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllBranches, BandIntegralsAtEquilibrium,
                         ::testing::ValuesIn(casesWithCarriersAndCapture()),
                         [](const auto& info) { return info.param.name; });

bool isLogarithm(DenominatorBranch b) {
  return b == DenominatorBranch::kLogarithm || b == DenominatorBranch::kLogarithmSeries;
}

bool isShiftedLogarithm(DenominatorBranch b) {
  return b == DenominatorBranch::kShiftedLogarithm ||
         b == DenominatorBranch::kShiftedLogarithmSeries;
}

// On both sides of Q/A^2 = 1e-3 the two logarithmic forms must give the same numbers; the
// inputs differ by kSwitchOffsetRel only.
TEST(BandIntegralsSwitch, LogarithmicFormsAgreeAcrossDiscriminantRatioSwitch) {
  const std::vector<BandCase> bases = {
      {"SiliconWideBand", kSilicon, 0.3, 0.8, 1e11, 1e9, 1e-15, 1e-15, {}},
      {"SiliconNarrowBand", kSilicon, 0.55, 0.55025, 1e11, 1e9, 1e-15, 1e-15, {}},
      {"CdTeAsymmetric", kCadmiumTelluride, 0.5, 1.0, 3e5, 1e8, 1e-13, 1e-16, {}},
  };
  for (const BandCase& base : bases) {
    SCOPED_TRACE(base.name);
    const BandCase above = withDiscriminantRatio(
        base, kDiscriminantRatioSwitch * (1.0 + kSwitchOffsetRel), base.name, {});
    const BandCase below = withDiscriminantRatio(
        base, kDiscriminantRatioSwitch * (1.0 - kSwitchOffsetRel), base.name, {});
    const DenominatorIntegral a = closedForm(above);
    const DenominatorIntegral b = closedForm(below);
    EXPECT_TRUE(isLogarithm(a.branch));
    EXPECT_TRUE(isShiftedLogarithm(b.branch));
    expectRelNear(a.I, b.I, kSwitchContinuityRel, "I");
    expectRelNear(a.H, b.H, kSwitchContinuityRel, "H");
    const Value Va = emptyStates(above, above.n, above.p);
    const Value Vb = emptyStates(below, below.n, below.p);
    expectRelNear(Va.f, Vb.f, kSwitchContinuityRel, "V");
    expectRelNear(Va.df, Vb.df, kSwitchContinuityRel, "dV");
    for (const bool holeStep : {false, true}) {
      const Value Ra = srhRate(above, holeStep, above.n, above.p);
      const Value Rb = srhRate(below, holeStep, below.n, below.p);
      expectRelNear(Ra.f, Rb.f, kSwitchContinuityRel, "R");
      expectRelNear(Ra.df, Rb.df, kSwitchContinuityRel, "dR");
    }
  }
}

// Balanced capture (sigmaN*n = sigmaP*p) just below n*p = ni2 in a wide-gap material: the
// discriminant is negative by a few parts in 1e12 of A^2, the case where the arctangent form
// must still give a positive I and the right occupancy and rate.
TEST(BandIntegralsNearDoubleRoot, ArctangentFormStaysPositiveAndAccurate) {
  constexpr double kBelowEquilibriumRel = 1e-12;
  const double ni = std::sqrt(kWideGap.ni2());
  for (const double sigmaRatio : {1.0, 100.0}) {
    SCOPED_TRACE(sigmaRatio);
    BandCase c{"", kWideGap, 0.4, 1.4, 0.0, 0.0, 1e-15, 1e-15 / sigmaRatio, {}};
    c.n = ni * (1.0 - kBelowEquilibriumRel) / std::sqrt(sigmaRatio);
    c.p = ni * (1.0 - kBelowEquilibriumRel) * std::sqrt(sigmaRatio);
    const DenominatorIntegral r = closedForm(c);
    EXPECT_TRUE(r.branch == DenominatorBranch::kArctangent ||
                r.branch == DenominatorBranch::kArctangentSeries);
    EXPECT_GT(r.I, 0.0);
    expectRelNear(r.I, quadratureI(c), kQuadratureRel, "I");
    expectRelNear(emptyStates(c, c.n, c.p).f, quadratureEmptyStates(c), kQuadratureRel, "V");
  }
}

// An exact double root with free carriers: sigma = 2^-50 cm^2, sigmaN*n = 4*sigmaP*p and
// ni2 = (25/16)*n*p make A^2 = Q exactly in floating point; the gap is chosen so that
// Nc*Nv*exp(-Eg/kT) = ni2. The rational form must give the integrals.
TEST(BandIntegralsDoubleRoot, RationalFormMatchesQuadratureWithFreeCarriers) {
  const double sigma = std::ldexp(1.0, -50);
  const double n = std::ldexp(1.0, 33);
  const double p = std::ldexp(1.0, 31);
  const double ni2 = 25.0 / 16.0 * n * p;
  Material m{0.0, 2.8e19, 1.04e19};
  m.Eg = kT * std::log(m.Nc * m.Nv / ni2);
  for (const double E1 : {0.2, 0.5}) {
    SCOPED_TRACE(E1);
    const BandCase c{"", m, E1, E1 + 0.4, n, p, sigma, sigma, DenominatorBranch::kDoubleRoot};
    Value V{kNaN, kNaN};
    bandEmptyStates(c.g, c.E1, c.E2, m.Eg, m.Nc, m.Nv, sigma, sigma, kT, n, p, ni2, V.f, V.df);
    Value R{kNaN, kNaN};
    bandSrhRate(false, c.g, c.E1, c.E2, m.Eg, m.Nc, m.Nv, sigma, sigma, vth, kT, n, p, ni2, R.f,
                R.df);
    const DenominatorIntegral r = denominatorIntegral(
        bandDenominatorTerms(c.E1, c.E2, m.Eg, m.Nc, m.Nv, sigma, sigma, kT, n, p, ni2));
    ASSERT_EQ(r.branch, DenominatorBranch::kDoubleRoot);
    expectRelNear(r.I, quadratureI(c), kQuadratureRel, "I");
    expectRelNear(V.f, quadratureEmptyStates(c), kQuadratureRel, "V");
    expectRelNear(R.f, quadratureSrhRate(c), kQuadratureRel, "R");
  }
}

}  // namespace
}  // namespace pvstack
