// SPDX-License-Identifier: MIT
#include "solvers/coupled/coupled.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>
#include <vector>

#include "../../support/test_layers.h"
#include "device/mesh.h"
#include "device/terminal_current.h"
#include "io/console.h"
#include "numerics/physical_constants.h"
#include "solvers/coupled/assembly.h"
#include "solvers/coupled/block_solver.h"
#include "solvers/equilibrium/equilibrium.h"

namespace {
// The solvers' and readers' console texts go to standard output, as in a run.
pvstack::Console console(std::cout);
}  // namespace

namespace pvstack {
namespace {

using testing::addTailStates;
using testing::defect;
using testing::siliconLayer;

constexpr double kT300 = 300.0 * kBoltzmannEvPerK;
constexpr double kFastVelocity = 1e7;  // cm/s, ohmic-like contacts
constexpr ContactVelocities kFastContacts{kFastVelocity, kFastVelocity, kFastVelocity,
                                          kFastVelocity};

void solveEquilibriumFromMidgap(Device& d) {
  for (int i = 0; i < d.nodeCount; ++i) d.eqVacuumLevel[i] = d.affinity[i] + 0.5 * d.bandGap[i];
  ASSERT_TRUE(solveEquilibrium(d, Contacts{}, HalfBoxSampling::kCentre, console).has_value());
}

// The device's solution as a node-vector iterate.
std::vector<double> solutionIterate(const Device& d) {
  // Three unknowns per node, in the order the assembly indexes them: vacuum level, electron
  // quasi-Fermi level, hole quasi-Fermi level.
  std::vector<double> x(3 * d.nodeCount);
  for (int i = 0; i < d.nodeCount; ++i) {
    x[3 * i] = d.vacuumLevel[i];
    x[3 * i + 1] = d.efn[i];
    x[3 * i + 2] = d.efp[i];
  }
  return x;
}

// Forward-biased-like iterate: quasi-Fermi levels split by up to 0.3 eV, smoothly across the
// device, and a small bump on the vacuum level.
std::vector<double> biasedIterate(const Device& d) {
  std::vector<double> x = solutionIterate(d);
  const double length = d.x[d.nodeCount - 1];
  for (int i = 0; i < d.nodeCount; ++i) {
    // s runs from 0 at the first node to 1 at the last. At s = 0 the electron level moves by -0.3
    // eV and the hole level by -0.02 eV, which parts them by 0.28 eV; at s = 1 they move by +0.05
    // eV and 0.
    const double s = d.x[i] / length;
    x[3 * i] += 0.02 * std::sin(3.0 * s);
    x[3 * i + 1] += -0.3 * (1 - s) + 0.05 * s * s;
    x[3 * i + 2] += -0.02 * (1 - s);
  }
  return x;
}

// Compares every Jacobian entry with a central finite difference of the residual.
void expectJacobianMatchesFiniteDifferences(Device& d, bool fieldTermsOff, int columnStride) {
  const int count = d.nodeCount;
  const ContactVelocities s{1e5, 2e4, 3e4, 1e6};
  const double deltaV = 0.1;
  std::vector<double> x = biasedIterate(d);
  std::vector<double> cn(count), cp(count), residual(3 * count), plus(3 * count), minus(3 * count);
  std::vector<double> lower(9 * count), diagonal(9 * count), upper(9 * count);
  assembleSystem<3>(d, x, count, cn, cp, fieldTermsOff, residual, lower, diagonal, upper, deltaV,
                    s);
  const double h = 1e-7;  // eV
  int checked = 0;
  // Every column near the contacts and the layer boundaries, every columnStride-th elsewhere.
  const auto nearEdge = [&](int j) {
    if (j < 3 || j > count - 4) return true;
    for (int e : d.layerEnd) {
      if (std::abs(j - (e + 1)) <= 2) return true;
    }
    return false;
  };
  for (int j = 0; j < count; j += nearEdge(j) || nearEdge(j + 1) ? 1 : columnStride) {
    for (int u = 0; u < 3; ++u) {
      std::vector<double> shifted = x;
      shifted[3 * j + u] = x[3 * j + u] + h;
      assembleResidual<3>(d, shifted, count, cn, cp, fieldTermsOff, plus, deltaV, s);
      shifted[3 * j + u] = x[3 * j + u] - h;
      assembleResidual<3>(d, shifted, count, cn, cp, fieldTermsOff, minus, deltaV, s);
      for (int i = std::max(0, j - 1); i <= std::min(count - 1, j + 1); ++i) {
        const std::vector<double>& block = i == j ? diagonal : (i < j ? upper : lower);
        for (int row = 0; row < 3; ++row) {
          double rowScale = 0.0;
          for (int k = 0; k < 3; ++k) {
            rowScale = std::max({rowScale, std::fabs(diagonal[9 * i + 3 * row + k]),
                                 std::fabs(lower[9 * i + 3 * row + k]),
                                 std::fabs(upper[9 * i + 3 * row + k])});
          }
          const double numeric = (plus[3 * i + row] - minus[3 * i + row]) / (2 * h);
          const double analytic = block[9 * i + 3 * row + u];
          EXPECT_NEAR(analytic, numeric, 1e-5 * std::fabs(numeric) + 1e-7 * rowScale)
              << "node " << i << " row " << row << " column node " << j << " unknown " << u;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 100);
}

// The Newton step as the solver takes it, each block row eliminated as soon as it is assembled,
// against the stored system solved afterwards: the same update bit for bit, and the same device
// state. A non-finite residual entry is reported.
void expectEliminatedStepEqualsStoredSystem(Device& d, bool fieldTermsOff) {
  const int count = d.nodeCount;
  const ContactVelocities s{1e5, 2e4, 3e4, 1e6};
  const double deltaV = 0.1;
  const std::vector<double> x = biasedIterate(d);
  std::vector<double> cn(count), cp(count), residual(3 * count), update(3 * count);
  std::vector<double> lower(9 * count), diagonal(9 * count), upper(9 * count);
  assembleSystem<3>(d, x, count, cn, cp, fieldTermsOff, residual, lower, diagonal, upper, deltaV,
                    s);
  BlockWork<3> work(count);
  // A layer boundary node's rows couple to every unknown of its neighbours: the stored system is
  // solved in general, the row-by-row elimination on the transport pattern with those rows full.
  solveBlockTridiagonal<3>(lower, diagonal, upper, residual, count, work, update,
                           BlockCoupling::kGeneral);
  const std::vector<double> storedJn = d.jn, storedRecombination = d.recombination;

  DefectStateTable defects;
  AssemblyWork w(count);
  formMeshFactors(d, count, w);
  std::vector<double> pivots(9 * count), rhs(3 * count);
  std::vector<double> kept(BlockElimination<3>::upperStorage(count, BlockCoupling::kTransport));
  BlockElimination<3> elimination(pivots, kept, rhs, count, BlockCoupling::kTransport,
                                  w.opensLayer);
  ASSERT_TRUE(assembleNewtonStep(d, x, count, cn, cp, fieldTermsOff, rhs, deltaV, s, defects, w,
                                 elimination));
  elimination.solve(rhs);
  for (int k = 0; k < 3 * count; ++k) ASSERT_EQ(rhs[k], update[k]) << "component " << k;
  EXPECT_EQ(d.jn, storedJn);
  EXPECT_EQ(d.recombination, storedRecombination);

  d.generation[count / 2] = std::numeric_limits<double>::quiet_NaN();
  BlockElimination<3> again(pivots, kept, rhs, count, BlockCoupling::kTransport, w.opensLayer);
  EXPECT_FALSE(
      assembleNewtonStep(d, x, count, cn, cp, fieldTermsOff, rhs, deltaV, s, defects, w, again));
  d.generation[count / 2] = 0.0;
}

TEST(CoupledAssembly, JacobianMatchesFiniteDifferencesWithFieldEnhancedSingleLevels) {
  // A heavily doped abrupt junction: fields of 5e5 to 5e6 V/cm around the junction.
  std::vector<Layer> layers{siliconLayer(0.08, 5e18, 0, 0.5, 4),
                            siliconLayer(0.12, 0, 2e18, 0.5, 4)};
  layers[0].defects = {defect(0, 0, "1e17", 0.5, 0, "1e-15", "1e-14")};
  layers[1].defects = {defect(1, 0, "1e17", 0.7, 0, "1e-14", "1e-15"),
                       defect(2, 0, "1e16", 0.4, 0, "1e-15", "1e-15")};
  layers[1].radiativeCoefficient = testing::tv("1e-14");
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  const double peakField =
      *std::max_element(d.field.begin(), d.field.end(),
                        [](double a, double b) { return std::fabs(a) < std::fabs(b); });
  ASSERT_GT(std::fabs(peakField), 5e5);
  ASSERT_LT(std::fabs(peakField), 5e6);
  expectJacobianMatchesFiniteDifferences(d, false, 3);
  expectEliminatedStepEqualsStoredSystem(d, false);
}

// The capture switch on a junction whose field reaches 5e5 to 5e6 V/cm: with the threshold
// above every field the switched-on capture is the zero-field one, and with a threshold of 0
// the raised capture shows in the current under reverse bias.
TEST(CoupledSolver, FieldEnhancedCaptureActsOnlyAboveTheThresholdField) {
  std::vector<Layer> layers{siliconLayer(0.08, 5e18, 0, 0.5, 4),
                            siliconLayer(0.12, 0, 2e18, 0.5, 4)};
  layers[0].defects = {defect(0, 0, "1e17", 0.5, 0, "1e-15", "1e-14")};
  layers[1].defects = {defect(1, 0, "1e17", 0.7, 0, "1e-14", "1e-15")};
  const auto reverseCurrent = [&](FieldEnhancedCapture capture, double threshold) {
    Device d = buildDevice(layers, kT300);
    d.fieldEnhancementThreshold = threshold;
    solveEquilibriumFromMidgap(d);
    EXPECT_TRUE(solveCoupled(d, capture, 0, 0.3, kFastContacts, console).has_value());
    return terminalCurrent(d);
  };
  constexpr double kAboveEveryFieldVPerCm = 1e9;
  const double off = reverseCurrent(FieldEnhancedCapture::kOff, 0.0);
  EXPECT_NEAR(reverseCurrent(FieldEnhancedCapture::kOn, kAboveEveryFieldVPerCm), off,
              1e-9 * std::fabs(off));
  EXPECT_GT(std::fabs(reverseCurrent(FieldEnhancedCapture::kOn, 0.0)), 1.1 * std::fabs(off));
}

TEST(CoupledAssembly, JacobianMatchesFiniteDifferencesWithBandsAndTails) {
  std::vector<Layer> layers{siliconLayer(0.2, 1e18, 0, 2, 10), siliconLayer(0.6, 0, 1e16, 2, 30)};
  // The second argument of defect selects the energy distribution: 0 a single level, 1 a uniform
  // band, 2 a Gaussian. This test covers the last two and the tails, with the field terms switched
  // off.
  layers[0].defects = {defect(1, 1, "1e16", 0.4, 0.2, "1e-14", "1e-16")};
  layers[1].defects = {defect(1, 2, "1e15", 0.7, 0.1, "1e-12", "1e-15"),
                       defect(0, 2, "5e14", 0.5, 0.08, "1e-15", "1e-13")};
  addTailStates(layers[1], true);
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  expectJacobianMatchesFiniteDifferences(d, true, 5);
  expectEliminatedStepEqualsStoredSystem(d, true);
}

// A heterojunction whose boundary node's two half boxes differ in every material value: gap,
// affinity, densities of states, doping, defects (single levels in front, a Gaussian band and
// tails behind) and radiative recombination.
TEST(CoupledAssembly, JacobianMatchesFiniteDifferencesAcrossAHeterojunctionBoundary) {
  std::vector<Layer> layers{siliconLayer(0.15, 3e17, 0, 1, 8), siliconLayer(0.5, 0, 2e16, 1, 25)};
  layers[0].bandGap = testing::tv("1.6");
  layers[0].affinity = testing::tv("3.9");
  layers[0].nc = testing::tv("2e18");
  layers[0].nv = testing::tv("1.8e19");
  layers[0].defects = {defect(0, 0, "1e16", 0.6, 0, "1e-14", "1e-15")};
  layers[0].radiativeCoefficient = testing::tv("1e-11");
  layers[1].defects = {defect(1, 2, "3e15", 0.5, 0.1, "1e-13", "1e-14")};
  addTailStates(layers[1], true);
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  expectJacobianMatchesFiniteDifferences(d, true, 7);
  expectEliminatedStepEqualsStoredSystem(d, true);
}

// A ZnO-like front layer, a thin n-type window (CdS-like: gap 2.4 eV, affinity 4.2 eV) and a
// p-type absorber (1.15 eV, 4.5 eV): a 0.95 eV valence-band cliff between window and absorber,
// and acceptor-like states in the window that capture holes 1e5 times faster than electrons.
// Under uniform generation the window's holes drain down the cliff: their density rises linearly
// from the interface, and the states' occupancy deviates from its interface value like
// delta/(delta + x) over a layer far thinner than the boundary node's half box. The current at
// 0.4 V forward on the mesh refined by 2, 4, 8 converges at second order (2.7) only if the half
// box integrates its trap terms through that layer (taken at the half box's centre alone, the
// observed order is 0.1).
TEST(CoupledSolver, CliffHeterojunctionCurrentConvergesAtSecondOrder) {
  constexpr double generation = 1e21;  // cm^-3 s^-1, uniform
  std::vector<double> current;
  for (double refinement : {2.0, 4.0, 8.0}) {
    std::vector<Layer> layers{siliconLayer(0.2, 1e18, 0, 1 / refinement, 10 / refinement),
                              siliconLayer(0.05, 1e17, 0, 0.5 / refinement, 2 / refinement),
                              siliconLayer(1.0, 0, 2e16, 1 / refinement, 25 / refinement)};
    layers[0].bandGap = testing::tv("3.3");
    layers[0].affinity = testing::tv("4.45");
    layers[1].bandGap = testing::tv("2.4");
    layers[1].affinity = testing::tv("4.2");
    layers[1].defects = {defect(0, 0, "1e18", 1.2, 0, "1e-17", "1e-12")};
    layers[2].bandGap = testing::tv("1.15");
    layers[2].affinity = testing::tv("4.5");
    for (Layer& l : layers) {
      l.nc = testing::tv("2.2e18");
      l.nv = testing::tv("1.8e19");
    }
    Device d = buildDevice(layers, kT300);
    solveEquilibriumFromMidgap(d);
    // The light is turned up by decades from the dark equilibrium.
    for (double g = generation * 1e-6; g <= generation * 1.001; g *= 10.0) {
      std::fill(d.generation.begin(), d.generation.end(), g);
      std::fill(d.generationBefore.begin(), d.generationBefore.end(), g);
      std::fill(d.generationAfter.begin(), d.generationAfter.end(), g);
      ASSERT_TRUE(
          solveCoupled(d, FieldEnhancedCapture::kOn, 0.0, 0.0, kFastContacts, console).has_value())
          << refinement << " " << g;
    }
    // Then to 0.4 V forward (a negative voltage at the n-type front) in steps of 0.1 V.
    for (int step = 0; step < 4; ++step) {
      ASSERT_TRUE(solveCoupled(d, FieldEnhancedCapture::kOn, -0.1 * step, -0.1 * (step + 1),
                               kFastContacts, console)
                      .has_value())
          << refinement << " " << step;
    }
    current.push_back(terminalCurrent(d.nodeCount, d.jp, d.jn));
  }
  const double order = std::log2((current[0] - current[1]) / (current[1] - current[2]));
  EXPECT_GT(order, 1.8);
}

TEST(CoupledAssembly, EquilibriumIsAZeroResidual) {
  const std::vector<Layer> layers{siliconLayer(0.2, 1e18, 0, 2, 10),
                                  siliconLayer(1.0, 0, 1e16, 2, 30)};
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  const int count = d.nodeCount;
  std::vector<double> x = solutionIterate(d), cn(count), cp(count), residual(3 * count);
  assembleResidual<3>(d, x, count, cn, cp, false, residual, 0.0,
                      ContactVelocities{1e7, 1e7, 1e7, 1e7});
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(d.jn[i], 0.0);
    EXPECT_EQ(d.jp[i], 0.0);
    EXPECT_NEAR(residual[3 * i + 1], 0.0, 1e-12);
    EXPECT_NEAR(residual[3 * i + 2], 0.0, 1e-12);
  }
  EXPECT_EQ(residual[0], 0.0);
  EXPECT_EQ(residual[3 * (count - 1)], 0.0);
}

std::vector<Layer> diodeLayers() {
  // n+/p silicon diode, base lifetime about 1 µs through a midgap level.
  std::vector<Layer> layers{siliconLayer(0.2, 1e18, 0, 1, 10), siliconLayer(20.0, 0, 1e16, 1, 200)};
  // Lifetime = 1/(N sigma vth): 1e14 x 1e-15 x about 1e7 cm/s gives 1e6 per second, or 1 µs.
  for (Layer& l : layers) l.defects = {defect(0, 0, "1e14", 0.56, 0, "1e-15", "1e-15")};
  return layers;
}

TEST(CoupledSolver, DarkDiodeFollowsTheDiodeLawWithContinuousCurrent) {
  const std::vector<Layer> layers = diodeLayers();
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  // n on the front, p at the back: forward bias is a negative voltage at x = 0.
  std::vector<double> volts, currents;
  double previous = 0.0;
  for (double v = 0.0; v <= 0.601; v += 0.05) {
    const auto profile =
        solveCoupled(d, FieldEnhancedCapture::kOn, previous, -v, kFastContacts, console);
    ASSERT_TRUE(profile.has_value()) << v;
    EXPECT_EQ(profile->voltage, -v);
    previous = -v;
    volts.push_back(v);
    currents.push_back(terminalCurrent(d.nodeCount, d.jp, d.jn));
    if (std::fabs(v - 0.5) < 1e-9) {
      // Continuity: the total current is the same in every interval.
      const double total = d.jn[d.nodeCount / 2] + d.jp[d.nodeCount / 2];
      for (int i = 0; i < d.nodeCount - 1; ++i) {
        EXPECT_NEAR(d.jn[i] + d.jp[i], total, 1e-3 * std::fabs(total)) << "interval " << i;
      }
    }
  }
  EXPECT_LT(std::fabs(currents[0]), 1e-12);
  for (std::size_t k = 1; k < currents.size(); ++k) {
    EXPECT_LT(currents[k], currents[k - 1]) << "forward current grows (negative along +x)";
  }
  // Ideality factor from the slope between 0.4 and 0.55 V.
  const auto at = [&](double v) {
    return std::fabs(currents[static_cast<std::size_t>(std::lround(v / 0.05))]);
  };
  const double ideality = (0.15 / kT300) / std::log(at(0.55) / at(0.4));
  EXPECT_GT(ideality, 1.0);
  EXPECT_LT(ideality, 2.0);
}

TEST(CoupledSolver, NewtonConvergesQuadratically) {
  const std::vector<Layer> layers = diodeLayers();
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  ASSERT_TRUE(
      solveCoupled(d, FieldEnhancedCapture::kOn, 0, -0.4, kFastContacts, console).has_value());
  // Newton by hand from a small step away, recording the update norms.
  const int count = d.nodeCount;
  const ContactVelocities s{kFastVelocity, kFastVelocity, kFastVelocity, kFastVelocity};
  std::vector<double> x = solutionIterate(d), cn(count), cp(count), residual(3 * count);
  std::vector<double> lower(9 * count), diagonal(9 * count), upper(9 * count), update(3 * count);
  BlockWork<3> work(count);
  const double deltaV = -0.02;
  coupledInitialGuess(d, deltaV, x);
  std::vector<double> norms;
  for (int k = 0; k < 8; ++k) {
    assembleSystem<3>(d, x, count, cn, cp, false, residual, lower, diagonal, upper, deltaV, s);
    solveBlockTridiagonal<3>(lower, diagonal, upper, residual, count, work, update,
                             BlockCoupling::kGeneral);
    norms.push_back(rmsNodeVectors(update, count));
    for (int c = 0; c < 3 * count; ++c) x[c] -= update[c];
    if (norms.back() < 1e-13) break;
  }
  ASSERT_GE(norms.size(), 3u);
  // Somewhere the norm falls from above 1e-6 to its square (within a factor) or below.
  bool quadratic = false;
  for (std::size_t k = 1; k < norms.size(); ++k) {
    if (norms[k - 1] < 1e-3 && norms[k - 1] > 1e-9 &&
        norms[k] < 100 * norms[k - 1] * norms[k - 1]) {
      quadratic = true;
    }
  }
  EXPECT_TRUE(quadratic) << "update norms: " << ::testing::PrintToString(norms);
}

// The round-off floor of the residual: a state Newton has taken to double precision stands at
// it; the same state with a smooth error far below the update tolerance, as a slowly
// contracting iteration leaves it, stands orders of magnitude above. The bound is the one the
// stopping test accepts a stalled update with.
TEST(CoupledSolver, ResidualOverRoundOffSeparatesSolvedFromUnsolvedStates) {
  constexpr double kAcceptedRatio = 1e4;
  const std::vector<Layer> layers = diodeLayers();
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  ASSERT_TRUE(
      solveCoupled(d, FieldEnhancedCapture::kOn, 0, -0.4, kFastContacts, console).has_value());
  const int count = d.nodeCount;
  const ContactVelocities s{kFastVelocity, kFastVelocity, kFastVelocity, kFastVelocity};
  std::vector<double> x = solutionIterate(d), cn(count), cp(count), residual(3 * count);
  std::vector<double> lower(9 * count), diagonal(9 * count), upper(9 * count), update(3 * count);
  BlockWork<3> work(count);
  for (int k = 0; k < 4; ++k) {  // quadratic convergence: at the floor after a few steps
    assembleSystem<3>(d, x, count, cn, cp, false, residual, lower, diagonal, upper, 0.0, s);
    solveBlockTridiagonal<3>(lower, diagonal, upper, residual, count, work, update,
                             BlockCoupling::kGeneral);
    for (int c = 0; c < 3 * count; ++c) x[c] -= update[c];
  }
  DefectStateTable defects;
  AssemblyWork w(count);
  formMeshFactors(d, count, w);
  const auto ratioAt = [&](const std::vector<double>& state) {
    assembleResidual<3>(d, state, count, cn, cp, false, residual, 0.0, s, defects, w);
    return residualOverRoundOff(d, state, residual, cn, cp, w, 0.0, s);
  };
  EXPECT_LE(ratioAt(x), kAcceptedRatio);

  const double length = d.x[count - 1];
  for (const double error : {1e-7, 1e-9}) {  // eV, below the update tolerance of 1e-6
    std::vector<double> unsolved = x;
    for (int i = 1; i < count - 1; ++i) {
      const double bump = error * std::sin(std::numbers::pi * d.x[i] / length);
      unsolved[3 * i] += bump;
      unsolved[3 * i + 1] += bump;
      unsolved[3 * i + 2] -= bump;
    }
    EXPECT_GT(ratioAt(unsolved), 10 * kAcceptedRatio) << "error " << error << " eV";
  }
}

TEST(CoupledSolver, FailureLeavesTheSolutionUntouched) {
  const std::vector<Layer> layers = diodeLayers();
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  d.limits.maxIterations = 2;  // 0.5 V in steps limited to 0.1 eV cannot converge in 3 iterations
  const std::vector<double> reference = d.refVacuumLevel;
  const std::vector<double> solution = d.efn;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(
      solveCoupled(d, FieldEnhancedCapture::kOn, 0, -0.5, kFastContacts, console).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "too many iterations, failed in converging at -0.5 volt\n");
  EXPECT_EQ(d.refVacuumLevel, reference);
  EXPECT_EQ(d.efn, solution);
}

TEST(CoupledSolver, NonFiniteResidualIsAFailedPoint) {
  const std::vector<Layer> layers = diodeLayers();
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  d.epsR[d.nodeCount / 2] = std::nan("");
  const std::vector<double> reference = d.refEfn;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(
      solveCoupled(d, FieldEnhancedCapture::kOn, 0, -0.1, kFastContacts, console).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "too many iterations, failed in converging at -0.1 volt\n");
  EXPECT_EQ(d.refEfn, reference);
}

TEST(CoupledSolver, LargeToleranceAcceptsTheShiftedGuess) {
  const std::vector<Layer> layers = diodeLayers();
  Device d = buildDevice(layers, kT300);
  solveEquilibriumFromMidgap(d);
  d.limits.tolerance = 1.0;
  const std::vector<double> reference = d.refVacuumLevel;
  ASSERT_TRUE(
      solveCoupled(d, FieldEnhancedCapture::kOn, 0, 0.2, {1, 1, 1, 1}, console).has_value());
  EXPECT_DOUBLE_EQ(d.vacuumLevel[0], reference[0] - 0.2);
  EXPECT_DOUBLE_EQ(d.vacuumLevel.back(), reference.back());
  EXPECT_DOUBLE_EQ(d.refEfn[0], -0.2);
}

TEST(CoupledSolver, NodeVectorHelpers) {
  std::vector<double> v{3, -4, 0, 0.05, -0.2, 12};
  // The mean runs over all six components, not over the two nodes.
  EXPECT_DOUBLE_EQ(rmsNodeVectors(v, 2), std::sqrt((9 + 16 + 0.0025 + 0.04 + 144) / 6));
  // Each component is limited on its own, so the direction of a node vector may change: (0.05,
  // -0.2, 12) becomes (0.05, -0.1, 0.1).
  clampNodeVectors(0.1, v, 2);
  EXPECT_EQ(v, (std::vector<double>{0.1, -0.1, 0, 0.05, -0.1, 0.1}));
}

}  // namespace
}  // namespace pvstack
