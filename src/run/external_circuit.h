// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

#include "io/ambient.h"
#include "io/console.h"

// The external circuit of a current-voltage point: a series resistance Rs between the device
// and the applied voltage, and a shunt Rsh across the device (both ohm cm^2).
//
// Signs are the solvers' (passive convention): a voltage is the potential of the front contact
// (x = 0) against the back one, and a current is positive along +x, so that a positive voltage
// drives a positive current through a resistor. With the device at Vd carrying Jd,
//   terminal current   J = Jd + Vd / Rsh,
//   applied voltage    V = Vd + J Rs.
// Each bias point is solved at its applied voltage V: the device voltage Vd is the root of
//   f(Vd) = Vd + Rs J(Vd) - V,
// found by device solves at trial device voltages (see solveCircuitPoint).

namespace pvstack {

struct ExternalCircuit {
  double seriesOhmCm2 = 0.0;      // 0: none
  double shuntOhmCm2 = kNoShunt;  // kNoShunt: none
  // False for the default circuit (no series resistance, no shunt): every point is then solved
  // at its applied voltage in one device solve, as without a circuit.
  bool present() const { return seriesOhmCm2 != 0.0 || shuntOhmCm2 != kNoShunt; }
};

// The circuit the ambient's resistances describe.
ExternalCircuit externalCircuit(const Ambient& ambient);

// A/cm^2: the device current plus the shunt's, Jd + Vd / Rsh (Vd in V, Jd in A/cm^2); Jd itself
// without a shunt.
double terminalCurrent(const ExternalCircuit& circuit, double deviceVoltage, double deviceCurrent);

// The state a device holds, seen through the circuit (V, A/cm^2, solvers' signs). appliedVoltage
// is Vd + J Rs of the state itself, so it satisfies the circuit exactly; where the current of
// the state is not known (the state an equilibrium or a decoupled start leaves, a seed solved at
// a device voltage) it is set to the device voltage and currentKnown is false.
struct CircuitState {
  double appliedVoltage = 0.0;
  double deviceVoltage = 0.0;
  double deviceCurrent = 0.0;    // Jd
  double terminalCurrent = 0.0;  // J = Jd + Vd / Rsh
  bool currentKnown = false;
  // The last estimate of dJ/dVd (S/cm^2, 0 or above): the slope of the next point's first trial.
  double conductance = 0.0;
};

// A state at device voltage v whose current is not known (see CircuitState).
CircuitState unknownCurrentState(double deviceVoltage);

// Solves the device from the state it holds at device voltage `from` to device voltage `to`
// (V), printing on console; false on failure, the device then still holding `from`.
using DeviceSolve = std::function<bool(double from, double to, Console& console)>;
// The device current (A/cm^2) of the state the device holds after a successful DeviceSolve.
using DeviceCurrentReading = std::function<double()>;

// Device solves of one circuit point at most (trials and their halved retries together).
inline constexpr int kMaxCircuitDeviceSolves = 40;

// Solves the point at applied voltage `applied` (V, solvers' sign), starting from the state the
// device holds, which state describes. Without a series resistance this is one device solve at
// Vd = applied. With one, a safeguarded secant iteration on f(Vd) = Vd + Rs J(Vd) - applied:
// each trial is a device solve from the last converged state; its slope f' = 1 + Rs dJ/dVd is
// formed from the last two states the device held (dJ/dVd taken as 0 where that difference is
// negative or undefined, so a step never exceeds |f|); once f has taken both signs, a step that
// leaves the interval they bracket, or one after a trial that did not halve |f|, is replaced by
// that interval's midpoint (at worst bisection, near the root the secant); a trial whose device
// solve fails is retried halfway to the held state, up to five times in a row. The first trial is
// Vd = Vd0 + (applied - V0) / (1 + Rs G) from the held state (Vd0, V0) and its last slope G.
//
// Stopping rule: since J rises with Vd (dJ/dVd >= 0 for a passive device and for a lit one alike),
// f' >= 1, so |Vd - Vd*| <= |f(Vd)| / f' <= |f(Vd)|: once |f| is within tolerance (V), the
// device voltage lies within tolerance of the exact root, the accuracy to which the device solve
// itself holds every level (the solvers' tolerance, eV); a tighter stop would refine Vd below
// the error the device state already carries.
//
// On success state describes the accepted point (|appliedVoltage - applied| <= tolerance) and
// true is returned. On failure (a trial that fails in all its halvings, or
// kMaxCircuitDeviceSolves solves without meeting the tolerance) state describes the last state
// the device converged to, which may be a trial rather than the start, and false is returned.
bool solveCircuitPoint(const ExternalCircuit& circuit, const DeviceSolve& solve,
                       const DeviceCurrentReading& current, double applied, double tolerance,
                       CircuitState& state, Console& console);

}  // namespace pvstack
