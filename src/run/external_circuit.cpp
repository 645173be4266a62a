// SPDX-License-Identifier: MIT
#include "run/external_circuit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pvstack {
namespace {

// Halvings of a failed trial towards the held state before the point is given up.
constexpr int kTrialHalvings = 5;

// A trial that leaves more than this fraction of the last residual is a slow step: the next one
// bisects the bracket.
constexpr double kSlowReduction = 0.5;

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// The state the device holds after a converged solve at device voltage vd with current jd.
CircuitState heldState(const ExternalCircuit& c, double vd, double jd, double conductance) {
  const double j = terminalCurrent(c, vd, jd);
  return CircuitState{vd + j * c.seriesOhmCm2, vd, jd, j, true, conductance};
}

// dJ/dVd between two states of known current, taken as 0 where it is negative or undefined.
double secantConductance(const CircuitState& a, const CircuitState& b, double fallback) {
  if (!a.currentKnown || !b.currentKnown || a.deviceVoltage == b.deviceVoltage) return fallback;
  const double g = (b.terminalCurrent - a.terminalCurrent) / (b.deviceVoltage - a.deviceVoltage);
  return std::isfinite(g) ? std::max(g, 0.0) : fallback;
}

// A device solve from the held state to `to`, retried halfway towards the held voltage after a
// failure; false when every halving fails (state then unchanged).
bool solveTrial(const ExternalCircuit& c, const DeviceSolve& solve,
                const DeviceCurrentReading& current, double to, CircuitState& state, int& solves,
                Console& console) {
  for (int halving = 0; halving <= kTrialHalvings; ++halving) {
    if (solves >= kMaxCircuitDeviceSolves) return false;
    ++solves;
    if (solve(state.deviceVoltage, to, console)) {
      state = heldState(c, to, current(), state.conductance);
      return true;
    }
    to = 0.5 * (to + state.deviceVoltage);
  }
  return false;
}

}  // namespace

ExternalCircuit externalCircuit(const Ambient& a) {
  return ExternalCircuit{a.seriesResistance, a.shuntResistance};
}

double terminalCurrent(const ExternalCircuit& c, double deviceVoltage, double deviceCurrent) {
  if (c.shuntOhmCm2 == kNoShunt) return deviceCurrent;
  return deviceCurrent + deviceVoltage / c.shuntOhmCm2;
}

CircuitState unknownCurrentState(double deviceVoltage) {
  CircuitState s;
  s.appliedVoltage = deviceVoltage;
  s.deviceVoltage = deviceVoltage;
  return s;
}

bool solveCircuitPoint(const ExternalCircuit& c, const DeviceSolve& solve,
                       const DeviceCurrentReading& current, double applied, double tolerance,
                       CircuitState& state, Console& console) {
  const double rs = c.seriesOhmCm2;
  if (rs == 0.0) {
    if (!solve(state.deviceVoltage, applied, console)) return false;
    state = heldState(c, applied, current(), state.conductance);
    return true;
  }
  // The interval the signs of f(Vd) = V(Vd) - applied have bracketed so far.
  double below = -kUnbounded, above = kUnbounded;
  const auto bracket = [&](const CircuitState& s) {
    if (!s.currentKnown) return;
    if (s.appliedVoltage < applied) below = std::max(below, s.deviceVoltage);
    if (s.appliedVoltage > applied) above = std::min(above, s.deviceVoltage);
  };
  bracket(state);
  double trial =
      state.deviceVoltage + (applied - state.appliedVoltage) / (1.0 + rs * state.conductance);
  int solves = 0;
  double lastResidual = kUnbounded;
  while (true) {
    const CircuitState before = state;
    if (!solveTrial(c, solve, current, trial, state, solves, console)) return false;
    const double f = state.appliedVoltage - applied;
    state.conductance = secantConductance(before, state, state.conductance);
    if (std::fabs(f) <= tolerance) return true;
    bracket(state);
    trial = state.deviceVoltage - f / (1.0 + rs * state.conductance);
    // Once both signs are seen, a step outside them, or one after a trial that did not halve
    // the residual (a chord far from the exponential's tangent), is replaced by the midpoint.
    const bool bracketed = std::isfinite(below) && std::isfinite(above);
    const bool slow = std::fabs(f) > kSlowReduction * lastResidual;
    if (bracketed && (slow || !(trial > below && trial < above))) trial = 0.5 * (below + above);
    lastResidual = std::fabs(f);
  }
}

}  // namespace pvstack
