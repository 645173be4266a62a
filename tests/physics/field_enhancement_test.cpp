// SPDX-License-Identifier: MIT
#include "physics/field_enhancement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <tuple>

#include "io/settings.h"

namespace pvstack {
namespace {

// The thermal energy of the published switch case and silicon-like densities of states.
constexpr double kThermalEnergyEv = 0.0259;
constexpr double kNcPerCm3 = 2.5e19;
constexpr double kNvPerCm3 = 1.8e19;
// A node 0.5 eV trap below Ec in a 1.2 eV gap, 4.0 eV affinity, E0 = 0.
constexpr double kE0 = 0.0;
constexpr double kAffinity = 4.0;
constexpr double kBandGap = 1.2;
constexpr double kTrapDepth = 0.5;
constexpr double kEc = kE0 - kAffinity;
constexpr double kEv = kEc - kBandGap;
constexpr double kEt = kEc - kTrapDepth;
// Neighbours 10 nm on either side.
constexpr double kHsCm = 2e-6;

// Central-difference steps: E0 of a neighbour (moves F by 50 V/cm) and an energy at the node.
constexpr double kNeighbourStepEv = 1e-4;
constexpr double kLocalStepEv = 1e-5;
// Central differences of these smooth functions agree to about the square of the relative step.
constexpr double kFdRel = 1e-6;
// The published switch-case values carry two significant digits: half a unit of the last one.
constexpr double kPublishedGammaAbs = 50.0;
constexpr double kPublishedSwitchRel = 0.005;

struct Node {
  double field = 0.0;
  double hs = kHsCm;
  double e0 = kE0;
  double efn = kEc - 0.3;
  double efp = kEv + 0.35;
};

struct Applied {
  FieldEnhancement factors;
  double sigmaN;
  double sigmaP;
};

Applied apply(const Node& node) {
  Applied out{{}, 1.0, 1.0};
  out.factors = applyFieldEnhancement(
      node.e0, kAffinity, kBandGap, kTrapDepth, kNcPerCm3, kNvPerCm3, node.field, node.hs, node.efn,
      node.efp, kThermalEnergyEv, kFieldEnhancementThresholdVPerCm, out.sigmaN, out.sigmaP);
  return out;
}

void expectNoEnhancement(const EnhancementFactor& g) {
  EXPECT_EQ(g.gamma, 0.0);
  EXPECT_EQ(g.dE0, 0.0);
  EXPECT_EQ(g.dE0Next, 0.0);
  EXPECT_EQ(g.dE0Prev, 0.0);
  EXPECT_EQ(g.dQuasiFermi, 0.0);
}

void expectSameFactor(const EnhancementFactor& a, const EnhancementFactor& b) {
  EXPECT_EQ(a.gamma, b.gamma);
  EXPECT_EQ(a.dE0, b.dE0);
  EXPECT_EQ(a.dE0Next, b.dE0Next);
  EXPECT_EQ(a.dE0Prev, b.dE0Prev);
  EXPECT_EQ(a.dQuasiFermi, b.dQuasiFermi);
}

// (field V/cm, hs cm): weak fields and coincident neighbours leave capture alone.
class NoEnhancement : public ::testing::TestWithParam<std::tuple<double, double>> {};

TEST_P(NoEnhancement, LeavesCrossSectionsAndDerivativesUntouched) {
  Node node;
  node.field = std::get<0>(GetParam());
  node.hs = std::get<1>(GetParam());
  Applied a{{}, 3e-15, 7e-16};
  a.factors = applyFieldEnhancement(node.e0, kAffinity, kBandGap, kTrapDepth, kNcPerCm3, kNvPerCm3,
                                    node.field, node.hs, node.efn, node.efp, kThermalEnergyEv,
                                    kFieldEnhancementThresholdVPerCm, a.sigmaN, a.sigmaP);
  EXPECT_EQ(a.sigmaN, 3e-15);
  EXPECT_EQ(a.sigmaP, 7e-16);
  expectNoEnhancement(a.factors.electron);
  expectNoEnhancement(a.factors.hole);
}

INSTANTIATE_TEST_SUITE_P(FieldsAndSpacings, NoEnhancement,
                         ::testing::Values(std::tuple{0.0, kHsCm}, std::tuple{1e5, kHsCm},
                                           std::tuple{-4.9e5, kHsCm},
                                           std::tuple{kFieldEnhancementThresholdVPerCm, kHsCm},
                                           std::tuple{-kFieldEnhancementThresholdVPerCm, kHsCm},
                                           std::tuple{3e6, 0.0}));

TEST(FieldEnhancement, FieldBeyondLimitActsAsLimitWithItsSign) {
  const auto factors = [](double field) {
    return fieldEnhancementFactors(true, true, field, kNcPerCm3, kNvPerCm3, 0.5, 0.35, kHsCm,
                                   kThermalEnergyEv);
  };
  const double limit = kFieldEnhancementLimitVPerCm;
  for (double sign : {1.0, -1.0}) {
    const FieldEnhancement beyond = factors(sign * 2.0 * limit);
    const FieldEnhancement at = factors(sign * limit);
    EXPECT_GT(at.electron.gamma, 0.0);
    EXPECT_GT(at.hole.gamma, 0.0);
    expectSameFactor(beyond.electron, at.electron);
    expectSameFactor(beyond.hole, at.hole);
  }
  // Gamma is even in F, its slope along F odd: the sign of the limited field is kept.
  const FieldEnhancement up = factors(2.0 * limit);
  const FieldEnhancement down = factors(-2.0 * limit);
  EXPECT_EQ(up.electron.gamma, down.electron.gamma);
  EXPECT_GT(up.electron.dE0Next, 0.0);
  EXPECT_EQ(down.electron.dE0Next, -up.electron.dE0Next);
}

// Beyond the limit Gamma no longer moves with the field: the exact linearisation drops its field
// slopes (a central difference at 2x the limit gives 0), and keeps those through the ranges.
TEST(FieldEnhancement, ExactSlopesBeyondTheLimitDoNotFollowTheField) {
  const double limit = kFieldEnhancementLimitVPerCm;
  for (double field : {2.0 * limit, -2.0 * limit, 0.5 * limit}) {
    FieldEnhancement fe = fieldEnhancementFactors(true, true, field, kNcPerCm3, kNvPerCm3, 0.5,
                                                  0.35, kHsCm, kThermalEnergyEv);
    const FieldEnhancement formed = fe;
    const double step = 1e-3 * std::abs(field);
    const double difference =
        (fieldEnhancementFactors(true, true, field + step, kNcPerCm3, kNvPerCm3, 0.5, 0.35, kHsCm,
                                 kThermalEnergyEv)
             .electron.gamma -
         fieldEnhancementFactors(true, true, field - step, kNcPerCm3, kNvPerCm3, 0.5, 0.35, kHsCm,
                                 kThermalEnergyEv)
             .electron.gamma) /
        (2.0 * step / kHsCm);
    dropFieldSlopesBeyondLimit(field, fe);
    const bool beyond = std::abs(field) > limit;
    if (beyond) EXPECT_EQ(difference, 0.0) << field;
    EXPECT_EQ(fe.electron.dE0Next, beyond ? 0.0 : formed.electron.dE0Next) << field;
    EXPECT_EQ(fe.hole.dE0Prev, beyond ? 0.0 : formed.hole.dE0Prev) << field;
    EXPECT_EQ(fe.electron.dQuasiFermi, formed.electron.dQuasiFermi) << field;
    EXPECT_EQ(fe.hole.dE0, formed.hole.dE0) << field;
  }
}

// kT = 0.0259 eV, Nc = 2.5e19 cm^-3, dEn = 0.5 eV: the two closed forms meet where
// (2/3) dE/kT = K, near 1.87e6 V/cm, with Gamma about 9.7e3 below and 4.9e3 above.
TEST(FieldEnhancement, SwitchesBetweenClosedFormsNearPublishedField) {
  constexpr double kDeltaEn = 0.5;
  const double cbrtHalfN = std::cbrt(kNcPerCm3 / 2.0);
  // K |F| = (8/3) sqrt(pi/kT) (N/2)^(1/3) dE^(3/2); switch at K = (2/3) dE/kT.
  const double kTimesField = 8.0 / 3.0 * std::sqrt(std::numbers::pi / kThermalEnergyEv) *
                             cbrtHalfN * std::pow(kDeltaEn, 1.5);
  const double switchField = kTimesField / (2.0 / 3.0 * kDeltaEn / kThermalEnergyEv);
  EXPECT_NEAR(switchField, 1.87e6, kPublishedSwitchRel * 1.87e6);

  const auto gammaN = [&](double field) {
    return fieldEnhancementFactors(false, false, field, kNcPerCm3, kNvPerCm3, kDeltaEn, 0.0, kHsCm,
                                   kThermalEnergyEv)
        .electron.gamma;
  };
  const double below = gammaN(switchField * (1.0 - 1e-9));
  const double above = gammaN(switchField * (1.0 + 1e-9));
  EXPECT_NEAR(below, 9.7e3, kPublishedGammaAbs);
  EXPECT_NEAR(above, 4.9e3, kPublishedGammaAbs);
  // Same on the negative side.
  EXPECT_DOUBLE_EQ(gammaN(-switchField * (1.0 - 1e-9)), below);
  EXPECT_DOUBLE_EQ(gammaN(-switchField * (1.0 + 1e-9)), above);
}

// The closed forms approximate Hurkx's integral Gamma = a * int_0^1 exp(a s - K s^(3/2)) ds
// (a = dE/kT); Simpson's rule gives it independently.
double hurkxIntegral(double deltaE, double density, double field) {
  const double a = deltaE / kThermalEnergyEv;
  const double k = 8.0 / 3.0 * std::sqrt(std::numbers::pi / kThermalEnergyEv) *
                   std::cbrt(density / 2.0) * std::pow(deltaE, 1.5) / std::abs(field);
  constexpr int kIntervals = 20000;
  const double h = 1.0 / kIntervals;
  double sum = 0.0;
  for (int j = 0; j <= kIntervals; ++j) {
    const double s = j * h;
    const double weight = (j == 0 || j == kIntervals) ? 1.0 : (j % 2 == 1 ? 4.0 : 2.0);
    sum += weight * std::exp(a * s - k * std::pow(s, 1.5));
  }
  return a * sum * h / 3.0;
}

struct QuadratureCase {
  double deltaE;  // eV
  double field;   // V/cm
  double rel;     // accuracy of the asymptotic closed form at this point
};

class HurkxQuadrature : public ::testing::TestWithParam<QuadratureCase> {};

TEST_P(HurkxQuadrature, ClosedFormFollowsTheTunnellingIntegral) {
  const QuadratureCase c = GetParam();
  const double gamma = fieldEnhancementFactors(false, false, c.field, kNcPerCm3, kNvPerCm3,
                                               c.deltaE, 0.0, kHsCm, kThermalEnergyEv)
                           .electron.gamma;
  const double reference = hurkxIntegral(c.deltaE, kNcPerCm3, c.field);
  EXPECT_NEAR(gamma / reference, 1.0, c.rel) << "dE " << c.deltaE << " F " << c.field;
}

// Peak deep inside the range (Laplace's method, within a few per cent) and peak beyond the end
// of the range (tail formula, within about 20 per cent in this range of K).
INSTANTIATE_TEST_SUITE_P(
    Cases, HurkxQuadrature,
    ::testing::Values(QuadratureCase{0.8, 1.5e6, 0.02}, QuadratureCase{0.8, 1.8e6, 0.04},
                      QuadratureCase{0.5, 1.0e6, 0.05}, QuadratureCase{0.3, 1.5e6, 0.04},
                      QuadratureCase{0.5, 2.5e6, 0.25}, QuadratureCase{0.3, 3.5e6, 0.25}));

// A quasi-Fermi level beyond its band edge leaves no range to tunnel over for that carrier.
TEST(FieldEnhancement, QuasiFermiLevelBeyondBandEdgeGivesNoEnhancement) {
  Node electronsDegenerate;
  electronsDegenerate.field = 2e6;
  electronsDegenerate.efn = kEc + 0.05;
  const Applied n = apply(electronsDegenerate);
  expectNoEnhancement(n.factors.electron);
  EXPECT_EQ(n.sigmaN, 1.0);
  EXPECT_GT(n.factors.hole.gamma, 0.0);
  EXPECT_EQ(n.sigmaP, 1.0 + n.factors.hole.gamma);

  Node holesDegenerate;
  holesDegenerate.field = -2e6;
  holesDegenerate.efp = kEv - 0.05;
  const Applied p = apply(holesDegenerate);
  expectNoEnhancement(p.factors.hole);
  EXPECT_EQ(p.sigmaP, 1.0);
  EXPECT_GT(p.factors.electron.gamma, 0.0);
  EXPECT_EQ(p.sigmaN, 1.0 + p.factors.electron.gamma);
}

// (field, Efn above the trap level, Efp above the trap level). Efn above Et makes dEn follow
// Efn; Efp below Et makes dEp follow Efp. 8e5 V/cm lies below every switch field of these
// ranges (peak inside), 3e6 V/cm above every one (tail form).
class Derivatives : public ::testing::TestWithParam<std::tuple<double, bool, bool>> {};

struct Central {
  double electron;
  double hole;
};

template <typename Shift>
Central centralDifference(const Node& node, double step, Shift shift) {
  Node plus = node;
  Node minus = node;
  shift(plus, step);
  shift(minus, -step);
  const Applied up = apply(plus);
  const Applied down = apply(minus);
  return {(up.factors.electron.gamma - down.factors.electron.gamma) / (2.0 * step),
          (up.factors.hole.gamma - down.factors.hole.gamma) / (2.0 * step)};
}

void expectDerivative(double analytic, double fd, double gamma, bool nonzero, const char* what) {
  EXPECT_NEAR(analytic, fd, kFdRel * (std::abs(fd) + gamma)) << what;
  if (nonzero) {
    EXPECT_NE(fd, 0.0) << what;
  } else {
    EXPECT_EQ(analytic, 0.0) << what;
  }
}

TEST_P(Derivatives, AgreeWithCentralDifferences) {
  const auto [field, efnAboveTrap, efpAboveTrap] = GetParam();
  Node node;
  node.field = field;
  node.efn = efnAboveTrap ? kEc - 0.3 : kEt - 0.3;
  node.efp = efpAboveTrap ? kEt + 0.1 : kEv + 0.35;
  const bool tailForm = std::abs(field) > 2e6;
  const bool electronFollowsEfn = efnAboveTrap;
  const bool holeFollowsEfp = !efpAboveTrap;

  const Applied base = apply(node);
  const EnhancementFactor& gn = base.factors.electron;
  const EnhancementFactor& gp = base.factors.hole;
  ASSERT_GT(gn.gamma, 0.0);
  ASSERT_GT(gp.gamma, 0.0);
  EXPECT_EQ(base.sigmaN, 1.0 + gn.gamma);
  EXPECT_EQ(base.sigmaP, 1.0 + gp.gamma);

  // E0 of the next node raises F by step/hs, E0 of the previous node lowers it.
  const Central next =
      centralDifference(node, kNeighbourStepEv, [](Node& x, double s) { x.field += s / x.hs; });
  const Central prev =
      centralDifference(node, kNeighbourStepEv, [](Node& x, double s) { x.field -= s / x.hs; });
  // E0 of the node moves both band edges and the trap level (F is a central difference).
  const Central local = centralDifference(node, kLocalStepEv, [](Node& x, double s) { x.e0 += s; });
  const Central efn = centralDifference(node, kLocalStepEv, [](Node& x, double s) { x.efn += s; });
  const Central efp = centralDifference(node, kLocalStepEv, [](Node& x, double s) { x.efp += s; });

  expectDerivative(gn.dE0Next, next.electron, gn.gamma, true, "dGn/dE0next");
  expectDerivative(gn.dE0Prev, prev.electron, gn.gamma, true, "dGn/dE0prev");
  expectDerivative(gn.dE0, local.electron, gn.gamma, tailForm && electronFollowsEfn, "dGn/dE0");
  expectDerivative(gn.dQuasiFermi, efn.electron, gn.gamma, tailForm && electronFollowsEfn,
                   "dGn/dEfn");
  expectDerivative(gp.dE0Next, next.hole, gp.gamma, true, "dGp/dE0next");
  expectDerivative(gp.dE0Prev, prev.hole, gp.gamma, true, "dGp/dE0prev");
  expectDerivative(gp.dE0, local.hole, gp.gamma, tailForm && holeFollowsEfp, "dGp/dE0");
  expectDerivative(gp.dQuasiFermi, efp.hole, gp.gamma, tailForm && holeFollowsEfp, "dGp/dEfp");
  // Each carrier's Gamma ignores the other carrier's quasi-Fermi level.
  EXPECT_EQ(efp.electron, 0.0);
  EXPECT_EQ(efn.hole, 0.0);
}

INSTANTIATE_TEST_SUITE_P(FieldsAndLevels, Derivatives,
                         ::testing::Combine(::testing::Values(8e5, -8e5, 3e6, -3e6),
                                            ::testing::Bool(), ::testing::Bool()));

}  // namespace
}  // namespace pvstack
