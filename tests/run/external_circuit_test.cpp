// SPDX-License-Identifier: MIT
// The external circuit's bias-point iteration on an analytic device: an ideal diode with a
// photocurrent, J(Vd) = J0 (exp(Vd / Vt) - 1) - JL in the solvers' (passive) signs, whose
// "device solve" reaches any voltage within a largest step.
#include "run/external_circuit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "io/console.h"

namespace pvstack {
namespace {

constexpr double kSaturationACm2 = 1e-12;
constexpr double kThermalVoltageV = 0.02585;
constexpr double kToleranceV = 1e-6;
// The root of f found by bisection is good to this; the iteration's to kToleranceV.
constexpr double kBisectionV = 1e-13;

struct AnalyticDiode {
  double photocurrent = 0.0;         // A/cm^2
  double largestStepV = HUGE_VAL;    // a longer step fails
  double solvableBelowV = HUGE_VAL;  // no state at or above this device voltage
  double held = 0.0;                 // the device voltage of the state held
  int solves = 0;
  double current() const {
    return kSaturationACm2 * std::expm1(held / kThermalVoltageV) - photocurrent;
  }
  DeviceSolve solve() {
    return [this](double from, double to, Console&) {
      ++solves;
      EXPECT_EQ(from, held) << "a trial starts from the state the device holds";
      if (std::fabs(to - from) > largestStepV || to >= solvableBelowV) return false;
      held = to;
      return true;
    };
  }
  DeviceCurrentReading reading() const {
    return [this] { return current(); };
  }
};

// The exact device voltage of the point at `applied`, by bisection of f(Vd) = Vd + Rs J - V.
double exactDeviceVoltage(const ExternalCircuit& c, double photocurrent, double applied) {
  AnalyticDiode d{photocurrent};
  const auto f = [&](double vd) {
    d.held = vd;
    return vd + c.seriesOhmCm2 * terminalCurrent(c, vd, d.current()) - applied;
  };
  double lo = -10.0, hi = 10.0;
  while (hi - lo > kBisectionV) {
    const double mid = 0.5 * (lo + hi);
    (f(mid) < 0.0 ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

struct CircuitCase {
  const char* name;
  double series, shunt, photocurrent, applied;
  // From a state at 0 V of unknown current; a point far from it (0.8 V and more through a large
  // drop) bisects before the secant takes over.
  int mostSolves;
};

class CircuitPoint : public ::testing::TestWithParam<CircuitCase> {};

TEST_P(CircuitPoint, MeetsTheCircuitAtTheAppliedVoltageWithinTheTolerance) {
  const CircuitCase& c = GetParam();
  const ExternalCircuit circuit{c.series, c.shunt};
  AnalyticDiode d{c.photocurrent};
  CircuitState state = unknownCurrentState(0.0);
  HeldConsole held;
  Console& quiet = held.console();
  ASSERT_TRUE(
      solveCircuitPoint(circuit, d.solve(), d.reading(), c.applied, kToleranceV, state, quiet));
  EXPECT_EQ(state.deviceVoltage, d.held);
  EXPECT_EQ(state.deviceCurrent, d.current());
  EXPECT_DOUBLE_EQ(state.terminalCurrent, d.current() + d.held / c.shunt);
  EXPECT_DOUBLE_EQ(state.appliedVoltage, d.held + state.terminalCurrent * c.series);
  EXPECT_NEAR(state.appliedVoltage, c.applied, kToleranceV);
  // f' >= 1: the device voltage is as close to the exact one as the residual says.
  EXPECT_NEAR(state.deviceVoltage, exactDeviceVoltage(circuit, c.photocurrent, c.applied),
              kToleranceV);
  EXPECT_LE(d.solves, c.mostSolves);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CircuitPoint,
    ::testing::Values(
        // Without a series resistance: one solve at the applied voltage itself.
        CircuitCase{"NoCircuit", 0.0, kNoShunt, 0.03, 0.55, 1},
        CircuitCase{"ShuntOnly", 0.0, 50.0, 0.0, -0.5, 1},
        CircuitCase{"DarkForward", 1.0, kNoShunt, 0.0, 0.7, 12},
        CircuitCase{"DarkForwardLargeSeries", 50.0, kNoShunt, 0.0, 0.8, 30},
        CircuitCase{"ShortCircuitUnderLight", 2.0, kNoShunt, 0.03, 0.0, 8},
        CircuitCase{"NearOpenCircuit", 5.0, 300.0, 0.03, 0.6, 12},
        CircuitCase{"PastOpenCircuit", 5.0, kNoShunt, 0.03, 0.9, 30},
        CircuitCase{"ReverseWithShunt", 1.0, 100.0, 0.03, -0.5, 8}),
    [](const ::testing::TestParamInfo<CircuitCase>& info) { return std::string(info.param.name); });

// Along a sweep each point starts from the last one, its slope known: a few solves per point.
TEST(CircuitPoint, ASweepUnderLightTakesAFewDeviceSolvesPerPoint) {
  const ExternalCircuit circuit{3.0, 1000.0};
  AnalyticDiode d{0.03};
  CircuitState state = unknownCurrentState(0.0);
  HeldConsole held;
  Console& quiet = held.console();
  constexpr int kPoints = 41;
  for (int k = 0; k < kPoints; ++k) {
    const double v = 0.02 * k;
    ASSERT_TRUE(solveCircuitPoint(circuit, d.solve(), d.reading(), v, kToleranceV, state, quiet))
        << v;
    EXPECT_NEAR(state.appliedVoltage, v, kToleranceV);
  }
  EXPECT_LE(d.solves, 4 * kPoints);
}

// A trial beyond the device solve's reach is retried halfway towards the held state.
TEST(CircuitPoint, AFailedTrialIsRetriedInHalvedSteps) {
  const ExternalCircuit circuit{2.0, kNoShunt};
  AnalyticDiode d{0.03};
  d.largestStepV = 0.02;  // the short circuit lies 0.06 V from the start
  CircuitState state = unknownCurrentState(0.0);
  HeldConsole held;
  Console& quiet = held.console();
  ASSERT_TRUE(solveCircuitPoint(circuit, d.solve(), d.reading(), 0.0, kToleranceV, state, quiet));
  EXPECT_NEAR(state.appliedVoltage, 0.0, kToleranceV);
  EXPECT_NEAR(state.deviceVoltage, exactDeviceVoltage(circuit, 0.03, 0.0), kToleranceV);
}

// A point whose device voltage no state reaches fails; the state is the last converged trial,
// which the device holds.
TEST(CircuitPoint, AnUnreachablePointFailsWithTheHeldStateDescribed) {
  const ExternalCircuit circuit{1.0, kNoShunt};
  AnalyticDiode d;
  d.solvableBelowV = 0.5;
  CircuitState state = unknownCurrentState(0.0);
  HeldConsole held;
  Console& quiet = held.console();
  EXPECT_FALSE(solveCircuitPoint(circuit, d.solve(), d.reading(), 0.8, kToleranceV, state, quiet));
  EXPECT_EQ(state.deviceVoltage, d.held);
  EXPECT_LT(d.held, 0.5);
  EXPECT_LE(d.solves, kMaxCircuitDeviceSolves);

  AnalyticDiode never;
  never.largestStepV = -1.0;
  CircuitState start = unknownCurrentState(0.0);
  EXPECT_FALSE(
      solveCircuitPoint(circuit, never.solve(), never.reading(), 0.3, kToleranceV, start, quiet));
  EXPECT_EQ(start.deviceVoltage, 0.0);
  EXPECT_FALSE(start.currentKnown);
}

}  // namespace
}  // namespace pvstack
