// SPDX-License-Identifier: MIT
#include "solvers/equilibrium/equilibrium.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <vector>

#include "../../support/test_layers.h"
#include "device/mesh.h"
#include "io/console.h"
#include "numerics/band_solver.h"
#include "numerics/physical_constants.h"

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

// Start every node at the vacuum level of a flat Fermi level midway in the gap; the solver
// must find the band bending by itself.
void midgapStart(Device& d) {
  for (int i = 0; i < d.nodeCount; ++i) d.eqVacuumLevel[i] = d.affinity[i] + 0.5 * d.bandGap[i];
}

std::vector<Layer> junctionLayers() {
  return {siliconLayer(0.3, 1e18, 0, 1, 10), siliconLayer(2.0, 0, 1e16, 1, 40)};
}

// The same junction with every kind of localized state, for the Jacobian check, and a wider
// gap, another affinity and density of states in front: the boundary node's box holds both
// layers' charges.
std::vector<Layer> defectiveJunctionLayers() {
  std::vector<Layer> layers = junctionLayers();
  layers[0].bandGap = testing::tv("1.5");
  layers[0].affinity = testing::tv("3.9");
  layers[0].nc = testing::tv("3e18");
  layers[0].defects = {defect(0, 0, "1e16", 0.56, 0, "1e-15", "1e-15"),
                       defect(1, 1, "1e16", 0.4, 0.2, "1e-14", "1e-16")};
  layers[1].defects = {defect(1, 2, "1e15", 0.7, 0.1, "1e-12", "1e-15"),
                       defect(0, 2, "5e14", 0.5, 0.08, "1e-15", "1e-13")};
  addTailStates(layers[1], true);
  return layers;
}

TEST(Equilibrium, JacobianMatchesFiniteDifferencesOfTheResidual) {
  for (bool barriers : {false, true}) {
    const std::vector<Layer> layers = defectiveJunctionLayers();
    Device d = buildDevice(layers, kT300);
    const int count = d.nodeCount;
    std::vector<double> e0(count), residual(count), plus(count), minus(count);
    std::vector<double> band(kBandSlots * count, 0.0);
    const Contacts contacts{.hasBarriers = barriers, .barrierLeft = 0.1, .barrierRight = 1.0};
    // A bent profile: 0.8 eV of bending across the junction region.
    for (int i = 0; i < count; ++i) {
      e0[i] = 4.05 + 0.1 + 0.8 / (1.0 + std::exp(-(d.x[i] - 0.3e-4) / 0.05e-4));
    }
    equilibriumResidual(d, e0, contacts, residual);
    equilibriumJacobian(d, e0, contacts, band);
    const double h = 1e-6;
    const int boundary = d.layerEnd[0] + 1;
    for (int j = 0; j < count; j += std::abs(j - boundary) <= 3 ? 1 : 7) {
      std::vector<double> shifted = e0;
      shifted[j] = e0[j] + h;
      equilibriumResidual(d, shifted, contacts, plus);
      shifted[j] = e0[j] - h;
      equilibriumResidual(d, shifted, contacts, minus);
      for (int i = std::max(0, j - 1); i <= std::min(count - 1, j + 1); ++i) {
        if ((i == 0 || i == count - 1) && i != j) continue;  // contact rows are local
        const double numeric = (plus[i] - minus[i]) / (2 * h);
        const double analytic = band[bandIndex(i, j)];
        EXPECT_NEAR(analytic, numeric, 1e-5 * std::fabs(analytic) + 1e-12)
            << "row " << i << " column " << j << " barriers " << barriers;
      }
    }
  }
}

TEST(Equilibrium, UniformLayerIsFlatAndNeutral) {
  const std::vector<Layer> layers{siliconLayer(1.0, 1e16, 0, 5, 20)};
  Device d = buildDevice(layers, kT300);
  midgapStart(d);
  const auto profile = solveEquilibrium(d, Contacts{}, HalfBoxSampling::kCentre, console);
  ASSERT_TRUE(profile.has_value());
  // Ec - EF = kT ln(Nc/Nd) in a neutral n-type layer.
  const double expected = kT300 * std::log(2.8e19 / 1e16);
  for (int i = 0; i < d.nodeCount; ++i) {
    EXPECT_NEAR(d.vacuumLevel[i] - d.affinity[i], expected, 1e-6);
    EXPECT_NEAR(d.field[i], 0.0, 1e-3);
    EXPECT_EQ(d.muN[i], 1000.0);  // no high-field rescaling
  }
  EXPECT_EQ(profile->voltage, 0.0);
  EXPECT_EQ(profile->field.size(), static_cast<std::size_t>(d.nodeCount));
  EXPECT_TRUE(profile->tunnelFactorN.empty());
  EXPECT_DOUBLE_EQ(profile->x.back(), 1.0);  // µm
}

TEST(Equilibrium, JunctionBuiltInPotentialAndNeutralContacts) {
  const std::vector<Layer> layers = junctionLayers();
  Device d = buildDevice(layers, kT300);
  midgapStart(d);
  ASSERT_TRUE(solveEquilibrium(d, Contacts{}, HalfBoxSampling::kCentre, console).has_value());
  const int last = d.nodeCount - 1;
  const double ni2 = d.ni[0] * d.ni[0];
  const double builtIn = kT300 * std::log(1e18 * 1e16 / ni2);
  EXPECT_NEAR(d.vacuumLevel[last] - d.vacuumLevel[0], builtIn, 2e-3);
  // Charge neutral contacts: p - n + Nd - Na = 0 at both ends.
  EXPECT_NEAR((d.donorDensity[0] - d.acceptorDensity[0] + d.pEq[0] - d.nEq[0]) / 1e18, 0.0, 1e-9);
  EXPECT_NEAR((d.donorDensity[last] - d.acceptorDensity[last] + d.pEq[last] - d.nEq[last]) / 1e16,
              0.0, 1e-9);
  EXPECT_DOUBLE_EQ(d.nLeft, d.nEq[0]);
  EXPECT_DOUBLE_EQ(d.pRight, d.pEq[last]);
  // Detailed balance: n p = ni^2 at every node, the reference solution is the equilibrium.
  for (int i = 0; i < d.nodeCount; ++i) {
    EXPECT_NEAR(d.nEq[i] * d.pEq[i] / ni2, 1.0, 1e-9);
    EXPECT_EQ(d.refVacuumLevel[i], d.vacuumLevel[i]);
    EXPECT_EQ(d.efn[i], 0.0);
    EXPECT_EQ(d.refEfp[i], 0.0);
  }
  // Gauss: the field vanishes at both neutral ends, so the total charge is zero.
  double charge = 0.0;
  for (int i = 0; i < last; ++i) {
    const double q0 = d.donorDensity[i] - d.acceptorDensity[i] + d.pEq[i] - d.nEq[i];
    const double q1 =
        d.donorDensity[i + 1] - d.acceptorDensity[i + 1] + d.pEq[i + 1] - d.nEq[i + 1];
    charge += 0.5 * (q0 + q1) * d.dx[i];
  }
  const double depletionCharge = 1e16 * 0.3e-4;  // about Na times the depletion width
  EXPECT_LT(std::fabs(charge), 1e-3 * depletionCharge);
}

TEST(Equilibrium, BarrierContactsSitAtTheirBarriers) {
  const std::vector<Layer> layers = junctionLayers();
  Device d = buildDevice(layers, kT300);
  midgapStart(d);
  ASSERT_TRUE(
      solveEquilibrium(d, Contacts{.hasBarriers = true, .barrierLeft = 0.05, .barrierRight = 0.9},
                       HalfBoxSampling::kCentre, console)
          .has_value());
  const int last = d.nodeCount - 1;
  EXPECT_NEAR(d.vacuumLevel[0] - d.affinity[0], 0.05, 1e-9);
  EXPECT_NEAR(d.vacuumLevel[last] - d.affinity[last], 0.9, 1e-9);
}

TEST(Equilibrium, StrongFieldRaisesTheMobilities) {
  // A heavily doped abrupt junction: fields above 5e5 V/cm at the metallurgical junction.
  const std::vector<Layer> layers{siliconLayer(0.1, 1e20, 0, 0.2, 2),
                                  siliconLayer(0.1, 0, 1e20, 0.2, 2)};
  Device d = buildDevice(layers, kT300);
  midgapStart(d);
  ASSERT_TRUE(solveEquilibrium(d, Contacts{}, HalfBoxSampling::kCentre, console).has_value());
  int raised = 0;
  for (int i = 0; i < d.nodeCount; ++i) {
    const double f = std::fabs(d.field[i]);
    const double factor = f > 5e5 ? std::exp(f / d.limits.fieldScale) : 1.0;
    EXPECT_DOUBLE_EQ(d.muN[i], d.muN0[i] * factor);
    EXPECT_DOUBLE_EQ(d.muP[i], d.muP0[i] * factor);
    raised += f > 5e5;
  }
  EXPECT_GT(raised, 0);
}

TEST(Equilibrium, DefectsShiftTheBandsButKeepTheFermiLevelFlat) {
  const std::vector<Layer> layers = defectiveJunctionLayers();
  Device d = buildDevice(layers, kT300);
  midgapStart(d);
  const auto profile = solveEquilibrium(d, Contacts{}, HalfBoxSampling::kCentre, console);
  ASSERT_TRUE(profile.has_value());
  for (int i = 0; i < d.nodeCount; ++i) {
    EXPECT_EQ(profile->efn[i], 0.0);
    EXPECT_GT(d.ec[i], d.ev[i]);
    EXPECT_TRUE(std::isfinite(d.vacuumLevel[i]));
  }
  // The defect charge enters the doping arrays.
  EXPECT_GT(d.acceptorDensity[d.nodeCount - 1], 1e16);
}

TEST(Equilibrium, TooManyStepsFailWithoutTouchingTheGuess) {
  const std::vector<Layer> layers = junctionLayers();
  Device d = buildDevice(layers, kT300);
  midgapStart(d);
  d.limits.stepLimit = 1e-5;  // 500 steps of 10 µeV cannot bend the bands by 0.8 eV
  const std::vector<double> guess = d.eqVacuumLevel;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(solveEquilibrium(d, Contacts{}, HalfBoxSampling::kCentre, console).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kEquilibriumFailureText);
  EXPECT_EQ(d.eqVacuumLevel, guess);
  EXPECT_EQ(d.nLeft, 0.0);
}

TEST(Equilibrium, NonFiniteStateIsAFailureNotAConvergence) {
  const std::vector<Layer> layers = junctionLayers();
  Device d = buildDevice(layers, kT300);
  midgapStart(d);
  d.nc[d.nodeCount / 2] = std::nan("");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(solveEquilibrium(d, Contacts{}, HalfBoxSampling::kCentre, console).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kEquilibriumFailureText);
}

}  // namespace
}  // namespace pvstack
