// SPDX-License-Identifier: MIT
#include "run/bias_solver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../support/test_layers.h"
#include "device/mesh.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

struct ModeCase {
  int mode;
  bool computes;
  bool splitDevice;
  bool coupled;
  HalfBoxSampling halfBoxes;
  FieldEnhancedCapture capture;
};

class SweepSolverModes : public ::testing::TestWithParam<ModeCase> {};

// What each solver mode of the settings file selects; modes beyond the two solvers (and
// negative ones) select no bias-point solver and zero-field capture at 0 V, as a mode other
// than 0 always has.
TEST_P(SweepSolverModes, SelectsTheSolverOfItsMode) {
  const ModeCase& c = GetParam();
  const SweepSolver solver = makeSweepSolver(c.mode, 3);
  EXPECT_EQ(computesSweepPoints(solver), c.computes);
  EXPECT_EQ(solvesOnSplitDevice(solver), c.splitDevice);
  EXPECT_EQ(isCoupled(solver), c.coupled);
  EXPECT_EQ(equilibriumHalfBoxes(solver), c.halfBoxes);
  EXPECT_EQ(shortCircuitCapture(solver), c.capture);
  if (!c.computes) {
    EXPECT_EQ(noSweepPointText(solver),
              "solver mode " + std::to_string(c.mode) + " computes no sweep point");
  }
  Device device, scratch;
  EXPECT_EQ(&pointDevice(solver, device, scratch), c.splitDevice ? &scratch : &device);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SweepSolverModes,
    ::testing::Values(
        ModeCase{0, true, false, true, HalfBoxSampling::kCentre, FieldEnhancedCapture::kOn},
        ModeCase{1, true, true, false, HalfBoxSampling::kNode, FieldEnhancedCapture::kOff},
        ModeCase{2, false, false, false, HalfBoxSampling::kCentre, FieldEnhancedCapture::kOff},
        ModeCase{-1, false, false, false, HalfBoxSampling::kCentre, FieldEnhancedCapture::kOff}));

struct RetryCase {
  const char* name;
  double failBelowStep;  // V: a solve of a larger step fails
  bool solved;
  const char* console;  // what the point shows
  int solves;           // attempts made, the first one included
};

class SweepPointRetry : public ::testing::TestWithParam<RetryCase> {};

// A stand-in solver that converges only for steps up to a size: the point from 0 to 0.32 V
// either solves at once, through halved steps (0.32 / 2^k), or not at all; only the first
// attempt's text may reach the console, and the retry's never.
TEST_P(SweepPointRetry, ShowsOnlyTheFirstAttemptsText) {
  const RetryCase& c = GetParam();
  int solves = 0;
  const PointSolve solve = [&](double from, double to, Console& console) {
    ++solves;
    console << "attempt " << from << ".." << to << "\n";
    return to - from <= c.failBelowStep;
  };
  std::ostringstream shown;
  Console console(shown);
  EXPECT_EQ(solveSweepPoint(solve, 0.0, 0.32, 0.32, console), c.solved);
  EXPECT_EQ(shown.str(), c.console);
  EXPECT_EQ(solves, c.solves);
}

INSTANTIATE_TEST_SUITE_P(
    Retries, SweepPointRetry,
    ::testing::Values(
        // One step.
        RetryCase{"AtOnce", 1.0, true, "attempt 0..0.32\n", 1},
        // Halves of 0.16 V: the first attempt fails, then 0..0.16 and 0.16..0.32 solve.
        RetryCase{"HalvedOnce", 0.2, true, "", 3},
        // No step is small enough: the first attempt and the halvings down to 0.32/32 along
        // the first half (0.16, 0.08, 0.04, 0.02, 0.01) fail; the first attempt's text stays.
        RetryCase{"Never", 0.001, false, "attempt 0..0.32\n", 6}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

// The mode-1 sweep solves on a split-interface copy of the run's device. The copy carries the
// device's thermal energy bit for bit, so that every exponential of its solves (and its intrinsic
// density, formed from it) is the device's, and the device's iteration limits, at any temperature.
TEST(BuildScratchDevice, CarriesTheThermalEnergyAndLimitsOfTheDevice) {
  const std::vector<Layer> layers = {testing::siliconLayer(0.2, 1e18, 0),
                                     testing::siliconLayer(1.0, 0, 1e16)};
  for (const double temperature : {77.0, 300.0, 425.5}) {
    Device device = buildDevice(layers, temperature * kBoltzmannEvPerK);
    device.limits.maxIterations = 40.0;
    device.limits.tolerance = 1e-9;
    const Device scratch = buildScratchDevice(device);
    EXPECT_EQ(scratch.kT, device.kT) << temperature << " K";
    ASSERT_EQ(scratch.nodeCount, device.nodeCount + 1) << temperature << " K";  // one layer end
    EXPECT_EQ(scratch.ni.front(), device.ni.front()) << temperature << " K";
    EXPECT_EQ(scratch.ni.back(), device.ni.back()) << temperature << " K";
    EXPECT_EQ(scratch.limits.maxIterations, 40.0);
    EXPECT_EQ(scratch.limits.tolerance, 1e-9);
  }
}

}  // namespace
}  // namespace pvstack
