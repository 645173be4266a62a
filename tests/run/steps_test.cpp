// SPDX-License-Identifier: MIT
#include "run/steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pvstack {
namespace {

TEST(Simulation, StartGuessPutsTheContactsAtTheirNeutralLevels) {
  // The guess only needs a device; build one through the readers' record types.
  const double kT = 0.025;
  Device d;
  d.kT = kT;
  d.nodeCount = 3;
  d.x = {0.0, 1e-4, 4e-4};
  d.affinity = {4.0, 4.0, 4.1};
  d.bandGap = {1.1, 1.1, 1.5};
  d.nc = {1e19, 1e19, 1e19};
  d.nv = {1e19, 1e19, 1e19};
  d.donorDensity = {1e17, 0, 0};
  d.acceptorDensity = {0, 0, 1e15};
  d.eqVacuumLevel.assign(3, 0.0);
  writeEquilibriumStartGuess(d);
  const double left = 4.0 + kT * std::log(1e19 / 1e17);
  const double right = 4.1 + kT * std::log(1e15 / 1e19) + 1.5;
  EXPECT_DOUBLE_EQ(d.eqVacuumLevel[0], left);
  EXPECT_DOUBLE_EQ(d.eqVacuumLevel[2], right);
  EXPECT_DOUBLE_EQ(d.eqVacuumLevel[1], left + (right - left) * 0.25);
}

TEST(LightRun, GenerationTableIsStretchedToTheDevice) {
  Device d;
  d.nodeCount = 5;
  d.x = {0, 0.5e-4, 1e-4, 1.5e-4, 2e-4};
  d.generation.assign(5, std::nan(""));
  // Table over 0..1 µm; the device is 2 µm thick, so x/2 is looked up.
  applyGenerationTable(d, {0, 0.25e-4, 1e-4}, {10, 20, 50});
  EXPECT_DOUBLE_EQ(d.generation[0], 10);
  EXPECT_DOUBLE_EQ(d.generation[1], 20);  // an exact table position
  EXPECT_DOUBLE_EQ(d.generation[2], 30);
  EXPECT_DOUBLE_EQ(d.generation[3], 40);
  EXPECT_DOUBLE_EQ(d.generation[4], 50);
}

TEST(LightRun, OpenCircuitVoltageFollowsTheExponentialRule) {
  // I(V) = 30 - A (exp(V - 0.5) - 1) through both points has its zero at the result.
  const double a = 40.0;
  const auto current = [&](double v) { return 30.0 - a * (std::exp(v - 0.5) - 1.0); };
  const std::vector<double> v{0.4, 0.5, 1.2};
  const std::vector<double> i{current(0.4), current(0.5), current(1.2)};
  const auto voc = openCircuitVoltage(v, i, 2);
  ASSERT_TRUE(voc.has_value());
  EXPECT_NEAR(current(*voc), 0.0, 1e-12);
  // A crossing at the second point is interpolated from the two points there are.
  EXPECT_TRUE(openCircuitVoltage(v, i, 1).has_value());
  EXPECT_FALSE(openCircuitVoltage(v, i, 0).has_value());
}

}  // namespace
}  // namespace pvstack
