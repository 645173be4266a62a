// SPDX-License-Identifier: MIT
#include "run/quantum_efficiency.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "device/terminal_current.h"
#include "numerics/physical_constants.h"
#include "numerics/vector_ops.h"
#include "optics/generation.h"
#include "results/result_files.h"
#include "solvers/coupled/coupled.h"
#include "solvers/quasifermi/quasifermi.h"

namespace pvstack {
namespace {

// Below this thermal energy (eV) the scan starts with the quasi-Fermi levels inside the bands.
constexpr double kLowTemperatureKtEv = 0.015;
// Collected and extracted currents should agree; more than this fraction apart is flagged.
constexpr double kConsistencyFraction = 0.1;
constexpr double kConsistencyMinimumACm2 = 1e-5;
// When the bias light does not converge at once from equilibrium, it is raised in decades
// from 10^kBiasLightRampFirstDecade of its full value.
constexpr int kBiasLightRampFirstDecade = -6;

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

// The generation of the monochromatic probe alone (flux in cm^-2 s^-1) at lambdaNm.
void probeGeneration(Device& d, const Ambient& a, double flux, double lambdaNm) {
  computeGeneration(d, a.contacts.frontReflectance, a.contacts.backReflectance, {flux},
                    {lambdaNm * kMetresPerNanometre});
}

// One solve of the scan at solver voltage u from the state at u, with the generation the device
// holds: the coupled solve on device, then in mode 1 the quasi-Fermi-level solve on scratch from
// it. The terminal current (A/cm^2) of the solver's solution, or nothing when a solve failed;
// noSolver is set (and nothing returned) for a mode without a bias-point solver.
std::optional<double> solveScanPoint(Device& d, CoupledWork& work, Device& scratch,
                                     const SweepSolver& solver, const Ambient& a, double u,
                                     bool& noSolver, Console& console) {
  if (!solveCoupledPoint(d, work, shortCircuitCapture(solver), u, u, a.contacts.velocities,
                         console)) {
    return std::nullopt;
  }
  if (isCoupled(solver)) return terminalCurrent(d);
  if (!solvesOnSplitDevice(solver)) {
    noSolver = true;
    return std::nullopt;
  }
  copySharedToSplit(d, scratch);
  copyGenerationToSplit(d, scratch);
  if (!solveQuasiFermi(scratch, scratch.nodeCount, u, u, a.contacts.velocities, true, console)) {
    return std::nullopt;
  }
  return terminalCurrent(scratch);
}

// Flags a wavelength whose current at the back contact and terminal current disagree.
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
                    const std::vector<double>& bias, const QeBias& b, Console& console) {
  const FieldEnhancedCapture capture = shortCircuitCapture(solver);
  copyVector(d.nodeCount, d.generation, bias);
  bool solved = false;
  {
    HeldConsole held;  // a first attempt that the ramp then solves is not shown as a failure
    solved = solveCoupledPoint(d, work, capture, 0, 0, a.contacts.velocities, held.console());
    if (solved || !b.light) console << held.text();
  }
  if (!solved && b.light) {
    for (int decade = kBiasLightRampFirstDecade; decade < 0; ++decade) {
      const double fraction = std::pow(10.0, decade);
      for (int i = 0; i < d.nodeCount; ++i) d.generation[i] = fraction * bias[i];
      if (!solveCoupledPoint(d, work, capture, 0, 0, a.contacts.velocities, console)) return false;
    }
    copyVector(d.nodeCount, d.generation, bias);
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
  for (const double lambda : wavelengthsNm) {
    console << "wavelength:" << lambda << " nm: ";
    probeGeneration(d, a, kQeProbeFluxPerCm2S, lambda);
    bool noSolver = false;
    const std::optional<double> j = solveScanPoint(d, work, scratch, solver, a, 0, noSolver,
                                                   console);
    if (noSolver) return QeScanEnd::kDone;  // no bias-point solver: the scan ends without a value
    if (!j) return QeScanEnd::kWavelengthFailed;
    const double qe = std::fabs(*j) / kElementaryChargeC / kQeProbeFluxPerCm2S;
    cell.qe.push_back(qe);
    cell.qeWavelengthsNm.push_back(lambda);
    console << qe * 100 << "%";
    checkConsistency(d, *j, lambda, console);
    console.endLine();
  }
  return QeScanEnd::kDone;
}

QeScanEnd scanQuantumEfficiencyAtBias(Device& d, CoupledWork& work, Device& scratch,
                                      const SweepSolver& solver, const Ambient& a,
                                      const QeBias& b, const std::vector<double>& wavelengthsNm,
                                      CellResult& cell, Console& console) {
  console << kQuantumEfficiencyTitle;
  console.endLine();
  const int count = d.nodeCount;
  // The bias generation, kept once for the whole scan (no allocation per wavelength).
  std::vector<double> bias(count, 0.0);
  if (b.light) copyVector(count, bias, d.generation);
  startFromEquilibrium(d);
  if (!solveBiasPoint(d, work, solver, a, bias, b, console)) {
    return QeScanEnd::kBiasFailed;
  }
  bool noSolver = false;
  const std::optional<double> jBias =
      solveScanPoint(d, work, scratch, solver, a, b.solverVoltage, noSolver, console);
  if (noSolver) return QeScanEnd::kDone;
  if (!jBias) return QeScanEnd::kBiasFailed;
  console << "bias: " << (b.light ? "light" : "dark") << ", J=" << b.generationSign * *jBias *
                                                                        kMilliampPerAmp
          << "mA/cm2";
  console.endLine();
  for (const double lambda : wavelengthsNm) {
    console << "wavelength:" << lambda << " nm: ";
    probeGeneration(d, a, b.probeFluxPerCm2S, lambda);
    for (int i = 0; i < count; ++i) d.generation[i] += bias[i];
    const std::optional<double> j =
        solveScanPoint(d, work, scratch, solver, a, b.solverVoltage, noSolver, console);
    if (!j) return QeScanEnd::kWavelengthFailed;
    const double qe = b.generationSign * (*j - *jBias) / kElementaryChargeC / b.probeFluxPerCm2S;
    cell.qe.push_back(qe);
    cell.qeWavelengthsNm.push_back(lambda);
    console << qe * 100 << "%";
    checkConsistency(d, *j, lambda, console);
    console.endLine();
  }
  return QeScanEnd::kDone;
}

double collectedCurrentMaCm2(const std::vector<double>& wavelengthsNm,
                             const std::vector<double>& qe, const std::vector<double>& spectrumM,
                             const std::vector<double>& photonFlux) {
  const std::size_t n = std::min(wavelengthsNm.size(), qe.size());
  if (n == 0) return 0.0;
  double sum = 0.0;
  std::size_t k = 0;  // wavelengthsNm[k] is the first scanned wavelength at or above lambda
  for (std::size_t i = 0; i < spectrumM.size() && i < photonFlux.size(); ++i) {
    const double lambda = spectrumM[i] / kMetresPerNanometre;
    if (lambda < wavelengthsNm.front() || lambda > wavelengthsNm[n - 1]) continue;
    while (k < n && wavelengthsNm[k] < lambda) ++k;
    double value = qe[k];
    if (wavelengthsNm[k] != lambda) {
      const double t = (lambda - wavelengthsNm[k - 1]) / (wavelengthsNm[k] - wavelengthsNm[k - 1]);
      value = (1.0 - t) * qe[k - 1] + t * qe[k];
    }
    sum += photonFlux[i] * value;
  }
  return sum * kElementaryChargeC * kMilliampPerAmp;
}

}  // namespace pvstack
