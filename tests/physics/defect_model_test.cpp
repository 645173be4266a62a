// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "device/mesh.h"
#include "io/c_number.h"
#include "physics/defect_states.h"
#include "physics/recombination.h"
#include "physics/trapped_charge.h"

namespace pvstack {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr double kBoltzmannEvPerK = 8.617343e-05;
constexpr double kRoomTemperatureK = 300.0;
const double kT = kBoltzmannEvPerK * kRoomTemperatureK;

// A silicon-like absorber: gap and effective densities of states.
constexpr double kEg = 1.2;     // eV
constexpr double kNc = 2.5e19;  // cm^-3
constexpr double kNv = 1.8e19;  // cm^-3

// Defect parameters shared by the fixtures.
constexpr double kNt = 1e15;       // cm^-3
constexpr double kSigmaN = 1e-15;  // cm^2
constexpr double kSigmaP = 1e-16;  // cm^2

// Rounding of sums and differences of a few terms.
constexpr double kTightRel = 1e-12;
// Error budget of a computed value: kValueRel of its size, plus a few rounding units of the
// number of states behind it. Charges formed as (all states) - (empty states), and band
// integrals whose terms are of the size of the band's state count, lose digits when the
// result is small against that count (a nearly full or nearly empty tail).
constexpr double kValueRel = 1e-13;
constexpr double kStateRoundoff = 4.0 * std::numeric_limits<double>::epsilon();
// Richardson-extrapolated central differences with steps 2e-2 kT and 1e-2 kT: truncation
// error about (2e-2)^4 relative; rounding noise about 3 (value error) / step.
constexpr double kFdStepOverKT = 2e-2;
constexpr double kFdRel = 1e-5;
constexpr double kFdNoiseFactor = 3.0;
// Composite Simpson with 400 intervals per band of at most ~ 12 kT.
constexpr double kQuadratureRel = 1e-7;
constexpr int kSimpsonIntervals = 400;
// A flat band much narrower than kT against a single level at its centre: the occupancy
// varies over the band by (w/kT)^2/24 relative.
constexpr double kNarrowBandWidthEv = 1e-4;
constexpr double kNarrowBandRel = 1e-5;
// Weight of the standard normal within ±2.4 standard deviations, to the five digits quoted.
constexpr double kGaussianMass = 0.98360;
constexpr double kGaussianMassTolerance = 1e-5;

TextValue tv(double value) {
  std::ostringstream text;
  text << std::setprecision(17) << value;
  return makeTextValue(text.str());
}

double intrinsicDensity(double Eg, double Nc, double Nv) {
  return std::sqrt(Nc * Nv * std::exp(-Eg / kT));
}

NodeBands absorberBands() { return NodeBands{kEg, kNc, kNv, intrinsicDensity(kEg, kNc, kNv)}; }

// A layer of the absorber material, 0.05 µm with 10 nm steps, without states in the gap.
Layer absorberLayer() {
  Layer l;
  l.thickness = tv(0.05);
  l.epsR = tv(11.9);
  l.bandGap = tv(kEg);
  l.affinity = tv(4.05);
  l.nc = tv(kNc);
  l.nv = tv(kNv);
  l.muN = tv(1000.0);
  l.muP = tv(300.0);
  l.donorDensity = tv(0.0);
  l.acceptorDensity = tv(0.0);
  l.meshMin = tv(10.0);
  l.meshMax = tv(10.0);
  return l;
}

enum ChargeType { kAcceptorLike = 0, kDonorLike = 1, kNeutral = 5 };
enum Distribution { kSingleLevel = 0, kFlatBand = 1, kGaussian = 2 };

DefectSpec defect(int chargeType, int distribution, double width, double Et = 0.6) {
  DefectSpec d;
  d.chargeType = chargeType;
  d.distribution = distribution;
  d.density = tv(kNt);
  d.energyLevel = tv(Et);
  d.width = tv(width);
  d.sigmaN = tv(kSigmaN);
  d.sigmaP = tv(kSigmaP);
  return d;
}

Layer layerWith(std::vector<DefectSpec> defects) {
  Layer l = absorberLayer();
  l.defects = std::move(defects);
  return l;
}

// Tail and midgap values of an amorphous-silicon-like absorber.
constexpr double kCbTailEnergy = 0.03, kVbTailEnergy = 0.05;    // eV
constexpr double kCbTailDensity = 1e21, kVbTailDensity = 1e21;  // cm^-3 eV^-1
constexpr double kMidgapDensity = 1e16;                         // cm^-3 eV^-1
constexpr double kMidgapSplit = 0.56;                           // eV below Ec

// With the midgap group, vbEnd = 0.576, split = 0.64, Eg - cbEnd = 0.855 eV: all four groups
// present. Without it the reader stores the default midgap values, and the tails cross at
// 0.75 eV above Ev.
Layer tailLayer(bool withMidgap) {
  Layer l = absorberLayer();
  l.hasTailStates = true;
  l.hasMidgapStates = withMidgap;
  l.cbTailEnergy = tv(kCbTailEnergy);
  l.cbTailDensity = tv(kCbTailDensity);
  l.cbTailSigmaN = tv(1e-15);
  l.cbTailSigmaP = tv(1e-17);
  l.vbTailEnergy = tv(kVbTailEnergy);
  l.vbTailDensity = tv(kVbTailDensity);
  l.vbTailSigmaN = tv(1e-17);
  l.vbTailSigmaP = tv(1e-15);
  l.midgapSplit = tv(kMidgapSplit);
  l.midgapAcceptorDensity = tv(withMidgap ? kMidgapDensity : 1e12);
  l.midgapAcceptorSigmaN = tv(withMidgap ? 1e-16 : 1e-17);
  l.midgapAcceptorSigmaP = tv(withMidgap ? 1e-14 : 1e-12);
  l.midgapDonorDensity = tv(withMidgap ? kMidgapDensity : 1e12);
  l.midgapDonorSigmaN = tv(withMidgap ? 1e-14 : 1e-12);
  l.midgapDonorSigmaP = tv(withMidgap ? 1e-16 : 1e-17);
  return l;
}

struct Densities {
  double n;
  double p;
};

// n-type, p-type, high injection, and extraction (np < ni^2) for the absorber
// (ni ~ 1.8e9 cm^-3).
const std::vector<Densities> kOperatingPoints = {
    {1e16, 1e3}, {1e4, 1e16}, {1e13, 1e13}, {1e10, 1e8}};

std::string where(const Densities& point) {
  std::ostringstream text;
  text << " at n = " << point.n << ", p = " << point.p;
  return text.str();
}

double standardNormalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// ---------------------------------------------------------------------------------------------
// Gaussian bins

TEST(GaussianBins, WeightsAreTheNormalProbabilityOfEachBin) {
  for (int k = 0; k < kGaussianBinCount; ++k) {
    const double expected =
        standardNormalCdf(kGaussianBinEdges[k + 1]) - standardNormalCdf(kGaussianBinEdges[k]);
    EXPECT_NEAR(kGaussianBinWeights[k], expected, kTightRel * expected) << "bin " << k;
  }
}

TEST(GaussianBins, AreSymmetricAndHoldTheMassWithinTwoPointFourSigma) {
  for (int k = 0; k <= kGaussianBinCount; ++k) {
    EXPECT_EQ(kGaussianBinEdges[k], -kGaussianBinEdges[kGaussianBinCount - k]) << "edge " << k;
  }
  for (int k = 0; k < kGaussianBinCount; ++k) {
    EXPECT_EQ(kGaussianBinWeights[k], kGaussianBinWeights[kGaussianBinCount - 1 - k]);
  }
  const double mass = std::accumulate(kGaussianBinWeights.begin(), kGaussianBinWeights.end(), 0.0);
  EXPECT_NEAR(mass, kGaussianMass, kGaussianMassTolerance);
}

// ---------------------------------------------------------------------------------------------
// Tail limits

struct TailLimitsCase {
  std::string name;
  bool useMidgap;
  double t, b, s, a, fa, fd;
  double split;          // in: Eg - midgapSplit
  bool endAtCrossing;    // both tails end where they meet
  double expectedSplit;  // when they do not
};

void PrintTo(const TailLimitsCase& c, std::ostream* os) { *os << c.name; }

class TailLimits : public ::testing::TestWithParam<TailLimitsCase> {};

TEST_P(TailLimits, EndTheTailsAtTheMidgapDensityOrAtTheirCrossing) {
  const TailLimitsCase& c = GetParam();
  double t = c.t, b = c.b, s = c.s, a = c.a, fa = c.fa, fd = c.fd, split = c.split;
  double vbEnd = kNaN, cbEnd = kNaN;
  tailLimits(c.useMidgap, kEg, t, b, s, a, fa, fd, split, vbEnd, cbEnd);

  // Each tail ends where its density has fallen to the adjoining flat density.
  EXPECT_NEAR(a * std::exp(-vbEnd / s), fd, kTightRel * fd);
  EXPECT_NEAR(b * std::exp(-cbEnd / t), fa, kTightRel * fa);
  if (c.endAtCrossing) {
    EXPECT_NEAR(vbEnd + cbEnd, kEg, kTightRel);
    EXPECT_NEAR(split, vbEnd, kTightRel);
    EXPECT_NEAR(fa, fd, kTightRel * fd);
  } else {
    EXPECT_LT(vbEnd, kEg - cbEnd);
    EXPECT_NEAR(split, c.expectedSplit, kTightRel);
    EXPECT_EQ(fa, c.fa);
    EXPECT_EQ(fd, c.fd);
  }
}

const double kVbEndAtMidgap = kVbTailEnergy * std::log(kVbTailDensity / kMidgapDensity);
const double kCbEndAtMidgap = kCbTailEnergy * std::log(kCbTailDensity / kMidgapDensity);

INSTANTIATE_TEST_SUITE_P(
    Cases, TailLimits,
    ::testing::Values(TailLimitsCase{"SplitBetweenTheTailEndsIsKept", true, kCbTailEnergy,
                                     kCbTailDensity, kVbTailEnergy, kVbTailDensity, kMidgapDensity,
                                     kMidgapDensity, kEg - kMidgapSplit, false, kEg - kMidgapSplit},
                      TailLimitsCase{"SplitBelowTheValenceTailEndIsClamped", true, kCbTailEnergy,
                                     kCbTailDensity, kVbTailEnergy, kVbTailDensity, kMidgapDensity,
                                     kMidgapDensity, 0.3, false, kVbEndAtMidgap},
                      TailLimitsCase{"SplitAboveTheConductionTailEndIsClamped", true, kCbTailEnergy,
                                     kCbTailDensity, kVbTailEnergy, kVbTailDensity, kMidgapDensity,
                                     kMidgapDensity, 1.0, false, kEg - kCbEndAtMidgap},
                      TailLimitsCase{"WithoutMidgapTheTailsEndAtTheirCrossing", false,
                                     kCbTailEnergy, kCbTailDensity, kVbTailEnergy, kVbTailDensity,
                                     kMidgapDensity, kMidgapDensity, kEg - kMidgapSplit, true,
                                     kNaN},
                      TailLimitsCase{"TailsMeetingAboveTheMidgapDensitiesEndAtTheirCrossing", true,
                                     0.15, 1e21, 0.15, 1e21, 1e19, 1e19, kEg - kMidgapSplit, true,
                                     kNaN},
                      TailLimitsCase{"UnequalTailsCrossOffCentre", false, 0.02, 1e20, 0.08, 3e21,
                                     1e12, 1e12, kEg - kMidgapSplit, true, kNaN}),
    [](const auto& info) { return info.param.name; });

TEST(TailLimits, ReplaceZerosAndFloorTheTailDensitiesByTheMidgapDensities) {
  double t = 0.0, b = 0.0, s = 0.0, a = 0.0, fa = 0.0, fd = 0.0, split = 0.5;
  double vbEnd = kNaN, cbEnd = kNaN;
  tailLimits(true, kEg, t, b, s, a, fa, fd, split, vbEnd, cbEnd);
  EXPECT_EQ(t, 1e-4);
  EXPECT_EQ(s, 1e-4);
  EXPECT_EQ(fa, 1.0);
  EXPECT_EQ(fd, 1.0);
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, 1.0);
  EXPECT_EQ(vbEnd, 0.0);  // tails of density 1 end at once on midgap states of density 1
  EXPECT_EQ(cbEnd, 0.0);
  EXPECT_EQ(split, 0.5);

  // Without the midgap group the default midgap densities still floor the tail densities;
  // equal tails of equal energies then cross in the middle of the gap.
  t = kCbTailEnergy, b = 1e10, s = kCbTailEnergy, a = 1e11, fa = 1e12, fd = 1e12;
  tailLimits(false, kEg, t, b, s, a, fa, fd, split, vbEnd, cbEnd);
  EXPECT_EQ(a, 1e12);
  EXPECT_EQ(b, 1e12);
  EXPECT_NEAR(vbEnd, kEg / 2.0, kTightRel);
  EXPECT_NEAR(cbEnd, kEg / 2.0, kTightRel);
}

// ---------------------------------------------------------------------------------------------
// Layers with states in the gap: one per kind of state.

struct LayerCase {
  std::string name;
  Layer layer;
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

std::vector<LayerCase> stateKinds() {
  return {
      {"SingleDonor", layerWith({defect(kDonorLike, kSingleLevel, 0.0)})},
      {"SingleAcceptor", layerWith({defect(kAcceptorLike, kSingleLevel, 0.0)})},
      {"ShallowSingleAcceptor", layerWith({defect(kAcceptorLike, kSingleLevel, 0.0, 0.3)})},
      {"FlatDonor", layerWith({defect(kDonorLike, kFlatBand, 0.3)})},
      {"FlatAcceptor", layerWith({defect(kAcceptorLike, kFlatBand, 0.3)})},
      {"GaussianDonor", layerWith({defect(kDonorLike, kGaussian, 0.1)})},
      {"GaussianAcceptor", layerWith({defect(kAcceptorLike, kGaussian, 0.1, 0.4)})},
      {"TailsAndMidgap", tailLayer(true)},
      {"TailsOnly", tailLayer(false)},
      {"AllTogether",
       [] {
         Layer l = tailLayer(true);
         l.defects = {defect(kDonorLike, kGaussian, 0.1), defect(kAcceptorLike, kFlatBand, 0.2),
                      defect(kNeutral, kSingleLevel, 0.0)};
         l.radiativeCoefficient = tv(1e-10);
         return l;
       }()},
  };
}

std::string layerCaseName(const ::testing::TestParamInfo<LayerCase>& info) {
  return info.param.name;
}

// Upper bound of the number of states in the gap of a layer (cm^-3): the defect densities,
// the tails integrated to infinity, the midgap densities over the whole gap.
double stateCount(const Layer& l) {
  double states = 0.0;
  for (const DefectSpec& d : l.defects) states += d.density.value;
  if (l.hasTailStates) {
    states += l.vbTailDensity.value * l.vbTailEnergy.value +
              l.cbTailDensity.value * l.cbTailEnergy.value +
              (l.midgapDonorDensity.value + l.midgapAcceptorDensity.value) * l.bandGap.value;
  }
  return states;
}

double valueError(double value, double states) {
  return kValueRel * std::abs(value) + kStateRoundoff * states;
}

// Derivative of f(delta) at 0 from central differences with steps h and h/2, extrapolated.
template <typename F>
double richardsonDerivative(F f, double h) {
  const double coarse = (f(h) - f(-h)) / (2.0 * h);
  const double fine = (f(h / 2.0) - f(-h / 2.0)) / h;
  return (4.0 * fine - coarse) / 3.0;
}

// fd from steps of size h of a value known to within valueErr.
void expectDerivative(double fd, double analytic, double valueErr, double h,
                      const std::string& what) {
  EXPECT_NEAR(analytic, fd, kFdRel * std::abs(analytic) + kFdNoiseFactor * valueErr / h) << what;
}

class TrappedCharge : public ::testing::TestWithParam<LayerCase> {};

// A shift delta of E0 with the quasi-Fermi levels fixed: n -> n exp(-delta/kT),
// p -> p exp(+delta/kT).
TEST_P(TrappedCharge, DerivativesMatchFiniteDifferencesInTheVacuumLevel) {
  const Layer& layer = GetParam().layer;
  const NodeBands bands = absorberBands();
  const double states = stateCount(layer);
  const double h = kFdStepOverKT * kT;
  for (const Densities& point : kOperatingPoints) {
    const auto shifted = [&](double delta) {
      return trappedChargeAtNode(layer, bands, point.n * std::exp(-delta / kT),
                                 point.p * std::exp(delta / kT), kT);
    };
    const NodeCharge c = shifted(0.0);
    const std::string at = where(point);
    const auto check = [&](double NodeCharge::*value, double NodeCharge::*derivative,
                           const std::string& what) {
      const double fd = richardsonDerivative([&](double x) { return shifted(x).*value; }, h);
      expectDerivative(fd, c.*derivative, valueError(c.*value, states), h, what + at);
    };
    check(&NodeCharge::donorLikeCharge, &NodeCharge::dDonorLikeCharge, "donor-like");
    check(&NodeCharge::acceptorLikeCharge, &NodeCharge::dAcceptorLikeCharge, "acceptor-like");
    EXPECT_EQ(c.hasTailStates, layer.hasTailStates);
    if (layer.hasTailStates) {
      check(&NodeCharge::nt, &NodeCharge::dNt, "nt");
      check(&NodeCharge::pt, &NodeCharge::dPt, "pt");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StateKinds, TrappedCharge, ::testing::ValuesIn(stateKinds()),
                         layerCaseName);

class Recombination : public ::testing::TestWithParam<LayerCase> {};

// Electron step: Efn -> Efn + delta gives n -> n exp(delta/kT). Hole step: Efp -> Efp + delta
// gives p -> p exp(-delta/kT).
TEST_P(Recombination, DerivativesMatchFiniteDifferencesInTheQuasiFermiLevels) {
  const Layer& layer = GetParam().layer;
  const NodeBands bands = absorberBands();
  const double vth = thermalVelocity(kT);
  const double h = kFdStepOverKT * kT;
  for (const Densities& point : kOperatingPoints) {
    const std::string at = where(point);
    const auto electronShift = [&](double delta) {
      return recombinationAtNode(layer, bands, false, point.n * std::exp(delta / kT), point.p, kT,
                                 vth)
          .rate;
    };
    const auto holeShift = [&](double delta) {
      return recombinationAtNode(layer, bands, true, point.n, point.p * std::exp(-delta / kT), kT,
                                 vth)
          .rate;
    };
    const NodeRecombination e = recombinationAtNode(layer, bands, false, point.n, point.p, kT, vth);
    const NodeRecombination hs = recombinationAtNode(layer, bands, true, point.n, point.p, kT, vth);
    EXPECT_EQ(e.rate, hs.rate) << at;
    expectDerivative(richardsonDerivative(electronShift, h), e.dRate, valueError(e.rate, 0.0), h,
                     "dR/dEfn" + at);
    expectDerivative(richardsonDerivative(holeShift, h), hs.dRate, valueError(hs.rate, 0.0), h,
                     "dR/dEfp" + at);
  }
}

// n p = ni^2 at three positions of the Fermi level; then n p above and below ni^2.
TEST_P(Recombination, VanishesAtEquilibriumAndFollowsTheSignOfNpMinusNiSquared) {
  const Layer& layer = GetParam().layer;
  const NodeBands bands = absorberBands();
  const double vth = thermalVelocity(kT);
  for (double ratio : {1e-6, 1.0, 1e6}) {
    const double n = bands.ni * ratio;
    const double p = bands.ni / ratio;
    const NodeRecombination e = recombinationAtNode(layer, bands, false, n, p, kT, vth);
    const NodeRecombination hs = recombinationAtNode(layer, bands, true, n, p, kT, vth);
    EXPECT_GT(e.dRate, 0.0) << "n/ni = " << ratio;
    EXPECT_LT(hs.dRate, 0.0) << "n/ni = " << ratio;
    // Zero up to the rounding of n p - ni^2, on the scale of the rate a shift of kT causes.
    EXPECT_LE(std::abs(e.rate), kTightRel * e.dRate * kT) << "n/ni = " << ratio;

    constexpr double kFactor = 10.0;
    EXPECT_GT(recombinationAtNode(layer, bands, false, n * kFactor, p * kFactor, kT, vth).rate,
              0.0);
    EXPECT_LT(recombinationAtNode(layer, bands, false, n / kFactor, p / kFactor, kT, vth).rate,
              0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StateKinds, Recombination, ::testing::ValuesIn([] {
      std::vector<LayerCase> cases = stateKinds();
      cases.push_back({"NeutralDefect", layerWith({defect(kNeutral, kGaussian, 0.1)})});
      return cases;
    }()),
    layerCaseName);

// ---------------------------------------------------------------------------------------------
// Distributed states against numerical quadrature of the SRH expressions.

// One flat band of states of the reference, with the SRH parameters of its states.
struct ReferenceBand {
  double E1, E2, g, sigmaN, sigmaP;
  bool donorLike;
};

struct ReferenceResult {
  double positiveCharge = 0.0;  // empty donor-like states
  double negativeCharge = 0.0;  // occupied acceptor-like states
  double rate = 0.0;
};

template <typename F>
double simpson(F f, double a, double b) {
  const double h = (b - a) / kSimpsonIntervals;
  double sum = f(a) + f(b);
  for (int i = 1; i < kSimpsonIntervals; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * f(a + i * h);
  return sum * h / 3.0;
}

ReferenceResult integrate(const std::vector<ReferenceBand>& bands, double n, double p) {
  const double ni2 = kNc * kNv * std::exp(-kEg / kT);
  const double vth = thermalVelocity(kT);
  ReferenceResult r;
  for (const ReferenceBand& b : bands) {
    const auto denominator = [&](double E) {
      const double n1 = kNc * std::exp((E - kEg) / kT);
      const double p1 = kNv * std::exp(-E / kT);
      return b.sigmaN * (n + n1) + b.sigmaP * (p + p1);
    };
    const auto empty = [&](double E) {
      return (b.sigmaN * kNc * std::exp((E - kEg) / kT) + b.sigmaP * p) / denominator(E);
    };
    if (b.donorLike) {
      r.positiveCharge += b.g * simpson(empty, b.E1, b.E2);
    } else {
      r.negativeCharge += b.g * simpson([&](double E) { return 1.0 - empty(E); }, b.E1, b.E2);
    }
    r.rate += b.g * vth * b.sigmaN * b.sigmaP * (n * p - ni2) *
              simpson([&](double E) { return 1.0 / denominator(E); }, b.E1, b.E2);
  }
  return r;
}

std::vector<ReferenceBand> flatBandReference(const DefectSpec& d) {
  const double centre = kEg - d.energyLevel.value;
  const double w = d.width.value;
  return {{centre - w / 2, centre + w / 2, kNt / w, kSigmaN, kSigmaP, d.chargeType == kDonorLike}};
}

// Bins of the normal distribution, their weights from the error function.
std::vector<ReferenceBand> gaussianReference(const DefectSpec& d) {
  const double centre = kEg - d.energyLevel.value;
  const double w = d.width.value;
  std::vector<ReferenceBand> bands;
  for (int k = 0; k < kGaussianBinCount; ++k) {
    const double x0 = kGaussianBinEdges[k];
    const double x1 = kGaussianBinEdges[k + 1];
    const double weight = standardNormalCdf(x1) - standardNormalCdf(x0);
    bands.push_back({centre - w * x1, centre - w * x0, weight * kNt / (w * (x1 - x0)), kSigmaN,
                     kSigmaP, d.chargeType == kDonorLike});
  }
  return bands;
}

// The tail layer with midgap states: donor-like midgap states on [vbEnd, split], acceptor-like
// on [split, Eg - cbEnd], tails in 20 slices carrying the mean of the exponential.
std::vector<ReferenceBand> tailReference(const Layer& l) {
  const double vbEnd = kVbEndAtMidgap;
  const double ecEnd = kEg - kCbEndAtMidgap;
  const double split = kEg - kMidgapSplit;
  std::vector<ReferenceBand> bands = {
      {vbEnd, split, kMidgapDensity, l.midgapDonorSigmaN.value, l.midgapDonorSigmaP.value, true},
      {split, ecEnd, kMidgapDensity, l.midgapAcceptorSigmaN.value, l.midgapAcceptorSigmaP.value,
       false}};
  const double s = kVbTailEnergy;
  const double t = kCbTailEnergy;
  for (int k = 0; k < kTailSliceCount; ++k) {
    const double E1 = vbEnd * k / kTailSliceCount;
    const double E2 = vbEnd * (k + 1) / kTailSliceCount;
    const double mean = kVbTailDensity * s * (std::exp(-E1 / s) - std::exp(-E2 / s)) / (E2 - E1);
    bands.push_back({E1, E2, mean, l.vbTailSigmaN.value, l.vbTailSigmaP.value, true});
  }
  for (int k = 0; k < kTailSliceCount; ++k) {
    const double E1 = ecEnd + (kEg - ecEnd) * k / kTailSliceCount;
    const double E2 = ecEnd + (kEg - ecEnd) * (k + 1) / kTailSliceCount;
    const double mean =
        kCbTailDensity * t * (std::exp((E2 - kEg) / t) - std::exp((E1 - kEg) / t)) / (E2 - E1);
    bands.push_back({E1, E2, mean, l.cbTailSigmaN.value, l.cbTailSigmaP.value, false});
  }
  return bands;
}

struct QuadratureCase {
  std::string name;
  Layer layer;
  std::vector<ReferenceBand> reference;
};

void PrintTo(const QuadratureCase& c, std::ostream* os) { *os << c.name; }

class DistributedStates : public ::testing::TestWithParam<QuadratureCase> {};

TEST_P(DistributedStates, MatchQuadratureOfTheSrhExpressions) {
  const QuadratureCase& c = GetParam();
  const NodeBands bands = absorberBands();
  for (const Densities& point : kOperatingPoints) {
    const std::string at = where(point);
    const ReferenceResult ref = integrate(c.reference, point.n, point.p);
    const NodeCharge charge = trappedChargeAtNode(c.layer, bands, point.n, point.p, kT);
    const double rate =
        recombinationAtNode(c.layer, bands, false, point.n, point.p, kT, thermalVelocity(kT)).rate;
    const double states = stateCount(c.layer);
    EXPECT_NEAR(charge.donorLikeCharge + charge.pt, ref.positiveCharge,
                kQuadratureRel * ref.positiveCharge + kStateRoundoff * states)
        << "positive charge" << at;
    EXPECT_NEAR(charge.acceptorLikeCharge + charge.nt, ref.negativeCharge,
                kQuadratureRel * ref.negativeCharge + kStateRoundoff * states)
        << "negative charge" << at;
    EXPECT_NEAR(rate, ref.rate, kQuadratureRel * std::abs(ref.rate)) << "rate" << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DistributedStates,
    ::testing::Values(
        QuadratureCase{"FlatDonor", layerWith({defect(kDonorLike, kFlatBand, 0.3)}),
                       flatBandReference(defect(kDonorLike, kFlatBand, 0.3))},
        QuadratureCase{"FlatAcceptor", layerWith({defect(kAcceptorLike, kFlatBand, 0.3, 0.4)}),
                       flatBandReference(defect(kAcceptorLike, kFlatBand, 0.3, 0.4))},
        QuadratureCase{"GaussianDonor", layerWith({defect(kDonorLike, kGaussian, 0.1, 0.5)}),
                       gaussianReference(defect(kDonorLike, kGaussian, 0.1, 0.5))},
        QuadratureCase{"GaussianAcceptor", layerWith({defect(kAcceptorLike, kGaussian, 0.1)}),
                       gaussianReference(defect(kAcceptorLike, kGaussian, 0.1))},
        QuadratureCase{"TailsAndMidgap", tailLayer(true), tailReference(tailLayer(true))}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Limits and identities of single levels and bands.

TEST(TrappedCharge, DonorAndAcceptorLevelOfEqualParametersHoldAllStatesBetweenThem) {
  const NodeBands bands = absorberBands();
  for (double Et : {0.2, 0.6, 1.0}) {
    const Layer donor = layerWith({defect(kDonorLike, kSingleLevel, 0.0, Et)});
    const Layer acceptor = layerWith({defect(kAcceptorLike, kSingleLevel, 0.0, Et)});
    for (const Densities& point : kOperatingPoints) {
      const double empty = trappedChargeAtNode(donor, bands, point.n, point.p, kT).donorLikeCharge;
      const double occupied =
          trappedChargeAtNode(acceptor, bands, point.n, point.p, kT).acceptorLikeCharge;
      EXPECT_NEAR(empty + occupied, kNt, kTightRel * kNt) << "Et = " << Et;
    }
  }
}

TEST(TrappedCharge, GaussianHoldsAtMostTheMassWithinTwoPointFourSigma) {
  const NodeBands bands = absorberBands();
  const double mass = std::accumulate(kGaussianBinWeights.begin(), kGaussianBinWeights.end(), 0.0);
  ASSERT_NEAR(mass, kGaussianMass, kGaussianMassTolerance);
  // Saturation: every acceptor-like state filled by electrons, every donor-like state emptied
  // by holes.
  const double acceptors =
      trappedChargeAtNode(layerWith({defect(kAcceptorLike, kGaussian, 0.1)}), bands, 1e20, 1.0, kT)
          .acceptorLikeCharge;
  const double donors =
      trappedChargeAtNode(layerWith({defect(kDonorLike, kGaussian, 0.1)}), bands, 1.0, 1e20, kT)
          .donorLikeCharge;
  for (double charge : {acceptors, donors}) {
    EXPECT_LE(charge, mass * kNt * (1.0 + kTightRel));
    EXPECT_NEAR(charge, mass * kNt, kNarrowBandRel * kNt);
  }
}

TEST(DefectShapes, ZeroWidthGaussianIsTheSingleLevel) {
  const NodeBands bands = absorberBands();
  const double vth = thermalVelocity(kT);
  for (int type : {kAcceptorLike, kDonorLike}) {
    const Layer single = layerWith({defect(type, kSingleLevel, 0.0)});
    const Layer gaussian = layerWith({defect(type, kGaussian, 0.0)});
    for (const Densities& pt : kOperatingPoints) {
      const NodeCharge a = trappedChargeAtNode(single, bands, pt.n, pt.p, kT);
      const NodeCharge b = trappedChargeAtNode(gaussian, bands, pt.n, pt.p, kT);
      EXPECT_EQ(a.donorLikeCharge, b.donorLikeCharge);
      EXPECT_EQ(a.acceptorLikeCharge, b.acceptorLikeCharge);
      EXPECT_EQ(a.dDonorLikeCharge, b.dDonorLikeCharge);
      EXPECT_EQ(a.dAcceptorLikeCharge, b.dAcceptorLikeCharge);
      for (bool holeStep : {false, true}) {
        const NodeRecombination ra =
            recombinationAtNode(single, bands, holeStep, pt.n, pt.p, kT, vth);
        const NodeRecombination rb =
            recombinationAtNode(gaussian, bands, holeStep, pt.n, pt.p, kT, vth);
        EXPECT_EQ(ra.rate, rb.rate);
        EXPECT_EQ(ra.dRate, rb.dRate);
      }
    }
  }
}

void expectRelNear(double value, double reference, double rel, const std::string& what) {
  EXPECT_NEAR(value, reference, rel * std::abs(reference)) << what;
}

TEST(DefectShapes, NarrowFlatBandTendsToTheSingleLevel) {
  const NodeBands bands = absorberBands();
  const double vth = thermalVelocity(kT);
  for (int type : {kAcceptorLike, kDonorLike}) {
    const Layer single = layerWith({defect(type, kSingleLevel, 0.0)});
    const Layer narrow = layerWith({defect(type, kFlatBand, kNarrowBandWidthEv)});
    for (const Densities& pt : kOperatingPoints) {
      const NodeCharge a = trappedChargeAtNode(single, bands, pt.n, pt.p, kT);
      const NodeCharge b = trappedChargeAtNode(narrow, bands, pt.n, pt.p, kT);
      if (type == kDonorLike) {
        expectRelNear(b.donorLikeCharge, a.donorLikeCharge, kNarrowBandRel, "donor charge");
        expectRelNear(b.dDonorLikeCharge, a.dDonorLikeCharge, kNarrowBandRel, "donor derivative");
      } else {
        expectRelNear(b.acceptorLikeCharge, a.acceptorLikeCharge, kNarrowBandRel, "acceptor");
        expectRelNear(b.dAcceptorLikeCharge, a.dAcceptorLikeCharge, kNarrowBandRel,
                      "acceptor derivative");
      }
      for (bool holeStep : {false, true}) {
        const NodeRecombination ra =
            recombinationAtNode(single, bands, holeStep, pt.n, pt.p, kT, vth);
        const NodeRecombination rb =
            recombinationAtNode(narrow, bands, holeStep, pt.n, pt.p, kT, vth);
        expectRelNear(rb.rate, ra.rate, kNarrowBandRel, "rate");
        expectRelNear(rb.dRate, ra.dRate, kNarrowBandRel, "rate derivative");
      }
    }
  }
}

TEST(Recombination, LayerWithOnlyARadiativeCoefficientGivesTheBandToBandRate) {
  constexpr double kRadiativeCm3PerS = 1e-10;
  Layer layer = absorberLayer();
  layer.radiativeCoefficient = tv(kRadiativeCm3PerS);
  const NodeBands bands = absorberBands();
  const double ni2 = bands.ni * bands.ni;
  for (const Densities& pt : kOperatingPoints) {
    const double np = pt.n * pt.p;
    const NodeRecombination e =
        recombinationAtNode(layer, bands, false, pt.n, pt.p, kT, thermalVelocity(kT));
    const NodeRecombination h =
        recombinationAtNode(layer, bands, true, pt.n, pt.p, kT, thermalVelocity(kT));
    EXPECT_NEAR(e.rate, kRadiativeCm3PerS * (np - ni2), kTightRel * kRadiativeCm3PerS * np);
    EXPECT_NEAR(e.dRate, kRadiativeCm3PerS * np / kT, kTightRel * kRadiativeCm3PerS * np / kT);
    EXPECT_NEAR(h.dRate, -kRadiativeCm3PerS * np / kT, kTightRel * kRadiativeCm3PerS * np / kT);

    const NodeCharge c = trappedChargeAtNode(layer, bands, pt.n, pt.p, kT);
    EXPECT_EQ(c.donorLikeCharge, 0.0);
    EXPECT_EQ(c.acceptorLikeCharge, 0.0);
  }
}

TEST(Recombination, ThermalVelocityIsAboutTenMillionCmPerSecondAtRoomTemperature) {
  EXPECT_NEAR(thermalVelocity(0.0259), 1.0e7, 0.01e7);
}

// ---------------------------------------------------------------------------------------------
// The layer walk over a split-interface device.

// Layer 0: 4 intervals, n-doped, one acceptor level; layer 1: 6 intervals, a wider gap,
// p-doped, a Gaussian donor, tails and midgap states, radiative recombination. The split mesh
// has 5 + 7 nodes; node 4 closes layer 0 with dx = 0.
std::vector<Layer> twoLayerStack() {
  Layer front = layerWith({defect(kAcceptorLike, kSingleLevel, 0.0)});
  front.donorDensity = tv(1e17);
  Layer back = tailLayer(true);
  back.thickness = tv(0.06);
  back.bandGap = tv(1.5);
  back.acceptorDensity = tv(1e16);
  back.defects = {defect(kDonorLike, kGaussian, 0.1)};
  back.radiativeCoefficient = tv(1e-10);
  return {front, back};
}

constexpr int kFrontLayerEndNode = 4;

void fillWithNaN(std::initializer_list<std::vector<double>*> arrays) {
  for (std::vector<double>* a : arrays) std::fill(a->begin(), a->end(), kNaN);
}

TEST(LayerWalk, MovesToTheNextLayerAfterTheFirstNodeWithZeroStep) {
  const std::vector<Layer> layers = twoLayerStack();
  Device d = buildSplitDevice(layers, kT);
  ASSERT_EQ(d.nodeCount, 12);
  ASSERT_EQ(d.dx[kFrontLayerEndNode], 0.0);
  ASSERT_GT(d.dx[kFrontLayerEndNode - 1], 0.0);

  std::vector<double> n(d.nodeCount), p(d.nodeCount);
  for (int i = 0; i < d.nodeCount; ++i) {
    n[i] = 1e16 * std::pow(1e-1, i);
    p[i] = 1e4 * std::pow(10.0, i);
  }
  fillWithNaN({&d.donorLikeCharge, &d.acceptorLikeCharge, &d.dDonorLikeCharge,
               &d.dAcceptorLikeCharge, &d.donorDensity, &d.acceptorDensity, &d.nt, &d.pt, &d.dNt,
               &d.dPt, &d.recombination, &d.dRecombination});

  // Twice: the doping arrays are rebuilt from the layer values, not accumulated.
  computeTrappedCharge(d, n, p, d.nodeCount);
  computeTrappedCharge(d, n, p, d.nodeCount);
  computeRecombination(d, true, n, p, d.nodeCount);

  for (int i = 0; i < d.nodeCount; ++i) {
    const Layer& layer = layers[i <= kFrontLayerEndNode ? 0 : 1];
    const NodeCharge c = trappedChargeAtNode(layer, nodeBands(d, i), n[i], p[i], kT);
    const NodeRecombination r =
        recombinationAtNode(layer, nodeBands(d, i), true, n[i], p[i], kT, thermalVelocity(kT));
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(d.donorLikeCharge[i], c.donorLikeCharge);
    EXPECT_EQ(d.acceptorLikeCharge[i], c.acceptorLikeCharge);
    EXPECT_EQ(d.dDonorLikeCharge[i], c.dDonorLikeCharge);
    EXPECT_EQ(d.dAcceptorLikeCharge[i], c.dAcceptorLikeCharge);
    EXPECT_EQ(d.donorDensity[i], layer.donorDensity.value + c.donorLikeCharge);
    EXPECT_EQ(d.acceptorDensity[i], layer.acceptorDensity.value + c.acceptorLikeCharge);
    EXPECT_EQ(d.recombination[i], r.rate);
    EXPECT_EQ(d.dRecombination[i], r.dRate);
    if (layer.hasTailStates) {
      EXPECT_EQ(d.nt[i], c.nt);
      EXPECT_EQ(d.pt[i], c.pt);
      EXPECT_EQ(d.dNt[i], c.dNt);
      EXPECT_EQ(d.dPt[i], c.dPt);
    } else {  // a layer without tail states leaves them alone
      EXPECT_TRUE(std::isnan(d.nt[i]) && std::isnan(d.pt[i]) && std::isnan(d.dNt[i]) &&
                  std::isnan(d.dPt[i]));
    }
  }
  // The two layers really differ at the boundary: the walk could not pass by accident.
  EXPECT_GT(d.acceptorLikeCharge[kFrontLayerEndNode], 0.0);
  EXPECT_EQ(d.acceptorLikeCharge[kFrontLayerEndNode + 1], 0.0);
  EXPECT_GT(d.donorLikeCharge[kFrontLayerEndNode + 1], 0.0);
}

// ---------------------------------------------------------------------------------------------
// The per-layer entries of node-independent quantities (DefectStateTable).

// A device whose node values were set by hand away from their layer's: nodes 1 and 2 of the
// front layer and node 7 of the back layer share one altered gap (node 2 may reuse the entry
// formed for node 1, node 7 needs one of its own layer), node 9 has its layer's gap but other
// Nc and Nv. Walked twice with one table, every node must get exactly the values of the
// uncached per-node evaluation at the node's own values.
TEST(DefectStateTable, CachedWalkMatchesPerNodeEvaluationWhereNodesDifferFromTheirLayer) {
  const std::vector<Layer> layers = twoLayerStack();
  Device d = buildSplitDevice(layers, kT);
  ASSERT_EQ(d.dx[kFrontLayerEndNode], 0.0);
  constexpr double kAlteredGapEv = 1.35;
  constexpr int kAlteredBandsNode = 9;
  for (int i : {1, 2, 7}) d.bandGap[i] = kAlteredGapEv;
  d.nc[kAlteredBandsNode] *= 2.0;
  d.nv[kAlteredBandsNode] *= 0.5;

  std::vector<double> n(d.nodeCount), p(d.nodeCount);
  for (int i = 0; i < d.nodeCount; ++i) {
    n[i] = 1e16 * std::pow(1e-1, i);
    p[i] = 1e4 * std::pow(10.0, i);
  }
  DefectStateTable table;
  for (int pass = 0; pass < 2; ++pass) {
    computeTrappedCharge(d, n, p, d.nodeCount, table);
    computeRecombination(d, false, n, p, d.nodeCount, table);
  }

  const double vth = thermalVelocity(kT);
  for (int i = 0; i < d.nodeCount; ++i) {
    const Layer& layer = layers[i <= kFrontLayerEndNode ? 0 : 1];
    const NodeCharge c = trappedChargeAtNode(layer, nodeBands(d, i), n[i], p[i], kT);
    const NodeRecombination r =
        recombinationAtNode(layer, nodeBands(d, i), false, n[i], p[i], kT, vth);
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(d.donorLikeCharge[i], c.donorLikeCharge);
    EXPECT_EQ(d.acceptorLikeCharge[i], c.acceptorLikeCharge);
    EXPECT_EQ(d.dDonorLikeCharge[i], c.dDonorLikeCharge);
    EXPECT_EQ(d.dAcceptorLikeCharge[i], c.dAcceptorLikeCharge);
    EXPECT_EQ(d.recombination[i], r.rate);
    EXPECT_EQ(d.dRecombination[i], r.dRate);
    if (layer.hasTailStates) {
      EXPECT_EQ(d.nt[i], c.nt);
      EXPECT_EQ(d.pt[i], c.pt);
      EXPECT_EQ(d.dNt[i], c.dNt);
      EXPECT_EQ(d.dPt[i], c.dPt);
    }
  }

  // The altered gap shows in the results: an entry formed at the layer's gap would not pass.
  for (int i : {1, 7}) {
    const Layer& layer = layers[i <= kFrontLayerEndNode ? 0 : 1];
    NodeBands layerGap = nodeBands(d, i);
    layerGap.bandGap = layer.bandGap.value;
    const NodeCharge c = trappedChargeAtNode(layer, layerGap, n[i], p[i], kT);
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_NE(d.acceptorLikeCharge[i] + d.donorLikeCharge[i],
              c.acceptorLikeCharge + c.donorLikeCharge);
    EXPECT_NE(d.recombination[i],
              recombinationAtNode(layer, layerGap, false, n[i], p[i], kT, vth).rate);
  }
}

}  // namespace
}  // namespace pvstack
