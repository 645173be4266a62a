// SPDX-License-Identifier: MIT
#pragma once

#include "device/device.h"
#include "io/ambient.h"
#include "results/cell_result.h"
#include "results/names.h"
#include "run/bias_solver.h"
#include "solvers/coupled/coupled.h"

namespace pvstack {

inline constexpr const char* kQuantumEfficiencyTitle = "Function: Quantum Efficiency\n";
// Monochromatic photon flux of the scan, cm^-2 s^-1.
inline constexpr double kQeProbeFluxPerCm2S = 1e15;

// External quantum efficiency at short circuit from 300 nm to 1400 nm in steps of 20 nm:
// the device is lit by one wavelength at a time and solved at 0 V applied through the ambient's
// external circuit (run/external_circuit.h; coupled solves with the caller's work storage for the
// device), each wavelength starting from the previous one, and the value read from the terminal
// current. The coupled solver (mode 0) reads the current of the coupled solution
// of the main device; the quasi-Fermi-level solver (mode 1) carries that solution and the
// generation onto scratch (a split-interface device built from the same layers) and reads the
// current of its quasi-Fermi-level solution. Appends one fraction per solved wavelength to cell.qe;
// a failed solve ends the scan (the earlier values stay) and returns false. A mode without a
// bias-point solver ends it after the first coupled solve, without a value, and returns true.
// Prints the scan's progress on console.
bool scanQuantumEfficiency(Device& device, CoupledWork& work, Device& scratch,
                           const SweepSolver& solver, const Ambient& ambient, CellResult& cell,
                           Console& console);

}  // namespace pvstack
