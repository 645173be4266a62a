// SPDX-License-Identifier: MIT
#include "run/quantum_efficiency.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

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

// The quantum efficiency times the run's spectrum and the J-V Jsc are compared on light runs;
// more than this fraction apart is noted.
constexpr double kQeJscMismatchFraction = 0.05;

// Below this thermal energy (eV) the scan starts with the quasi-Fermi levels inside the bands.
constexpr double kLowTemperatureKtEv = 0.015;
// Collected and extracted currents should agree; more than this fraction apart is flagged.
constexpr double kConsistencyFraction = 0.1;
constexpr double kConsistencyMinimumACm2 = 1e-5;
// When the bias light does not converge at once from equilibrium, it is raised in decades
// from 10^kBiasLightRampFirstDecade of its full value.
constexpr int kBiasLightRampFirstDecade = -6;
// The share of the solver tolerance to which a scan point through an external circuit meets
// its applied voltage.
constexpr double kQeCircuitShare = 1e-4;

// The state the scan starts from: thermal equilibrium, the state a weak probe at 0 V barely
// moves: vacuum level and quasi-Fermi levels of the same state. (The quasi-Fermi levels the
// sweep left, split by up to the last voltage, on the equilibrium vacuum level are no state
// at all, and from there a solvable point could fail.)
void startFromEquilibrium(Device& d) {
  const double kT = d.kT;
  copyVector(d.nodeCount, d.refVacuumLevel, d.eqVacuumLevel);
  for (int i = 0; i < d.nodeCount; ++i) {
    d.refEfn[i] = kT < kLowTemperatureKtEv ? d.eqVacuumLevel[i] - d.affinity[i] - 10 * kT : 0.0;
    d.refEfp[i] = kT < kLowTemperatureKtEv
                      ? d.eqVacuumLevel[i] - d.affinity[i] - d.bandGap[i] + 10 * kT
                      : 0.0;
  }
}

// A generation the device holds: its box means and, at each layer boundary, the means over the
// boundary node's two half boxes (which the split-interface device gives nodes of their own).
struct Generation {
  std::vector<double> box, before, after;
};

// Sets the device's generation to fraction times g.
void setGeneration(Device& d, const Generation& g, double fraction) {
  for (std::size_t i = 0; i < g.box.size(); ++i) d.generation[i] = fraction * g.box[i];
  for (std::size_t k = 0; k < g.before.size(); ++k) {
    d.generationBefore[k] = fraction * g.before[k];
    d.generationAfter[k] = fraction * g.after[k];
  }
}

// Adds g to the device's generation.
void addGeneration(Device& d, const Generation& g) {
  for (std::size_t i = 0; i < g.box.size(); ++i) d.generation[i] += g.box[i];
  for (std::size_t k = 0; k < g.before.size(); ++k) {
    d.generationBefore[k] += g.before[k];
    d.generationAfter[k] += g.after[k];
  }
}

// The generation of the monochromatic probe alone (flux in cm^-2 s^-1) at lambdaNm.
void probeGeneration(Device& d, const Ambient& a, double flux, double lambdaNm) {
  computeGeneration(d, a.contacts.frontReflectance, a.contacts.backReflectance, {flux},
                    {lambdaNm * kMetresPerNanometre});
}

// One point of the scan at applied (solver) voltage u, with the generation the device holds,
// solved through the ambient's external circuit (run/external_circuit.h) from the state held
// describes: each device solve is the coupled solve on device, then in mode 1 the
// quasi-Fermi-level solve on scratch from it (when only that second solve fails, the main device
// is left at the trial voltage: a retry then starts its coupled solve from a state nearer than
// the voltages say). The terminal current (A/cm^2) of the solver's solution, held updated, or
// nothing when a solve failed; noSolver is set (and nothing returned) for a mode without a
// bias-point solver, after one coupled solve.
std::optional<double> solveScanPoint(Device& d, CoupledWork& work, Device& scratch,
                                     const SweepSolver& solver, const Ambient& a, double u,
                                     CircuitState& held, bool& noSolver, Console& console) {
  const FieldEnhancedCapture capture = shortCircuitCapture(solver);
  // The light changed: the held current is that of the last solve (its device voltage stays the
  // first guess).
  held.currentKnown = false;
  if (!computesSweepPoints(solver)) {
    if (solveCoupledPoint(d, work, capture, u, u, a.contacts.velocities, console)) noSolver = true;
    return std::nullopt;
  }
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
  // The probe's current is small (3e-5 A/cm2 and less): the applied voltage is met kQeCircuitShare
  // times closer than a J-V point's, so that the current the shunt takes for the remaining
  // voltage error stays far below the probe's (at the solver tolerance, 1e-6 V through a
  // 200 ohm cm2 shunt, it would be 5e-9 A/cm2, 3e-5 in QE).
  if (!solveCircuitPoint(externalCircuit(a), deviceSolve, deviceCurrent, u,
                         kQeCircuitShare * d.limits.tolerance, held, console)) {
    return std::nullopt;
  }
  return held.terminalCurrent;
}

// Flags a wavelength whose current at the back contact and the device's own current (without
// the shunt's) disagree.
void checkConsistency(const Device& d, double j, double lambdaNm, Console& console) {
  const int last = d.nodeCount - 1;
  const double atContact = d.jn[last] + d.jp[last];
  if (std::fabs(j - atContact) > kConsistencyFraction * std::fabs(j) &&
      j > kConsistencyMinimumACm2) {
    console << "(warning)";
    std::cerr << "pvstack: warning: quantum efficiency at " << lambdaNm
              << " nm: the current at the back contact differs from the terminal current by "
                 "more than 10 %; the value may be wrong\n";
  }
}

// The bias point without the probe: the generation (bias light or none) from equilibrium at
// 0 V, the light raised in decades if it does not converge at once, then the voltage.
bool solveBiasPoint(Device& d, CoupledWork& work, const SweepSolver& solver, const Ambient& a,
                    const Generation& bias, const QeBias& b, Console& console) {
  const FieldEnhancedCapture capture = shortCircuitCapture(solver);
  setGeneration(d, bias, 1.0);
  bool solved = false;
  {
    HeldConsole held;  // a first attempt that the ramp then solves is not shown as a failure
    solved = solveCoupledPoint(d, work, capture, 0, 0, a.contacts.velocities, held.console());
    if (solved || !b.light) console << held.text();
  }
  if (!solved && b.light) {
    for (int decade = kBiasLightRampFirstDecade; decade < 0; ++decade) {
      setGeneration(d, bias, std::pow(10.0, decade));
      if (!solveCoupledPoint(d, work, capture, 0, 0, a.contacts.velocities, console)) return false;
    }
    setGeneration(d, bias, 1.0);
    if (!solveCoupledPoint(d, work, capture, 0, 0, a.contacts.velocities, console)) return false;
  }
  if (b.solverVoltage == 0.0) return true;
  return solveSweepPoint(
      [&](double from, double to, Console& c) {
        return solveCoupledPoint(d, work, capture, from, to, a.contacts.velocities, c);
      },
      0.0, b.solverVoltage, b.userVoltage, console);
}

}  // namespace

std::vector<double> defaultQeWavelengthsNm() {
  std::vector<double> out;
  for (int lambda = kQeFirstWavelengthNm; lambda <= kQeLastWavelengthNm; lambda += kQeStepNm) {
    out.push_back(lambda);
  }
  return out;
}

QeScanEnd scanQuantumEfficiency(Device& d, CoupledWork& work, Device& scratch,
                                const SweepSolver& solver, const Ambient& a,
                                const std::vector<double>& wavelengthsNm, CellResult& cell,
                                Console& console) {
  console << kQuantumEfficiencyTitle;
  console.endLine();
  startFromEquilibrium(d);
  CircuitState held = unknownCurrentState(0.0);
  for (const double lambda : wavelengthsNm) {
    console << "wavelength:" << lambda << " nm: ";
    probeGeneration(d, a, kQeProbeFluxPerCm2S, lambda);
    bool noSolver = false;
    const std::optional<double> j =
        solveScanPoint(d, work, scratch, solver, a, 0, held, noSolver, console);
    if (noSolver) return QeScanEnd::kDone;  // no bias-point solver: the scan ends without a value
    if (!j) return QeScanEnd::kWavelengthFailed;
    const double qe = std::fabs(*j) / kElementaryChargeC / kQeProbeFluxPerCm2S;
    cell.qe.push_back(qe);
    cell.qeWavelengthsNm.push_back(lambda);
    console << qe * 100 << "%";
    checkConsistency(d, held.deviceCurrent, lambda, console);
    console.endLine();
  }
  return QeScanEnd::kDone;
}

QeScanEnd scanQuantumEfficiencyAtBias(Device& d, CoupledWork& work, Device& scratch,
                                      const SweepSolver& solver, const Ambient& a, const QeBias& b,
                                      const std::vector<double>& wavelengthsNm, CellResult& cell,
                                      Console& console) {
  console << kQuantumEfficiencyTitle;
  console.endLine();
  // The bias generation, kept once for the whole scan (no allocation per wavelength).
  Generation bias{d.generation, d.generationBefore, d.generationAfter};
  if (!b.light) {
    for (std::vector<double>* v : {&bias.box, &bias.before, &bias.after}) {
      std::fill(v->begin(), v->end(), 0.0);
    }
  }
  startFromEquilibrium(d);
  if (!solveBiasPoint(d, work, solver, a, bias, b, console)) {
    return QeScanEnd::kBiasFailed;
  }
  bool noSolver = false;
  CircuitState held = unknownCurrentState(b.solverVoltage);
  const std::optional<double> jBias =
      solveScanPoint(d, work, scratch, solver, a, b.solverVoltage, held, noSolver, console);
  if (noSolver) return QeScanEnd::kDone;
  if (!jBias) return QeScanEnd::kBiasFailed;
  console << "bias: " << (b.light ? "light" : "dark")
          << ", J=" << b.generationSign * *jBias * kMilliampPerAmp << "mA/cm2";
  console.endLine();
  for (const double lambda : wavelengthsNm) {
    console << "wavelength:" << lambda << " nm: ";
    probeGeneration(d, a, b.probeFluxPerCm2S, lambda);
    addGeneration(d, bias);
    const std::optional<double> j =
        solveScanPoint(d, work, scratch, solver, a, b.solverVoltage, held, noSolver, console);
    if (!j) return QeScanEnd::kWavelengthFailed;
    const double qe = b.generationSign * (*j - *jBias) / kElementaryChargeC / b.probeFluxPerCm2S;
    cell.qe.push_back(qe);
    cell.qeWavelengthsNm.push_back(lambda);
    console << qe * 100 << "%";
    checkConsistency(d, held.deviceCurrent, lambda, console);
    console.endLine();
  }
  return QeScanEnd::kDone;
}

double collectedCurrentMaCm2(const std::vector<double>& wavelengthsNm,
                             const std::vector<double>& qe, const std::vector<double>& spectrumM,
                             const std::vector<double>& photonFlux) {
  const std::size_t n = std::min(wavelengthsNm.size(), qe.size());
  if (n == 0) return 0.0;
  // Compared in metres, formed as the spectrum's wavelengths are, so that a spectrum point on a
  // scanned wavelength meets it exactly.
  auto metres = [&](std::size_t k) { return wavelengthsNm[k] * kMetresPerNanometre; };
  double sum = 0.0;
  std::size_t k = 0;  // metres(k) is the first scanned wavelength at or above lambda
  for (std::size_t i = 0; i < spectrumM.size() && i < photonFlux.size(); ++i) {
    const double lambda = spectrumM[i];
    if (lambda < metres(0) || lambda > metres(n - 1)) continue;
    while (k < n && metres(k) < lambda) ++k;
    double value = qe[k];
    if (metres(k) != lambda) {
      const double t = (lambda - metres(k - 1)) / (metres(k) - metres(k - 1));
      value = (1.0 - t) * qe[k - 1] + t * qe[k];
    }
    sum += photonFlux[i] * value;
  }
  return sum * kElementaryChargeC * kMilliampPerAmp;
}

}  // namespace pvstack

namespace pvstack {

std::optional<std::string> qeJscMismatchNote(const Ambient& a, const CellResult& cell) {
  if (!a.illuminated || a.generationInput || a.qe.voltage() != 0.0 || cell.qe.empty() ||
      cell.jsc == 0.0) {
    return std::nullopt;
  }
  if (a.qe.range &&
      (a.qe.range->firstNm > kQeFirstWavelengthNm || a.qe.range->lastNm < kQeLastWavelengthNm)) {
    return std::nullopt;
  }
  const std::vector<double> wavelengths =
      cell.qeWavelengthsNm.empty() ? defaultQeWavelengthsNm() : cell.qeWavelengthsNm;
  const double collected = collectedCurrentMaCm2(wavelengths, cell.qe, a.spectrumX, a.spectrumY);
  const double apart = std::fabs(collected - cell.jsc) / std::fabs(cell.jsc);
  if (apart <= kQeJscMismatchFraction) return std::nullopt;
  std::ostringstream text;
  text << "the quantum efficiency times the spectrum gives " << collected
       << " mA/cm2, the J-V Jsc is " << cell.jsc << " mA/cm2 (" << 100 * apart << " % apart): "
       << (a.qe.biasLight()
               ? "the response is not linear in the light (the differential quantum efficiency "
                 "does not add up to the current of the whole spectrum)"
               : "the cell may collect differently under light than in the dark; bias light may "
                 "be needed (--qe-bias light)");
  return text.str();
}

}  // namespace pvstack
