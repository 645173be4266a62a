// SPDX-License-Identifier: MIT
#include "solvers/quasifermi/quasifermi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "../../support/test_layers.h"
#include "device/mesh.h"
#include "io/console.h"
#include "numerics/band_solver.h"
#include "numerics/physical_constants.h"
#include "solvers/equilibrium/equilibrium.h"

namespace {
// The solvers' and readers' console texts go to standard output, as in a run.
pvstack::Console console(std::cout);
}  // namespace

namespace pvstack {
namespace {

using testing::defect;
using testing::siliconLayer;
using testing::tv;

constexpr double kT300 = 300.0 * kBoltzmannEvPerK;
constexpr double kSn = 1e7;  // cm/s, electron surface recombination velocity at both contacts
constexpr double kSp = 1e7;

// Central-difference step (eV) and the agreement asked of an analytic Jacobian entry, relative
// to the largest entry of its row (the difference error is about (h/kT)^2 ~ 1e-9).
constexpr double kFiniteDifferenceStepEv = 1e-6;
constexpr double kJacobianRel = 1e-6;

// A wide-gap n-type window on p-type silicon, with the window's affinity chosen by the caller:
// above silicon's 4.05 eV the conduction band drops into the window (a cliff for electrons
// leaving the absorber), below it the window's band stands above the absorber's (a spike).
std::vector<Layer> windowOnSilicon(double windowAffinity) {
  Layer window = siliconLayer(0.05, 1e17, 0, 0.5, 5);
  window.affinity = tv(windowAffinity);
  window.bandGap = tv(2.4);
  window.epsR = tv(10.0);
  window.nc = tv("2.2e18");
  window.nv = tv("1.8e19");
  window.defects = {defect(0, 0, "1e16", 1.2, 0, "1e-15", "1e-14")};
  Layer absorber = siliconLayer(1.5, 0, 1e16, 0.5, 40);
  absorber.defects = {defect(1, 2, "1e13", 0.6, 0.1, "1e-14", "1e-15")};
  return {window, absorber};
}

// Silicon n+/p written as two layers: a boundary without a band step.
std::vector<Layer> homojunctionInTwoLayers() {
  std::vector<Layer> layers{siliconLayer(0.2, 1e18, 0, 1, 10), siliconLayer(1.0, 0, 1e16, 1, 40)};
  for (Layer& l : layers) l.defects = {defect(0, 0, "1e13", 0.56, 0, "1e-15", "1e-15")};
  return layers;
}

std::vector<int> layerEnds(const Device& d) {
  std::vector<int> ends;
  for (int i = 0; i + 1 < d.nodeCount; ++i) {
    if (d.dx[i] == 0.0) ends.push_back(i);
  }
  return ends;
}

// ---------------------------------------------------------------------------------------------
// The electron-step Jacobian against central differences of its residual.

struct JacobianCase {
  const char* name;
  std::vector<Layer> (*layers)();
};

const JacobianCase kJacobianCases[] = {
    {"Cliff", [] { return windowOnSilicon(4.3); }},
    {"Spike", [] { return windowOnSilicon(3.8); }},
    {"HomoInterface", homojunctionInTwoLayers},
};

class EfnJacobian : public ::testing::TestWithParam<JacobianCase> {};

TEST_P(EfnJacobian, MatchesCentralDifferencesOfTheResidualIncludingInterfaceRows) {
  const std::vector<Layer> layers = GetParam().layers();
  Device d = buildSplitDevice(layers, kT300);
  const int count = d.nodeCount;
  const double thickness = d.x[count - 1];
  // Bent bands (continuous across the interface, as every state of the solver is), curved and
  // split quasi-Fermi levels with a jump of Efn at the interface, illumination, tunnelling.
  std::vector<double> e0(count);
  const int end = layerEnds(d).at(0);
  for (int i = 0; i < count; ++i) {
    const double s = d.x[i] / thickness;
    e0[i] = 4.4 + 0.6 * s * s;
    d.efn[i] = 0.15 - 0.1 * s + 0.03 * std::sin(7.0 * s) + (i > end ? 0.01 : 0.0);
    d.efp[i] = -0.2 + 0.12 * s + 0.02 * std::cos(5.0 * s);
    d.generation[i] = 1e20;
  }
  d.nLeft = 1e17;
  d.nRight = 1e4;
  d.tunnelFactorN[end] = 0.7;
  DecoupledWork work(count);
  prepareEfnStep(d, e0, work, count);
  efnResidual(d, e0, work, count, kSn, kSn);
  std::fill(work.band.begin(), work.band.end(), 0.0);
  efnJacobian(d, e0, work, count, kSn, kSn);
  const std::vector<double> band = work.band;
  std::vector<double> rowScale(count, 0.0);
  for (int i = 0; i < count; ++i) {
    for (int j = std::max(0, i - 2); j <= std::min(count - 1, i + 1); ++j) {
      rowScale[i] = std::max(rowScale[i], std::fabs(band[bandIndex(i, j)]));
    }
    ASSERT_GT(rowScale[i], 0.0) << "row " << i;
  }
  for (int j = 0; j < count; ++j) {
    const double saved = d.efn[j];
    d.efn[j] = saved + kFiniteDifferenceStepEv;
    efnResidual(d, e0, work, count, kSn, kSn);
    const std::vector<double> plus = work.residual;
    d.efn[j] = saved - kFiniteDifferenceStepEv;
    efnResidual(d, e0, work, count, kSn, kSn);
    const std::vector<double> minus = work.residual;
    d.efn[j] = saved;
    for (int i = 0; i < count; ++i) {
      const double numeric = (plus[i] - minus[i]) / (2.0 * kFiniteDifferenceStepEv);
      const bool inBand = j - i >= -2 && j - i <= 1;
      const double analytic = inBand ? band[bandIndex(i, j)] : 0.0;
      ASSERT_NEAR(analytic, numeric, kJacobianRel * rowScale[i])
          << "row " << i << " column " << j << " (layer end at " << end << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(QuasiFermi, EfnJacobian, ::testing::ValuesIn(kJacobianCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Whole bias points.

// Thermal equilibrium from the shared-node solver, its boundary half boxes sampled at the node as
// the split-interface device's layer end nodes sample them, carried onto a split-interface device
// built from the same layers (which must outlive it), with the solver settings given.
Device splitEquilibrium(const std::vector<Layer>& layers, double tolerance = 1e-9) {
  Device shared = buildDevice(layers, kT300);
  for (int i = 0; i < shared.nodeCount; ++i) {
    shared.eqVacuumLevel[i] = shared.affinity[i] + 0.5 * shared.bandGap[i];
  }
  EXPECT_TRUE(solveEquilibrium(shared, Contacts{}, HalfBoxSampling::kNode, console).has_value());
  Device split = buildSplitDevice(layers, kT300);
  split.limits.tolerance = tolerance;
  copySharedToSplit(shared, split);
  return split;
}

std::optional<Profile> solvePoint(Device& d, double vPrevious, double vTarget,
                                  bool tunnelling = true) {
  return solveQuasiFermi(d, d.nodeCount, vPrevious, vTarget, {kSn, kSp, kSn, kSp}, tunnelling,
                         console);
}

// In the dark at 0 V the state is thermal equilibrium: flat quasi-Fermi levels at 0 and no
// current, across every kind of interface.
TEST(QuasiFermiSolver, DarkZeroVoltsIsThermalEquilibrium) {
  for (const JacobianCase& c : kJacobianCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Layer> layers = c.layers();
    Device d = splitEquilibrium(layers);
    const std::optional<Profile> r = solvePoint(d, 0, 0);
    ASSERT_TRUE(r.has_value());
    for (int i = 0; i < d.nodeCount; ++i) {
      EXPECT_NEAR(d.efn[i], 0.0, 1e-9) << "node " << i;
      EXPECT_NEAR(d.efp[i], 0.0, 1e-9) << "node " << i;
      EXPECT_NEAR(d.jn[i] + d.jp[i], 0.0, 1e-12) << "node " << i;
    }
    EXPECT_EQ(d.refVacuumLevel, d.vacuumLevel);
  }
}

// Forward bias on the n+/p homojunction: the total current is the same on every interval
// (current continuity, through the joined interface too) and the two quasi-Fermi levels split by
// the applied voltage in the junction, where neither carrier is scarce.
TEST(QuasiFermiSolver, ForwardBiasConservesCurrentAndSplitsTheLevelsByTheVoltage) {
  const std::vector<Layer> layers = homojunctionInTwoLayers();
  Device d = splitEquilibrium(layers);
  // The front contact is n-type: forward bias lowers the vacuum level at x = 0.
  ASSERT_TRUE(solvePoint(d, 0, -0.2).has_value());
  ASSERT_TRUE(solvePoint(d, -0.2, -0.5).has_value());
  const int count = d.nodeCount;
  const double total = d.jn[count / 2] + d.jp[count / 2];
  EXPECT_LT(total, 0.0);  // electrons flow to the front contact: current towards -x
  for (int i = 0; i + 1 < count; ++i) {
    EXPECT_NEAR(d.jn[i] + d.jp[i], total, 1e-6 * std::fabs(total)) << "interval " << i;
  }
  const int end = layerEnds(d).at(0);
  EXPECT_NEAR(d.efn[end] - d.efp[end], 0.5, 2e-3);
  EXPECT_EQ(d.efn[end], d.efn[end + 1]);
  EXPECT_EQ(d.efp[end], d.efp[end + 1]);
}

// At the default tolerance, every written point of an illuminated sweep is a solution of the
// discrete equations: the total current is the same on every interval, as continuity asks, to
// 1e-5 of it, up to and past Voc. (A state where the iteration only
// moved little carries majority currents off balance by more than the terminal current.)
TEST(QuasiFermiSolver, EveryWrittenPointOfASweepConservesTheCurrentAtTheDefaultTolerance) {
  const std::vector<Layer> layers = homojunctionInTwoLayers();
  Device d = splitEquilibrium(layers, 1e-6);
  const int count = d.nodeCount;
  for (int i = 0; i < count; ++i) d.generation[i] = 2.5e21 * std::exp(-1e4 * d.x[i]);
  double vPrevious = 0.0;
  bool crossed = false;
  for (int k = 0; k <= 14; ++k) {
    const double v = -0.05 * k;
    ASSERT_TRUE(solvePoint(d, vPrevious, v).has_value()) << v << " V";
    vPrevious = v;
    const double total = terminalCurrent(count, d.jp, d.jn);
    crossed = crossed || total < 0.0;
    // 1e-5 relative above 1e-6 A/cm^2; below, against that floor.
    const double allowed = 1e-5 * std::max(std::fabs(total), 1e-6);
    for (int i = 0; i + 1 < count; ++i) {
      ASSERT_NEAR(d.jn[i] + d.jp[i], total, allowed) << "interval " << i << " at " << v << " V";
    }
  }
  EXPECT_TRUE(crossed);  // the sweep passed Voc
}

// A thin p-type window whose valence band lies 0.78 eV below an n-type absorber's: the window's
// holes spill into the absorber, the window is depleted through, and the forward hole current
// must cross it from the holes piled up in front of the offset. Those holes screen the band
// bending that sets the window's hole current, so each plain pass moved the vacuum level by
// nearly as much as the one before (0.97 per pass, or growing oscillations at 0.35 V and above).
// Every point of the dark sweep must solve and conserve the current over every interval.
std::vector<Layer> depletedWindowWithValenceOffset() {
  Layer window = siliconLayer(0.0373, 0, 6.4e17, 0.5, 5);
  window.bandGap = tv(2.409);
  window.affinity = tv(4.068);
  window.nc = tv("5.4e18");
  window.nv = tv("5.7e18");
  window.muN = tv(5.4);
  window.muP = tv(3.0);
  Layer absorber = siliconLayer(1.75, 1.5e15, 0, 1, 40);
  absorber.bandGap = tv(1.341);
  absorber.affinity = tv(4.361);
  absorber.nc = tv("1.5e19");
  absorber.nv = tv("1.3e19");
  absorber.muN = tv(4.9);
  absorber.muP = tv(15.2);
  absorber.defects = {defect(1, 0, "5.8e14", 0.59, 0, "2.7e-15", "6.8e-15")};
  return {window, absorber};
}

// The largest drift or diffusion term, q mu kT max(c_i, c_(i+1)) / dx_i, of either carrier over
// the intervals (A/cm^2): the current of an interval is a difference of two such terms, so its
// rounding is the unit round-off times this.
double largestCurrentTerm(const Device& d) {
  double largest = 0.0;
  for (int i = 0; i + 1 < d.nodeCount; ++i) {
    if (d.dx[i] == 0.0) continue;
    const double perDensity = kElementaryChargeC * kT300 / d.dx[i];
    largest = std::max({largest, perDensity * d.muN[i] * std::max(d.n[i], d.n[i + 1]),
                        perDensity * d.muP[i] * std::max(d.p[i], d.p[i + 1])});
  }
  return largest;
}

// Where the holes in front of the offset reach 1e20 cm^-3, the rounding of their drift and
// diffusion terms (a few 1e-9 A/cm^2) exceeds 1e-5 of the terminal current below about 1 V: the
// written currents agree to that share of the terminal current or to a few hundred units of
// rounding of the largest term, whichever is larger.
constexpr double kRoundingUnits = 256.0;

TEST(QuasiFermiSolver, DarkSweepOverADepletedWindowWithALargeValenceOffsetConservesTheCurrent) {
  const std::vector<Layer> layers = depletedWindowWithValenceOffset();
  Device d = splitEquilibrium(layers, 1e-6);
  const int count = d.nodeCount;
  double vPrevious = 0.0, jPrevious = 0.0;
  for (int k = 1; k <= 14; ++k) {
    // The front contact is p-type: forward bias raises the vacuum level at x = 0.
    const double v = 0.05 * k;
    ASSERT_TRUE(solvePoint(d, vPrevious, v).has_value()) << v << " V";
    vPrevious = v;
    const double total = terminalCurrent(count, d.jp, d.jn);
    const double allowed =
        std::max(1e-5 * std::fabs(total),
                 kRoundingUnits * std::numeric_limits<double>::epsilon() * largestCurrentTerm(d));
    for (int i = 0; i + 1 < count; ++i) {
      ASSERT_NEAR(d.jn[i] + d.jp[i], total, allowed) << "interval " << i << " at " << v << " V";
    }
    // A forward diode current (along +x) that grows with the voltage.
    EXPECT_GT(total, jPrevious) << v << " V";
    jPrevious = total;
  }
}

// Windows of the same kind from a randomised grid whose dark sweeps stopped in mode 1 (at 0.2 V
// and 0.95 V): valence offsets of 1.3 and 1.55 eV, so that the hole step's update stalls at its
// round-off floor, 1e-5..1e-2 eV of noise deep in the absorber, and the vacuum level and the
// current follow that noise. Each point must still solve: one current through every interval, to
// 1e-5 of it or a few hundred roundings of the largest term (kRoundingUnits), and where it
// stands above that rounding (up to 1 V only behind the 1.3 eV offset) a forward current that
// grows with the voltage.
struct GridWindow {
  const char* name;
  double windowUm, windowAcceptors, windowGap, windowAffinity, windowEps, windowMuN, windowMuP;
  const char *windowNc, *windowNv;
  double windowMeshMin, windowMeshMax;
  const char* windowRadiative;
  double absorberUm, absorberDonors, absorberGap, absorberAffinity, absorberEps, absorberMuN,
      absorberMuP;
  const char *absorberNc, *absorberNv;
  double absorberMeshMin, absorberMeshMax;
  const char* absorberRadiative;
  const char* defectDensity;
  double defectLevel;
  const char *sigmaN, *sigmaP;
  double lastVoltage;
};

const GridWindow kGridWindows[] = {
    {"Offset155",   0.275393,     4.56297e17,   2.67781,       4.29881,       11.368,
     7.66892,       1.14744,      "2.23437e18", "4.74323e18",  1.80076,       35.2747,
     "4.73522e-10", 2.27984,      1.58567e16,   1.53,          3.90023,       12.5301,
     195.723,       745.345,      "1.90733e19", "1.23491e19",  1.10578,       41.0367,
     "0",           "3.69483e14", 0.569019,     "4.34542e-15", "3.19581e-14", 1.0},
    {"Offset130",   0.256867,     1.9197e16,    2.44321,       4.85471,       8.7896,
     50.7402,       2.75248,      "5.0413e18",  "2.91068e18",  0.524251,      41.9713,
     "0",           1.06154,      5.40377e14,   1.7271,        4.45871,       9.5856,
     5.81589,       2.17448,      "2.57197e19", "6.49726e18",  1.77631,       9.93049,
     "5.33442e-10", "1.55339e14", 0.47451,      "1.26411e-14", "1.95691e-15", 1.0},
};

std::vector<Layer> gridWindowLayers(const GridWindow& g) {
  Layer window = siliconLayer(g.windowUm, 0, g.windowAcceptors, g.windowMeshMin, g.windowMeshMax);
  window.bandGap = tv(g.windowGap);
  window.affinity = tv(g.windowAffinity);
  window.epsR = tv(g.windowEps);
  window.nc = tv(g.windowNc);
  window.nv = tv(g.windowNv);
  window.muN = tv(g.windowMuN);
  window.muP = tv(g.windowMuP);
  window.radiativeCoefficient = tv(g.windowRadiative);
  Layer absorber =
      siliconLayer(g.absorberUm, g.absorberDonors, 0, g.absorberMeshMin, g.absorberMeshMax);
  absorber.bandGap = tv(g.absorberGap);
  absorber.affinity = tv(g.absorberAffinity);
  absorber.epsR = tv(g.absorberEps);
  absorber.nc = tv(g.absorberNc);
  absorber.nv = tv(g.absorberNv);
  absorber.muN = tv(g.absorberMuN);
  absorber.muP = tv(g.absorberMuP);
  absorber.radiativeCoefficient = tv(g.absorberRadiative);
  absorber.defects = {defect(0, 0, g.defectDensity, g.defectLevel, 0, g.sigmaN, g.sigmaP)};
  return {window, absorber};
}

class GridWindowSweep : public ::testing::TestWithParam<GridWindow> {};

TEST_P(GridWindowSweep, EveryPointOfTheDarkSweepConservesTheCurrent) {
  const std::vector<Layer> layers = gridWindowLayers(GetParam());
  Device d = splitEquilibrium(layers, 1e-6);
  const int count = d.nodeCount;
  double vPrevious = 0.0, jPrevious = 0.0;
  for (int k = 1; 0.05 * k <= GetParam().lastVoltage + 1e-9; ++k) {
    const double v = 0.05 * k;
    ASSERT_TRUE(solvePoint(d, vPrevious, v).has_value()) << v << " V";
    vPrevious = v;
    const double total = terminalCurrent(count, d.jp, d.jn);
    const double rounding =
        kRoundingUnits * std::numeric_limits<double>::epsilon() * largestCurrentTerm(d);
    const double allowed = std::max(1e-5 * std::fabs(total), rounding);
    for (int i = 0; i + 1 < count; ++i) {
      ASSERT_NEAR(d.jn[i] + d.jp[i], total, allowed) << "interval " << i << " at " << v << " V";
    }
    if (total > rounding) {
      EXPECT_GT(total, jPrevious) << v << " V";
      jPrevious = total;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(QuasiFermi, GridWindowSweep, ::testing::ValuesIn(kGridWindows),
                         [](const auto& info) { return std::string(info.param.name); });

// The round-off floor of the hole equations at a solved point of the depleted window: the
// accepted state's hole residual lies within kHoleRoundOffResidualRatio of the rounding of its
// own terms, while a real error far below the tolerance stands orders of magnitude above it,
// both where the piled-up holes carry huge drift and diffusion terms (1e-9 eV at the layer start
// node) and deep in the absorber where few holes carry the current (1e-4 eV).
TEST(QuasiFermiSolver, HoleResidualOfASolvedPointIsAtTheRoundingOfItsTermsAndAnErrorIsNot) {
  const std::vector<Layer> layers = depletedWindowWithValenceOffset();
  Device d = splitEquilibrium(layers, 1e-6);
  ASSERT_TRUE(solvePoint(d, 0.0, 0.15).has_value());
  ASSERT_TRUE(solvePoint(d, 0.15, 0.3).has_value());
  const int count = d.nodeCount;
  DecoupledWork work(count);
  const std::vector<double> e0(d.vacuumLevel.begin(), d.vacuumLevel.begin() + count);
  prepareHoleStep(d, e0, work, count);
  EXPECT_LE(holeResidualOverRoundOff(d, e0, work, count, kSp, kSp), kHoleRoundOffResidualRatio);

  const int start = layerEnds(d).at(0) + 1;  // the absorber's first node, behind the offset
  ASSERT_GT(work.p[start], 1e17);
  const struct {
    int node;
    double errorEv;
  } errors[] = {{start, 1e-9}, {(start + count) / 2, 1e-4}};
  for (const auto& e : errors) {
    d.efp[e.node] += e.errorEv;
    EXPECT_GT(holeResidualOverRoundOff(d, e0, work, count, kSp, kSp),
              100.0 * kHoleRoundOffResidualRatio)
        << "node " << e.node;
    d.efp[e.node] -= e.errorEv;
  }
}

// ---------------------------------------------------------------------------------------------
// Collection through selective contacts.

// An intrinsic absorber without any recombination, lit from one side (G = G0 exp(-alpha depth)
// at the nodes, alpha 5e5 cm^-1) and with contacts that pass electrons only at the front and
// holes only at the back: every generated pair leaves, so the terminal current is q times the
// generation summed over the boxes of all nodes, the contact nodes' half boxes included (at a
// 1.5 nm first step the lit contact's half box holds 3.7 % of it). Also with a 40 nm front
// layer, joined to the absorber or with a conduction-band cliff of 0.1 eV into it.
struct CollectionCase {
  const char* name;
  double windowAffinity;  // eV; 0: no front layer
  bool litFromBack;
};

const CollectionCase kCollectionCases[] = {{"OneLayerFrontLit", 0.0, false},
                                           {"OneLayerBackLit", 0.0, true},
                                           {"JoinedFrontLayer", 4.05, false},
                                           {"CliffFrontLayer", 4.15, false}};

class SelectiveContacts : public ::testing::TestWithParam<CollectionCase> {};

TEST_P(SelectiveContacts, CollectEveryGeneratedPairIncludingTheContactHalfBoxes) {
  constexpr double kAlphaPerCm = 5e5;
  constexpr double kFrontGenerationPerCm3S = 1e23;
  std::vector<Layer> layers;
  if (GetParam().windowAffinity != 0.0) {
    Layer window = siliconLayer(0.04, 0, 0, 1.5, 10);
    window.affinity = tv(GetParam().windowAffinity);
    layers.push_back(window);
  }
  layers.push_back(siliconLayer(1.5, 0, 0, 1.5, 25));
  Device d = splitEquilibrium(layers, 1e-9);
  const int count = d.nodeCount;
  double collected = 0.0;  // cm^-2 s^-1
  for (int i = 0; i < count; ++i) {
    const double depth = GetParam().litFromBack ? d.x[count - 1] - d.x[i] : d.x[i];
    d.generation[i] = kFrontGenerationPerCm3S * std::exp(-kAlphaPerCm * depth);
    const double box = ((i > 0 ? d.dx[i - 1] : 0.0) + (i < count - 1 ? d.dx[i] : 0.0)) / 2.0;
    collected += d.generation[i] * box;
  }
  const std::optional<Profile> r =
      solveQuasiFermi(d, count, 0.0, 0.0, {1e7, 0.0, 0.0, 1e7}, true, console);
  ASSERT_TRUE(r.has_value());
  const double expected = kElementaryChargeC * collected;
  for (int i = 0; i + 1 < count; ++i) {
    ASSERT_NEAR(d.jn[i] + d.jp[i], expected, 1e-6 * expected) << "interval " << i;
  }
  // The surface currents: electrons leave at the front, holes at the back, nothing else.
  EXPECT_NEAR(kElementaryChargeC * 1e7 * (d.n[0] - d.nLeft), expected, 1e-6 * expected);
  EXPECT_NEAR(kElementaryChargeC * 1e7 * (d.p[count - 1] - d.pRight), expected, 1e-6 * expected);
}

INSTANTIATE_TEST_SUITE_P(QuasiFermi, SelectiveContacts, ::testing::ValuesIn(kCollectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Failure paths.

TEST(QuasiFermiSolver, ToleranceOfOneAcceptsTheShiftedReference) {
  const std::vector<Layer> layers = windowOnSilicon(3.8);
  Device d = splitEquilibrium(layers, 1.0);
  const std::vector<double> ref = d.refVacuumLevel;
  const std::optional<Profile> r = solvePoint(d, 0.0, -0.3);
  ASSERT_TRUE(r.has_value());
  const double length = d.x[d.nodeCount - 1];
  for (int i = 0; i < d.nodeCount; ++i) {
    const double shift = -0.3 * (1.0 - d.x[i] / length);
    EXPECT_DOUBLE_EQ(d.vacuumLevel[i], ref[i] - shift);
    EXPECT_DOUBLE_EQ(r->efn[i], -shift);
    EXPECT_DOUBLE_EQ(r->efp[i], -shift);
  }
}

// What a failed point must leave: nothing returned, the reference solution untouched, and the
// failure text only where the iteration ran out (a failed Poisson step is silent).
struct FailureCase {
  const char* name;
  void (*spoil)(Device&);
  bool printsFailure;
};

const FailureCase kFailureCases[] = {
    // The Poisson step cannot reach the new contact value in its allowed iterations.
    {"PoissonStepLimit", [](Device& d) { d.limits.stepLimit = 1e-4; }, false},
    // A non-finite generation makes the state non-finite: never a converged point.
    {"NonFiniteState",
     [](Device& d) { d.generation[d.nodeCount / 2] = std::numeric_limits<double>::quiet_NaN(); },
     true},
};

class QuasiFermiFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(QuasiFermiFailure, ReturnsNothingAndKeepsTheReference) {
  const std::vector<Layer> layers = windowOnSilicon(3.8);
  Device d = splitEquilibrium(layers, 1e-6);
  GetParam().spoil(d);
  const std::vector<double> refE0 = d.refVacuumLevel, refEfn = d.refEfn, refEfp = d.refEfp;
  ::testing::internal::CaptureStdout();
  const std::optional<Profile> r = solvePoint(d, 0.0, -0.45);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(d.refVacuumLevel, refE0);
  EXPECT_EQ(d.refEfn, refEfn);
  EXPECT_EQ(d.refEfp, refEfp);
  const std::string failure = std::string(kQuasiFermiFailureText) + "-0.45\n";
  if (GetParam().printsFailure) {
    EXPECT_NE(out.find(failure), std::string::npos) << out;
  } else {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(QuasiFermi, QuasiFermiFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The electron step alone: past its iteration limit it says so and reports it.
TEST(ElectronQuasiFermiStep, ReportsItsIterationLimit) {
  const std::vector<Layer> layers = windowOnSilicon(3.8);
  Device d = splitEquilibrium(layers, 1e-6);
  d.limits.maxIterations = 1;
  for (int i = 0; i < d.nodeCount; ++i) d.generation[i] = 1e21;
  DecoupledWork work(d.nodeCount);
  ::testing::internal::CaptureStdout();
  const ElectronStepOutcome outcome = solveElectronQuasiFermi(
      d, d.vacuumLevel, work, d.nodeCount, kSn, kSn, StepStop::kChangeWithinTolerance, console);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome, ElectronStepOutcome::kIterationLimit);
  EXPECT_EQ(out, std::string(kElectronStepLimitText) + "\n");
}

}  // namespace
}  // namespace pvstack

namespace pvstack {
namespace {

// ---------------------------------------------------------------------------------------------
// Thermionic emission over a conduction-band spike, and tunnelling through it.

struct CellFigures {
  double jsc = 0, voc = 0, fillFactor = 0, pMax = 0;  // A/cm^2, V, fraction, W/cm^2
};

// An illuminated sweep of the split device from 0 V in steps of 0.02 V until the current changes
// sign: Jsc, Voc (linear interpolation at the crossing) and the fill factor. The front contact is
// n-type, so forward bias lowers the vacuum level at x = 0.
CellFigures illuminatedSweep(Device& d, bool tunnelling) {
  constexpr double kStepV = 0.02;
  CellFigures f;
  double vPrevious = 0.0, jPrevious = 0.0;
  for (int k = 0; k < 60; ++k) {
    const double v = kStepV * k;
    const std::optional<Profile> r = solvePoint(d, -vPrevious, -v, tunnelling);
    EXPECT_TRUE(r.has_value()) << "at " << v << " V";
    if (!r) return f;
    vPrevious = v;
    // Photogenerated electrons leave through the n-type front, holes through the back: the
    // current flows along +x.
    const double j = terminalCurrent(d.nodeCount, d.jp, d.jn);
    if (k == 0) f.jsc = j;
    if (j <= 0.0) {
      f.voc = v - kStepV * j / (j - jPrevious);
      break;
    }
    f.pMax = std::max(f.pMax, v * j);
    jPrevious = j;
  }
  f.fillFactor = f.pMax / (f.jsc * f.voc);
  return f;
}

// A window whose conduction band stands 0.1, 0.3 or 0.5 eV above the absorber's. Photogenerated
// electrons must cross the spike to reach the front contact. A low spike is crossed by thermionic
// emission at no cost; a high one throttles the current, and the curve loses its fill factor and
// its short-circuit current. Tunnelling through the thin, depleted top of the spike (the window
// is n-type and bends up towards the interface) lets part of the throttled current through.
TEST(SpikeHeterojunction, FillFactorFallsAsTheSpikeRisesAndTunnellingRecoversPartOfIt) {
  struct Row {
    double spike;
    CellFigures withTunnelling, thermionicOnly;
  };
  std::vector<Row> rows;
  for (double spike : {0.1, 0.3, 0.5}) {
    Row row{spike, {}, {}};
    for (bool tunnelling : {true, false}) {
      const std::vector<Layer> layers = windowOnSilicon(4.05 - spike);
      Device d = splitEquilibrium(layers, 1e-7);
      std::fill(d.generation.begin(), d.generation.end(), 1e21);
      (tunnelling ? row.withTunnelling : row.thermionicOnly) = illuminatedSweep(d, tunnelling);
    }
    rows.push_back(row);
  }
  const CellFigures& low = rows[0].withTunnelling;
  // Low spike: the generated current is collected (q G L = 24.8 mA/cm^2 less recombination) with
  // an ordinary diode curve, and tunnelling does not matter.
  EXPECT_GT(low.jsc, 0.6 * kElementaryChargeC * 1e21 * 1.55e-4);
  EXPECT_GT(low.fillFactor, 0.7);
  EXPECT_NEAR(rows[0].thermionicOnly.pMax, low.pMax, 1e-3 * low.pMax);
  // The fill factor falls as the spike rises, with and without tunnelling.
  for (auto member : {&Row::withTunnelling, &Row::thermionicOnly}) {
    EXPECT_LE((rows[1].*member).fillFactor, (rows[0].*member).fillFactor + 1e-3);
    EXPECT_LT((rows[2].*member).fillFactor, (rows[1].*member).fillFactor - 0.1);
  }
  // High spike: tunnelling recovers current and power that pure thermionic emission loses.
  const Row& high = rows[2];
  EXPECT_GT(high.withTunnelling.jsc, 1.5 * high.thermionicOnly.jsc);
  EXPECT_GT(high.withTunnelling.pMax, 1.5 * high.thermionicOnly.pMax);
  EXPECT_LT(high.withTunnelling.pMax, 0.8 * low.pMax);
}

}  // namespace
}  // namespace pvstack
