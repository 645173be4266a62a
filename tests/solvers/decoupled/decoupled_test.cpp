// SPDX-License-Identifier: MIT
#include "solvers/decoupled/decoupled.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <tuple>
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

using testing::addTailStates;
using testing::defect;
using testing::siliconLayer;
using testing::tv;

constexpr double kT300 = 300.0 * kBoltzmannEvPerK;
constexpr double q = kElementaryChargeC;

// Surface recombination velocities (cm/s) of the Jacobian checks: all non-zero, so that the
// contact rows carry their surface terms.
constexpr double kSnLeft = 1e7;
constexpr double kSnRight = 3e3;
constexpr double kSpLeft = 2e3;
constexpr double kSpRight = 1e6;

// Central-difference step (eV) and the agreement asked of an analytic Jacobian entry,
// relative to the largest entry of its row (the difference error is about (h/kT)^2 ~ 1e-9).
constexpr double kFiniteDifferenceStepEv = 1e-6;
constexpr double kJacobianRel = 1e-6;
// A state is a fixed point when its residual, expressed as a potential (F_i / M_ii), and the
// first Newton update stay below this (eV); the equilibrium solve converges far below it.
constexpr double kFixedPointEv = 1e-9;

// A wide-gap n-type window on a p-type silicon absorber: the window differs from silicon in
// affinity, gap, Nc, Nv and permittivity, so every interface term is exercised. Holes see a
// valence-band step of 0.43 eV at the interface, electrons a cliff of 0.15 eV. Both effective
// densities of states exceed silicon's, so that the electron emission (Nc of the node before
// the interface) and the hole emission (the smaller Nv) take their prefactors from different
// sides.
Layer windowLayer() {
  Layer l = siliconLayer(0.1, 1e18, 0, 2, 20);
  l.affinity = tv(4.2);
  l.bandGap = tv(1.4);
  l.epsR = tv(10.0);
  l.nc = tv("5e19");
  l.nv = tv("1.8e19");
  return l;
}

std::vector<Layer> heterojunctionLayers() {
  std::vector<Layer> layers{windowLayer(), siliconLayer(0.6, 0, 1e16, 2, 40)};
  layers[0].defects = {defect(0, 0, "1e16", 0.7, 0, "1e-15", "1e-14")};
  // The absorber's midgap centre holds no charge but limits the electron diffusion length to
  // about 0.5 µm, so recombination takes a visible share of the generation.
  layers[1].defects = {defect(1, 2, "2e14", 0.6, 0.08, "1e-14", "1e-15"),
                       defect(0, 1, "1e14", 0.5, 0.1, "1e-15", "1e-14"),
                       defect(2, 0, "1e16", 0.56, 0, "1e-13", "1e-13")};
  return layers;
}

// The same heterojunction with band tails and midgap states in the absorber.
std::vector<Layer> tailedHeterojunctionLayers() {
  std::vector<Layer> layers = heterojunctionLayers();
  addTailStates(layers[1], true);
  return layers;
}

// The opposite alignment: a conduction-band spike of 0.15 eV that electrons from the absorber
// must climb, and a valence-band step of only 0.03 eV, so that the emission terms of both
// interface nodes weigh in the hole rows as well.
std::vector<Layer> spikeHeterojunctionLayers() {
  std::vector<Layer> layers = tailedHeterojunctionLayers();
  layers[0].affinity = tv(3.9);
  layers[0].bandGap = tv(1.3);
  return layers;
}

// First node of the split mesh whose dx is 0 before the last node: the end of layer 0.
int firstLayerEnd(const Device& d) {
  for (int i = 0; i + 1 < d.nodeCount; ++i) {
    if (d.dx[i] == 0.0) return i;
  }
  return -1;
}

// Thermal equilibrium from the shared-node solver, started midway in the gap, its boundary half
// boxes sampled at the node as the split-interface device's layer end nodes sample them, carried
// onto a split-interface device built from the same layers (which must outlive it).
Device splitEquilibrium(const std::vector<Layer>& layers, bool barriers, double barrierLeft,
                        double barrierRight) {
  Device shared = buildDevice(layers, kT300);
  for (int i = 0; i < shared.nodeCount; ++i) {
    shared.eqVacuumLevel[i] = shared.affinity[i] + 0.5 * shared.bandGap[i];
  }
  const Contacts contacts{
      .hasBarriers = barriers, .barrierLeft = barrierLeft, .barrierRight = barrierRight};
  EXPECT_TRUE(solveEquilibrium(shared, contacts, HalfBoxSampling::kNode, console).has_value());
  Device split = buildSplitDevice(layers, kT300);
  copySharedToSplit(shared, split);
  return split;
}

// An off-equilibrium state: bent bands with a small vacuum-level step at the interface (so that
// each interface node's own E0 matters), split and curved quasi-Fermi levels, and
// tunnelling-enhanced hole emission. No generation: it is a constant of the residual, and where
// a carrier is scarce it would dwarf the changes that the difference quotients resolve.
std::vector<double> offEquilibriumState(Device& d) {
  const int count = d.nodeCount;
  const double thickness = d.x[count - 1];
  const int end = firstLayerEnd(d);
  std::vector<double> e0(count);
  for (int i = 0; i < count; ++i) {
    const double s = d.x[i] / thickness;
    e0[i] = 4.4 + 0.6 * s * s + (i > end ? 0.02 : 0.0);
    d.efn[i] = 0.15 - 0.1 * s + 0.03 * std::sin(7.0 * s);
    d.efp[i] = -0.2 + 0.12 * s + 0.02 * std::cos(5.0 * s);
  }
  d.vacuumLevel = e0;
  d.nLeft = 1e17;
  d.pLeft = 1e3;
  d.nRight = 1e4;
  d.pRight = 1e16;
  d.tunnelFactorP[end] = 0.5;
  return e0;
}

// ---------------------------------------------------------------------------------------------
// Jacobians against central differences of their residuals, on the whole heterojunction
// (contact rows, regular rows, both interface rows, and the zeros outside the band).

struct StepEquations {
  const char* name;
  // The unknown of the step: efn, efp, or the vacuum level itself.
  std::vector<double>& (*unknown)(Device&, std::vector<double>& e0);
  void (*residual)(Device&, std::span<const double> e0, DecoupledWork&);
  void (*jacobian)(Device&, std::span<const double> e0, DecoupledWork&);
};

const StepEquations kStepEquations[] = {
    {"Electron", [](Device& d, std::vector<double>&) -> std::vector<double>& { return d.efn; },
     [](Device& d, std::span<const double> e0, DecoupledWork& w) {
       prepareElectronStep(d, e0, w, d.nodeCount);
       electronResidual(d, e0, w, d.nodeCount, kSnLeft, kSnRight);
     },
     [](Device& d, std::span<const double> e0, DecoupledWork& w) {
       electronJacobian(d, e0, w, d.nodeCount, kSnLeft, kSnRight);
     }},
    {"Hole", [](Device& d, std::vector<double>&) -> std::vector<double>& { return d.efp; },
     [](Device& d, std::span<const double> e0, DecoupledWork& w) {
       prepareHoleStep(d, e0, w, d.nodeCount);
       holeResidual(d, e0, w, d.nodeCount, kSpLeft, kSpRight);
     },
     [](Device& d, std::span<const double> e0, DecoupledWork& w) {
       holeJacobian(d, e0, w, d.nodeCount, kSpLeft, kSpRight);
     }},
    {"Poisson", [](Device&, std::vector<double>& e0) -> std::vector<double>& { return e0; },
     [](Device& d, std::span<const double> e0, DecoupledWork& w) {
       poissonResidual(d, e0, w, d.nodeCount);
     },
     [](Device& d, std::span<const double>, DecoupledWork& w) {
       poissonJacobian(d, w, d.nodeCount);
     }},
};

struct JacobianDevice {
  const char* name;
  std::vector<Layer> (*layers)();
};

const JacobianDevice kJacobianDevices[] = {{"Cliff", tailedHeterojunctionLayers},
                                           {"Spike", spikeHeterojunctionLayers}};

class StepJacobian : public ::testing::TestWithParam<std::tuple<StepEquations, JacobianDevice>> {};

TEST_P(StepJacobian, MatchesCentralDifferencesOfTheResidualAcrossAHeterojunction) {
  const StepEquations& step = std::get<0>(GetParam());
  const std::vector<Layer> layers = std::get<1>(GetParam()).layers();
  Device d = buildSplitDevice(layers, kT300);
  const int count = d.nodeCount;
  std::vector<double> e0 = offEquilibriumState(d);
  DecoupledWork work(count);

  step.residual(d, e0, work);
  step.jacobian(d, e0, work);
  const std::vector<double> band = work.band;
  std::vector<double> rowScale(count, 0.0);
  for (int i = 0; i < count; ++i) {
    for (int j = std::max(0, i - 2); j <= std::min(count - 1, i + 1); ++j) {
      rowScale[i] = std::max(rowScale[i], std::fabs(band[bandIndex(i, j)]));
    }
    ASSERT_GT(rowScale[i], 0.0) << "row " << i;
  }

  std::vector<double>& u = step.unknown(d, e0);
  for (int j = 0; j < count; ++j) {
    const double saved = u[j];
    u[j] = saved + kFiniteDifferenceStepEv;
    step.residual(d, e0, work);
    const std::vector<double> plus = work.residual;
    u[j] = saved - kFiniteDifferenceStepEv;
    step.residual(d, e0, work);
    const std::vector<double> minus = work.residual;
    u[j] = saved;
    for (int i = 0; i < count; ++i) {
      const double numeric = (plus[i] - minus[i]) / (2.0 * kFiniteDifferenceStepEv);
      const bool inBand = j - i >= -2 && j - i <= 1;
      const double analytic = inBand ? band[bandIndex(i, j)] : 0.0;
      EXPECT_NEAR(analytic, numeric, kJacobianRel * rowScale[i])
          << step.name << " row " << i << " column " << j << " (layer end at " << firstLayerEnd(d)
          << ", last node " << count - 1 << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Decoupled, StepJacobian,
                         ::testing::Combine(::testing::ValuesIn(kStepEquations),
                                            ::testing::ValuesIn(kJacobianDevices)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------------------------
// Thermal equilibrium is a fixed point of every step.

struct EquilibriumCase {
  const char* name;
  std::vector<Layer> (*layers)();
  bool barriers;
  double barrierLeft, barrierRight;  // Ec - EF at the contacts, eV
  // On a single layer the split mesh equals the shared-node mesh, so the shared-node
  // equilibrium also solves the split Poisson equation. Across an interface the split mesh
  // holds the charge of both interface nodes in one flux balance, a different discretisation,
  // and only the continuity steps see a fixed point.
  bool poissonFixedPoint;
};

// p-type silicon with every kind of localized state and Schottky-like contacts that bend the
// bands at both ends.
std::vector<Layer> barrierLayer() {
  std::vector<Layer> layers{siliconLayer(0.8, 0, 1e16, 2, 40)};
  layers[0].defects = {defect(0, 0, "1e15", 0.56, 0, "1e-15", "1e-15"),
                       defect(1, 2, "1e15", 0.7, 0.1, "1e-12", "1e-15")};
  addTailStates(layers[0], true);
  return layers;
}

const EquilibriumCase kEquilibriumCases[] = {
    {"SchottkyBarrierLayer", barrierLayer, true, 0.35, 0.95, true},
    {"Heterojunction", tailedHeterojunctionLayers, false, 0.0, 0.0, false},
};

class EquilibriumFixedPoint : public ::testing::TestWithParam<EquilibriumCase> {};

// Largest |F_i / M_ii| (eV): the residual as the potential change it asks for.
double residualAsPotential(const DecoupledWork& work, int count) {
  double largest = 0.0;
  for (int i = 0; i < count; ++i) {
    largest = std::max(largest, std::fabs(work.residual[i] / work.band[bandIndex(i, i)]));
  }
  return largest;
}

TEST_P(EquilibriumFixedPoint, ResidualsVanishAndTheStepsChangeNothing) {
  const EquilibriumCase& c = GetParam();
  const std::vector<Layer> layers = c.layers();
  Device d = splitEquilibrium(layers, c.barriers, c.barrierLeft, c.barrierRight);
  const int count = d.nodeCount;
  const std::vector<double> e0 = d.vacuumLevel;

  DecoupledWork work(count);
  prepareElectronStep(d, e0, work, count);
  electronResidual(d, e0, work, count, kSnLeft, kSnRight);
  electronJacobian(d, e0, work, count, kSnLeft, kSnRight);
  EXPECT_LT(residualAsPotential(work, count), kFixedPointEv);
  for (int i = 0; i + 1 < count; ++i) EXPECT_EQ(d.jn[i], 0.0) << "interval " << i;
  solveElectronContinuity(d, e0, work, count, kSnLeft, kSnRight);
  for (int i = 0; i < count; ++i) EXPECT_NEAR(d.efn[i], 0.0, kFixedPointEv) << "node " << i;

  DecoupledWork holeWork(count);
  prepareHoleStep(d, e0, holeWork, count);
  holeResidual(d, e0, holeWork, count, kSpLeft, kSpRight);
  holeJacobian(d, e0, holeWork, count, kSpLeft, kSpRight);
  EXPECT_LT(residualAsPotential(holeWork, count), kFixedPointEv);
  for (int i = 0; i + 1 < count; ++i) EXPECT_EQ(d.jp[i], 0.0) << "interval " << i;
  EXPECT_TRUE(solveHoleContinuity(d, e0, holeWork, count, kSpLeft, kSpRight));
  for (int i = 0; i < count; ++i) EXPECT_NEAR(d.efp[i], 0.0, kFixedPointEv) << "node " << i;

  if (!c.poissonFixedPoint) return;
  DecoupledWork poissonWork(count);
  poissonResidual(d, e0, poissonWork, count);
  poissonJacobian(d, poissonWork, count);
  EXPECT_LT(residualAsPotential(poissonWork, count), kFixedPointEv);
  std::vector<double> e = e0;
  EXPECT_TRUE(solvePoissonStep(d, e, poissonWork, count));
  for (int i = 0; i < count; ++i) EXPECT_NEAR(e[i], e0[i], kFixedPointEv) << "node " << i;

  // The whole loop: nothing moves, and the contacts keep their values exactly.
  const Profile profile = solveDecoupled(d, count, 0.0, {kSnLeft, kSpLeft, kSnRight, kSpRight});
  for (int i = 0; i < count; ++i) {
    EXPECT_NEAR(d.vacuumLevel[i], e0[i], kFixedPointEv) << "node " << i;
    EXPECT_NEAR(d.efn[i], 0.0, kFixedPointEv);
    EXPECT_NEAR(d.efp[i], 0.0, kFixedPointEv);
  }
  EXPECT_EQ(d.vacuumLevel[0], e0[0]);
  EXPECT_EQ(d.vacuumLevel[count - 1], e0[count - 1]);
  EXPECT_EQ(profile.ec.size(), static_cast<std::size_t>(count));
}

INSTANTIATE_TEST_SUITE_P(Decoupled, EquilibriumFixedPoint, ::testing::ValuesIn(kEquilibriumCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Poisson step

TEST(PoissonStep, HoldsTheContactsAndMovesThemByAtMostStepLimitPerIteration) {
  const std::vector<Layer> layers = barrierLayer();
  Device d = splitEquilibrium(layers, true, 0.35, 0.95);
  const int count = d.nodeCount;
  const int last = count - 1;
  const std::vector<double> start = d.vacuumLevel;
  d.vacuumLevel[last] += 0.5;
  DecoupledWork work(count);

  // Two iterations (limit maxIterations/2 = 1 exceeded): two steps of stepLimit at the contact.
  d.limits.maxIterations = 2;
  std::vector<double> e0 = start;
  EXPECT_FALSE(solvePoissonStep(d, e0, work, count));
  EXPECT_NEAR(e0[last] - start[last], 2.0 * d.limits.stepLimit, 1e-12);

  d.limits.maxIterations = 300;
  e0 = start;
  EXPECT_TRUE(solvePoissonStep(d, e0, work, count));
  EXPECT_NEAR(e0[last], d.vacuumLevel[last], 1e-12);
  EXPECT_EQ(e0[0], start[0]);
}

TEST(PoissonStep, MakesTheTwoNodesOfALayerBoundaryEqual) {
  const std::vector<Layer> layers = heterojunctionLayers();
  Device d = splitEquilibrium(layers, false, 0, 0);
  const int count = d.nodeCount;
  const int end = firstLayerEnd(d);
  std::vector<double> e0 = d.vacuumLevel;
  // Start with a step of the vacuum level at the interface, which the step must close.
  e0[end] -= 0.01;
  DecoupledWork work(count);
  EXPECT_TRUE(solvePoissonStep(d, e0, work, count));
  EXPECT_NEAR(e0[end], e0[end + 1], 1e-12);
  EXPECT_EQ(e0[0], d.vacuumLevel[0]);
  EXPECT_EQ(e0[count - 1], d.vacuumLevel[count - 1]);
}

// ---------------------------------------------------------------------------------------------
// Hole step

// Across the interface the carriers that cross are those above the barrier top: for electrons
// the higher conduction-band edge E0 - min(chi), for holes the lower valence-band edge
// E0 - max(chi + Eg), each taken with the vacuum level of its own node. The Richardson-like
// prefactor is 2q^2/h kT (N/2)^(2/3): the front node's Nc for electrons, the smaller Nv for
// holes, the latter enhanced by 1 + tunnelFactorP.
TEST(InterfaceCurrents, AreThermionicEmissionOverTheBandStep) {
  constexpr double kInterfaceCurrentRel = 1e-10;  // round-off of a difference of exponentials
  const std::vector<Layer> layers = heterojunctionLayers();
  Device d = buildSplitDevice(layers, kT300);
  const int count = d.nodeCount;
  const int end = firstLayerEnd(d);
  const int next = end + 1;
  const std::vector<double> e0 = offEquilibriumState(d);
  DecoupledWork work(count);
  prepareElectronStep(d, e0, work, count);
  electronResidual(d, e0, work, count, kSnLeft, kSnRight);
  prepareHoleStep(d, e0, work, count);
  holeResidual(d, e0, work, count, kSpLeft, kSpRight);

  const Layer& front = layers[0];
  const Layer& back = layers[1];
  const double chiMin = std::min(front.affinity.value, back.affinity.value);
  const double electronPrefactor =
      kTwoQSquaredOverHAPerV * kT300 * std::pow(front.nc.value / 2.0, 2.0 / 3.0);
  auto electronsOverTop = [&](int k) { return std::exp(-(e0[k] - chiMin - d.efn[k]) / kT300); };
  const double jn = electronPrefactor * (electronsOverTop(next) - electronsOverTop(end));
  EXPECT_NEAR(d.jn[end], jn, kInterfaceCurrentRel * std::fabs(jn));
  EXPECT_NE(jn, 0.0);

  const double valenceMax = std::max(front.affinity.value + front.bandGap.value,
                                     back.affinity.value + back.bandGap.value);
  const double nvMin = std::min(front.nv.value, back.nv.value);
  const double holePrefactor = (1.0 + d.tunnelFactorP[end]) * kTwoQSquaredOverHAPerV * kT300 *
                               std::pow(nvMin / 2.0, 2.0 / 3.0);
  auto holesOverTop = [&](int k) { return std::exp(-(d.efp[k] - (e0[k] - valenceMax)) / kT300); };
  const double jp = holePrefactor * (holesOverTop(end) - holesOverTop(next));
  EXPECT_NEAR(d.jp[end], jp, kInterfaceCurrentRel * std::fabs(jp));
  // The entry of the last node closes the interval arrays with the last interval's current.
  EXPECT_EQ(d.jn[count - 1], d.jn[count - 2]);
  EXPECT_EQ(d.jp[count - 1], d.jp[count - 2]);
  EXPECT_NE(jp, 0.0);
}

TEST(HoleStep, TunnelFactorOneDoublesTheInterfaceCurrentOnly) {
  const std::vector<Layer> layers = heterojunctionLayers();
  Device d = buildSplitDevice(layers, kT300);
  const int count = d.nodeCount;
  const int end = firstLayerEnd(d);
  const std::vector<double> e0 = offEquilibriumState(d);
  DecoupledWork work(count);

  d.tunnelFactorP[end] = 0.0;
  prepareHoleStep(d, e0, work, count);
  holeResidual(d, e0, work, count, kSpLeft, kSpRight);
  const std::vector<double> plain = d.jp;
  ASSERT_NE(plain[end], 0.0);

  d.tunnelFactorP[end] = 1.0;
  holeResidual(d, e0, work, count, kSpLeft, kSpRight);
  for (int i = 0; i < count - 1; ++i) {
    if (i == end) {
      EXPECT_DOUBLE_EQ(d.jp[i], 2.0 * plain[i]);
    } else {
      EXPECT_EQ(d.jp[i], plain[i]) << "interval " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Iteration limits and non-finite states of the continuity and Poisson steps

TEST(ContinuitySteps, StopAfterMoreThanHalfTheIterationLimitWithLimitedUpdates) {
  const std::vector<Layer> layers = heterojunctionLayers();
  Device d = splitEquilibrium(layers, false, 0, 0);
  const int count = d.nodeCount;
  const std::vector<double> e0 = d.vacuumLevel;
  DecoupledWork work(count);
  d.limits.maxIterations = 2;  // the steps stop once they have run more than one iteration
  // Carriers depleted by e^-20 against equilibrium: restoring them asks the linearised
  // exponentials for updates far larger than stepLimit.
  for (int i = 0; i < count; ++i) {
    d.efn[i] = -0.5;
    d.efp[i] = 0.5;
  }
  solveElectronContinuity(d, e0, work, count, kSnLeft, kSnRight);
  EXPECT_FALSE(solveHoleContinuity(d, e0, work, count, kSpLeft, kSpRight));
  double largestEfn = 0.0, largestEfp = 0.0;
  for (int i = 0; i < count; ++i) {
    largestEfn = std::max(largestEfn, std::fabs(d.efn[i] + 0.5));
    largestEfp = std::max(largestEfp, std::fabs(d.efp[i] - 0.5));
  }
  EXPECT_NEAR(largestEfn, 2.0 * d.limits.stepLimit, 1e-12);
  EXPECT_NEAR(largestEfp, 2.0 * d.limits.stepLimit, 1e-12);
}

TEST(Steps, NonFiniteStateEndsEachStepWithItsOwnVerdict) {
  const std::vector<Layer> layers = heterojunctionLayers();
  Device d = splitEquilibrium(layers, false, 0, 0);
  const int count = d.nodeCount;
  std::vector<double> e0 = d.vacuumLevel;
  DecoupledWork work(count);
  d.nc[count / 2] = std::nan("");
  d.nv[count / 2] = std::nan("");
  // The NaN spreads through the band solve to every node, so the change is NaN: the electron
  // step stops (leaving the NaN in efn), the hole step reports failure, and the Poisson step,
  // whose only test is "change > tolerance", reports success. The caller checks the state.
  solveElectronContinuity(d, e0, work, count, kSnLeft, kSnRight);
  EXPECT_TRUE(std::isnan(d.efn[0]));
  EXPECT_FALSE(solveHoleContinuity(d, e0, work, count, kSpLeft, kSpRight));
  EXPECT_TRUE(solvePoissonStep(d, e0, work, count));
  EXPECT_TRUE(std::isnan(e0[0]));
}

// ---------------------------------------------------------------------------------------------
// Gummel loop

// The heterojunction at short circuit under uniform generation, started from the dark
// equilibrium. The contacts collect majority carriers (electrons at the n-type front, holes at
// the p-type back) and block minority carriers, so every generated pair that does not
// recombine leaves through the contacts.
constexpr double kGenerationPerCm3S = 1e21;
constexpr double kMajorityVelocityCmPerS = 1e7;
constexpr double kMinorityVelocityCmPerS = 0.0;

Device illuminatedHeterojunction(const std::vector<Layer>& layers) {
  Device d = splitEquilibrium(layers, false, 0, 0);
  for (double& g : d.generation) g = kGenerationPerCm3S;
  return d;
}

Profile solveIlluminated(Device& d) {
  return solveDecoupled(d, d.nodeCount, 0.0,
                        {kMajorityVelocityCmPerS, kMinorityVelocityCmPerS, kMinorityVelocityCmPerS,
                         kMajorityVelocityCmPerS});
}

TEST(Gummel, IlluminatedStateConservesCurrentAndCollectsGenerationMinusRecombination) {
  const std::vector<Layer> layers = heterojunctionLayers();
  Device d = illuminatedHeterojunction(layers);
  d.limits.maxIterations = 5000;  // room for the loop to converge (up to 100 passes)
  const int count = d.nodeCount;
  const std::vector<double> start = d.vacuumLevel;
  const Profile profile = solveIlluminated(d);

  // Continuity: dJn/dx = q (R - G) = -dJp/dx, so Jn + Jp is the same on every interval.
  const double total = d.jn[0] + d.jp[0];
  ASSERT_GT(total, 0.0);  // electrons leave at the front: current along +x
  for (int i = 0; i + 1 < count; ++i) {
    EXPECT_NEAR(d.jn[i] + d.jp[i], total, 1e-3 * total) << "interval " << i;
  }

  // Integrated continuity with blocking minority contacts: J = q ∫ (G - R) dx, summed as the
  // equations hold it, over the box of every node, the contact nodes' half boxes included.
  double integral = 0.0;
  for (int i = 0; i < count; ++i) {
    const double box = ((i > 0 ? d.dx[i - 1] : 0.0) + (i < count - 1 ? d.dx[i] : 0.0)) / 2.0;
    integral += (d.generation[i] - d.recombination[i]) * box;
  }
  EXPECT_NEAR(total, q * integral, 1e-5 * total);
  // Recombination takes a visible share (about 5 %), so this is not just q G times the
  // thickness...
  EXPECT_LT(q * integral, 0.97 * q * kGenerationPerCm3S * d.x[count - 1]);
  // ...and the carriers separate: Efn rises above Efp in the absorber.
  EXPECT_GT(d.efn[count / 2 + count / 4] - d.efp[count / 2 + count / 4], 0.1);

  EXPECT_EQ(d.vacuumLevel[0], start[0]);
  EXPECT_EQ(d.vacuumLevel[count - 1], start[count - 1]);
  ASSERT_EQ(profile.x.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(profile.jn.size(), static_cast<std::size_t>(count));
  EXPECT_TRUE(profile.tunnelFactorP.empty());
  EXPECT_TRUE(profile.field.empty());
  EXPECT_NEAR(profile.x.back(), 0.7, 1e-12);  // µm
  for (int i = 0; i < count; ++i) EXPECT_NEAR(d.ec[i] - d.ev[i], d.bandGap[i], 1e-12);
}

TEST(Gummel, ToleranceOfOneRunsOnlyTheElectronStep) {
  const std::vector<Layer> layers = heterojunctionLayers();
  Device d = illuminatedHeterojunction(layers);
  d.limits.tolerance = 1.0;
  const int count = d.nodeCount;
  const std::vector<double> vacuum = d.vacuumLevel;
  const std::vector<double> efp = d.efp;

  DecoupledWork work(count);
  std::vector<double> e0 = vacuum;
  d.efp[count / 2] = 0.3;  // a state the hole step would change
  EXPECT_TRUE(solveHoleContinuity(d, e0, work, count, 0, 0));
  EXPECT_EQ(d.efp[count / 2], 0.3);
  EXPECT_TRUE(solvePoissonStep(d, e0, work, count));
  EXPECT_EQ(e0, vacuum);
  d.efp = efp;

  // The electron step converges to its fixed 1e-6 eV whatever the tolerance: the loop gives
  // the efn of an electron step run with the default tolerance.
  Device reference = d;
  reference.limits.tolerance = 1e-6;
  DecoupledWork referenceWork(count);
  solveElectronContinuity(reference, vacuum, referenceWork, count, kMajorityVelocityCmPerS,
                          kMinorityVelocityCmPerS);

  solveIlluminated(d);
  EXPECT_EQ(d.efp, efp);
  EXPECT_EQ(d.vacuumLevel, vacuum);
  EXPECT_EQ(d.efn, reference.efn);
  double largestEfn = 0.0;
  for (double v : d.efn) largestEfn = std::max(largestEfn, std::fabs(v));
  EXPECT_GT(largestEfn, 0.05);  // generation split the quasi-Fermi levels
}

// maxIterations allows passes while passes <= maxIterations/50: 49 -> 1, 50 -> 2, 99 -> 2.
// The loop's result must equal that many passes done by hand. (The heterojunction under ten
// times the usual generation, started from a vacuum level bent by up to 20 meV, still changes by
// more than 1e-6 eV in its second pass, so the limit is visible for up to two passes.)
struct PassLimitCase {
  double maxIterations;
  int passes;
};

class GummelPassLimit : public ::testing::TestWithParam<PassLimitCase> {};

TEST_P(GummelPassLimit, RunsExactlyTheAllowedNumberOfPasses) {
  const PassLimitCase c = GetParam();
  const std::vector<Layer> layers = heterojunctionLayers();
  Device byHand = illuminatedHeterojunction(layers);
  for (double& g : byHand.generation) g *= 10;
  for (int i = 0; i < byHand.nodeCount; ++i) {
    byHand.vacuumLevel[i] += 0.02 * std::sin(3.0 * byHand.x[i] / byHand.x[byHand.nodeCount - 1]);
  }
  byHand.limits.maxIterations = c.maxIterations;
  Device looped = byHand;
  const int count = byHand.nodeCount;

  DecoupledWork work(count);
  std::vector<double> e0 = byHand.vacuumLevel;
  for (int pass = 1; pass <= c.passes; ++pass) {
    const std::vector<double> before = e0;
    solveElectronContinuity(byHand, e0, work, count, kMajorityVelocityCmPerS,
                            kMinorityVelocityCmPerS);
    solveHoleContinuity(byHand, e0, work, count, kMinorityVelocityCmPerS, kMajorityVelocityCmPerS);
    solvePoissonStep(byHand, e0, work, count);
    double change = 0.0;
    for (int i = 0; i < count; ++i) change = std::max(change, std::fabs(e0[i] - before[i]));
    // Every pass still changes the state, so only the pass limit can end the loop.
    ASSERT_GT(change, 1e-6) << "pass " << pass;
  }

  solveIlluminated(looped);
  EXPECT_EQ(looped.vacuumLevel, e0);
  EXPECT_EQ(looped.efn, byHand.efn);
  EXPECT_EQ(looped.efp, byHand.efp);
}

INSTANTIATE_TEST_SUITE_P(Decoupled, GummelPassLimit,
                         ::testing::Values(PassLimitCase{49, 1}, PassLimitCase{50, 2},
                                           PassLimitCase{99, 2}),
                         [](const auto& info) {
                           return "MaxIterations" +
                                  std::to_string(static_cast<int>(info.param.maxIterations));
                         });

}  // namespace
}  // namespace pvstack
