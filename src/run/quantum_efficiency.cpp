// SPDX-License-Identifier: MIT
#include "run/quantum_efficiency.h"

#include <cmath>
#include <iostream>

#include "device/terminal_current.h"
#include "numerics/physical_constants.h"
#include "numerics/vector_ops.h"
#include "optics/generation.h"
#include "results/result_files.h"
#include "run/external_circuit.h"
#include "solvers/coupled/coupled.h"
#include "solvers/quasifermi/quasifermi.h"

namespace pvstack {
namespace {

// Below this thermal energy (eV) the scan starts with the quasi-Fermi levels inside the bands.
constexpr double kLowTemperatureKtEv = 0.015;
// Collected and extracted currents should agree; more than this fraction apart is flagged.
constexpr double kConsistencyFraction = 0.1;
constexpr double kConsistencyMinimumACm2 = 1e-5;

}  // namespace

bool scanQuantumEfficiency(Device& d, CoupledWork& work, Device& scratch, const SweepSolver& solver,
                           const Ambient& a, CellResult& cell, Console& console) {
  const double kT = d.kT;
  console << kQuantumEfficiencyTitle;
  console.endLine();
  const int count = d.nodeCount;
  // The first wavelength starts from thermal equilibrium, the state a weak probe at 0 V barely
  // moves: vacuum level and quasi-Fermi levels of the same state. (The quasi-Fermi levels the
  // sweep left, split by up to the last voltage, on the equilibrium vacuum level are no state
  // at all, and from there a solvable point could fail.)
  copyVector(count, d.refVacuumLevel, d.eqVacuumLevel);
  for (int i = 0; i < count; ++i) {
    d.refEfn[i] = kT < kLowTemperatureKtEv ? d.eqVacuumLevel[i] - d.affinity[i] - 10 * kT : 0.0;
    d.refEfp[i] = kT < kLowTemperatureKtEv
                      ? d.eqVacuumLevel[i] - d.affinity[i] - d.bandGap[i] + 10 * kT
                      : 0.0;
  }
  const FieldEnhancedCapture capture = shortCircuitCapture(solver);
  const ExternalCircuit circuit = externalCircuit(a);
  // The device solve at a trial device voltage: the coupled solution of the main device and, for
  // the quasi-Fermi-level solver, its own solution on scratch started from that one (when only
  // that second solve fails, the main device is left at the trial voltage: a retry then starts
  // its coupled solve from a state nearer than the voltages say).
  const DeviceSolve deviceSolve = [&](double from, double to, Console& c) {
    if (!solveCoupledPoint(d, work, capture, from, to, a.contacts.velocities, c)) return false;
    if (!solvesOnSplitDevice(solver)) return true;
    copySharedToSplit(d, scratch);
    copyGenerationToSplit(d, scratch);
    return solveQuasiFermi(scratch, scratch.nodeCount, to, to, a.contacts.velocities, true, c)
        .has_value();
  };
  const DeviceCurrentReading deviceCurrent = [&] {
    return terminalCurrent(solvesOnSplitDevice(solver) ? scratch : d);
  };
  CircuitState held = unknownCurrentState(0.0);
  for (int lambda = kQeFirstWavelengthNm; lambda <= kQeLastWavelengthNm; lambda += kQeStepNm) {
    console << "wavelength:" << lambda << " nm: ";
    computeGeneration(d, a.contacts.frontReflectance, a.contacts.backReflectance,
                      {kQeProbeFluxPerCm2S}, {lambda * kMetresPerNanometre});
    // The light changed: the held current is that of the last wavelength (its device voltage
    // stays the first guess).
    held.currentKnown = false;
    if (!computesSweepPoints(solver)) {
      // No bias-point solver in this mode: the scan ends after the first coupled solve, without
      // a value.
      return solveCoupledPoint(d, work, capture, 0, 0, a.contacts.velocities, console);
    }
    if (!solveCircuitPoint(circuit, deviceSolve, deviceCurrent, 0.0, d.limits.tolerance, held,
                           console)) {
      return false;
    }
    const double j = held.terminalCurrent;
    const double qe = std::fabs(j) / kElementaryChargeC / kQeProbeFluxPerCm2S;
    cell.qe.push_back(qe);
    console << qe * 100 << "%";
    // The device's own current (without the shunt's) against its back-contact reading.
    const double jd = held.deviceCurrent;
    const double atContact = d.jn[count - 1] + d.jp[count - 1];
    if (std::fabs(jd - atContact) > kConsistencyFraction * std::fabs(jd) &&
        jd > kConsistencyMinimumACm2) {
      console << "(warning)";
      std::cerr << "pvstack: warning: quantum efficiency at " << lambda
                << " nm: the current at the back contact differs from the terminal current by "
                   "more than 10 %; the value may be wrong\n";
    }
    console.endLine();
  }
  return true;
}

}  // namespace pvstack
