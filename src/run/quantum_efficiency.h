// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "io/ambient.h"
#include "results/cell_result.h"
#include "results/names.h"
#include "run/bias_solver.h"
#include "solvers/coupled/coupled.h"

namespace pvstack {

inline constexpr const char* kQuantumEfficiencyTitle = "Function: Quantum Efficiency\n";
// Monochromatic photon flux of the scan in the dark at 0 V, cm^-2 s^-1.
inline constexpr double kQeProbeFluxPerCm2S = 1e15;
// The probe of a differential scan (bias light, or a voltage), cm^-2 s^-1: 4e-5 of the photons
// of AM1.5G above 1.1 eV (2.8e17 cm^-2 s^-1). Its error is the response's curvature, growing
// with the probe: on the CIGS example a probe of 1e15 reads the ultraviolet 2e-3 low, where the
// window absorbs it in a thin sheet that the bias light hardly lights; at 1e13 halving the probe
// moves no value by more than 1e-5. Its floor is the round-off of the bias current (about
// 1e-13 A/cm2 there), which at 1e13 is 6e-8 in QE.
inline constexpr double kQeDifferentialProbeFluxPerCm2S = 1e13;

// The wavelengths of the scan without --qe-range (nm): kQeFirstWavelengthNm to
// kQeLastWavelengthNm in steps of kQeStepNm.
std::vector<double> defaultQeWavelengthsNm();

// What a scan under working conditions (QeRequest given) measures at.
struct QeBias {
  bool light = false;          // the device's generation on entry is the bias light
  double userVoltage = 0.0;    // V, with the sign of the ambient's voltages
  double solverVoltage = 0.0;  // the same applied at x = 0 (the solvers' sign)
  // The sign that makes a generation current positive in the solvers' currents.
  int generationSign = 1;
  double probeFluxPerCm2S = kQeDifferentialProbeFluxPerCm2S;
};

// How a scan ended.
enum class QeScanEnd {
  kDone,              // every wavelength solved (or, without a bias-point solver, none tried)
  kBiasFailed,        // the bias point without the probe did not converge: no value
  kWavelengthFailed,  // the solve at wavelength wavelengthsNm[cell.qe.size()] did not converge
};

// External quantum efficiency at short circuit in the dark, at wavelengthsNm (ascending): the
// device is lit by one wavelength at a time and solved at 0 V applied through the ambient's
// external circuit (run/external_circuit.h; coupled solves with the caller's work storage for
// the device), each wavelength starting from the previous one, the value read from the terminal
// current. The coupled solver (mode 0) reads the current of the coupled solution
// of the main device; the quasi-Fermi-level solver (mode 1) carries that solution and the
// generation onto scratch (a split-interface device built from the same layers) and reads the
// current of its quasi-Fermi-level solution. Appends one fraction per solved wavelength to
// cell.qe and the wavelength to cell.qeWavelengthsNm; a failed solve ends the scan (the earlier
// values stay). A mode without a bias-point solver ends it after the first coupled solve,
// without a value. Prints the scan's progress on console.
QeScanEnd scanQuantumEfficiency(Device& device, CoupledWork& work, Device& scratch,
                                const SweepSolver& solver, const Ambient& ambient,
                                const std::vector<double>& wavelengthsNm, CellResult& cell,
                                Console& console);

// The same under working conditions, as a chopped probe read by a lock-in amplifier: the bias
// point (the bias light when bias.light, else darkness, at bias.solverVoltage) is solved once,
// from thermal equilibrium at 0 V (the light raised in decades when the full light does not
// converge at once, then the voltage in steps, halved on failure), and each wavelength adds the
// monochromatic probe to the bias generation and solves again from the previous state:
//   QE = generationSign (J(bias + probe) - J(bias)) / (q probe flux),
// the differential response, which may differ from the response to the probe alone where the
// collection depends on the light or the voltage (a photoconductive buffer, a barrier that
// light lowers, recombination that rises with the carrier densities). The device's generation
// on entry is the bias light (read only when bias.light). The currents are terminal currents
// through the ambient's external circuit at the applied voltage bias.solverVoltage. Fills cell
// and prints as the scan above, plus one line with the bias point's current.
QeScanEnd scanQuantumEfficiencyAtBias(Device& device, CoupledWork& work, Device& scratch,
                                      const SweepSolver& solver, const Ambient& ambient,
                                      const QeBias& bias, const std::vector<double>& wavelengthsNm,
                                      CellResult& cell, Console& console);

// The current density (mA/cm2) that a quantum efficiency collects from a spectrum: q times the
// sum over the spectrum's points (wavelengths in m, photon fluxes in cm^-2 s^-1 per point) of
// flux times QE, the QE taken linear between its wavelengths (nm, ascending) and 0 outside them.
double collectedCurrentMaCm2(const std::vector<double>& wavelengthsNm,
                             const std::vector<double>& qe, const std::vector<double>& spectrumM,
                             const std::vector<double>& photonFlux);

// On a light run with a spectrum, scanned at 0 V over at least the default wavelengths: the
// note (without "pvstack: note: ") when the current the quantum efficiency collects from the
// run's spectrum differs from the J-V Jsc (cell.jsc) by more than 5 % of it, saying what may be
// missing. Nothing otherwise: a dark run, a generation table, another voltage (no Jsc to
// match), or a scan narrower than the default (it misses light by design).
std::optional<std::string> qeJscMismatchNote(const Ambient& ambient, const CellResult& cell);

}  // namespace pvstack
