// SPDX-License-Identifier: MIT
#include "run/steps.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device/mesh.h"
#include "device/profile.h"
#include "device/terminal_current.h"
#include "numerics/interpolation.h"
#include "numerics/physical_constants.h"
#include "optics/generation.h"
#include "run/bias_solver.h"
#include "run/quantum_efficiency.h"
#include "solvers/coupled/coupled.h"
#include "solvers/decoupled/decoupled.h"
#include "solvers/equilibrium/equilibrium.h"
#include "solvers/quasifermi/quasifermi.h"

namespace pvstack {
namespace {

// The wavelengths (nm) the run's scan asks for.
std::vector<double> qeWavelengths(const Ambient& a) {
  return a.qe.range ? qeRangeWavelengthsNm(*a.qe.range) : defaultQeWavelengthsNm();
}

// Below 150 K (on the scale where kT = 0.0259 eV at 300 K) the light state starts with the
// quasi-Fermi levels 10 kT inside the bands, far from the frozen-out dark state.
constexpr double kRoomTemperatureK = 300.0;
constexpr double kRoomThermalEnergyEv = 0.0259;
constexpr double kLowTemperatureK = 150.0;

// Vacuum level at node i that puts EF = 0 where the doping of the node puts it.
double neutralVacuumLevel(const Device& d, int i) {
  const double kT = d.kT;
  double level = d.affinity[i];
  if (d.donorDensity[i] != 0.0) level += kT * std::log(d.nc[i] / d.donorDensity[i]);
  if (d.acceptorDensity[i] != 0.0) {
    level += kT * std::log(d.acceptorDensity[i] / d.nv[i]) + d.bandGap[i];
  }
  return level;
}

// Why the steps after a failed short circuit are skipped.
constexpr const char* kShortCircuitFailedText = "the short-circuit solve failed";

std::string sweepStopText(const char* sweep, double v, std::size_t solved) {
  std::ostringstream text;
  text << "the " << sweep << " sweep stopped at " << v
       << " V: the bias point did not converge, also not through smaller voltage steps; the "
       << solved << " points before it are written";
  return text.str();
}

void noteNoSweepPoint(const SweepSolver& solver) {
  // Modes other than the two solvers select no bias-point solver: no point is computed.
  std::cerr << "pvstack: note: " << noSweepPointText(solver) << "\n";
}

// A solved sweep point (the device d holds it, at solver voltage u; user voltage v, current in
// mA/cm^2) goes to the profile writer, and the first one of a stage into results (written as the
// equilibrium file). Later points are not kept, so that a sweep's memory does not grow with its
// number of points, and no snapshot is made when neither needs one.
void recordSweepPoint(Device& d, double u, double v, double current, std::vector<Profile>& results,
                      RunLog& log) {
  if (!results.empty() && !log.profiles.wantsPoints()) return;
  // This point replaces the equilibrium state in the files: that one goes first.
  if (results.empty()) log.equilibrium.reset();
  Profile profile = snapshotProfile(d, d.nodeCount, u);
  log.profiles.point(v, current, profile);
  if (results.empty()) results.push_back(std::move(profile));
}

// What the dark and the light sweep do differently.
struct SweepSpec {
  const char* name;       // in the stop text: "dark" or "light"
  const char* stageName;  // the stage in the summary
  int solverSign;         // solver voltage u = solverSign * v of the user's voltage v
  int currentSign;        // the current written is currentSign * J (mA/cm^2)
  // Mode 1, before the first point (user voltage v, solver voltage u): starts the split-interface
  // device from the main one; returns the state it then holds, given the state `held` of the
  // main device.
  std::function<CircuitState(const CircuitState& held, double u, double v)> startSplit;
  // After point i (solver voltage u, current j in A/cm^2 with the solvers' sign) is recorded.
  std::function<void(std::size_t i, double u, double j)> afterPoint;
};

// What a sweep solves on and fills.
struct SweepRun {
  const std::string& outputFolder;
  Device& device;
  CoupledWork& work;  // of the coupled solves on device
  Device& scratch;    // split-interface copy: the mode-1 sweep
  const SweepSolver& solver;
  const Ambient& ambient;
  std::vector<Profile>& results;
  std::vector<double>& currentList;
  std::vector<double>& voltageList;
  std::vector<double>& deviceVoltageList;
  RunLog& log;
  CircuitState start;  // the state the device holds before the first point
};

// The sweep over the ambient's voltages: one solve per voltage, each starting from the previous
// converged point. Mode 0 solves the main device with the coupled solver (and analyses the small
// signal there); mode 1 solves the split-interface scratch device with the quasi-Fermi-level
// solver. Each point is solved at its applied voltage through the ambient's external circuit.
// Returns false when a point failed: the sweep ends there, with the failure reported and its
// stage recorded.
bool runSweep(const SweepSpec& spec, SweepRun& s) {
  const Ambient& a = s.ambient;
  const ExternalCircuit circuit = externalCircuit(a);
  const int requested = static_cast<int>(a.voltages.size());
  const DeviceSolve deviceSolve = [&](double from, double to, Console& console) {
    ++s.log.summary.biasPointSolves;
    return solveBiasPoint(s.solver, s.device, s.work, s.scratch, a, from, to, console);
  };
  const DeviceCurrentReading deviceCurrent = [&] {
    return terminalCurrent(pointDevice(s.solver, s.device, s.scratch));
  };
  CircuitState held = s.start;
  for (std::size_t i = 0; i < a.voltages.size(); ++i) {
    const double v = a.voltages[i];
    const double u = spec.solverSign * v;
    if (i == 0 && solvesOnSplitDevice(s.solver)) held = spec.startSplit(held, u, v);
    const bool r = solveSweepPoint(
        [&](double, double to, Console& console) {
          return solveCircuitPoint(circuit, deviceSolve, deviceCurrent, to,
                                   s.device.limits.tolerance, held, console);
        },
        held.appliedVoltage, u, v, s.log.console);
    if (!r) {
      const std::string stop = sweepStopText(spec.name, v, s.voltageList.size());
      reportStageFailure(s.outputFolder, stop);
      s.log.stage(spec.stageName, StageStatus::kFailed, stop,
                  static_cast<int>(s.voltageList.size()), requested);
      return false;
    }
    const double j = held.terminalCurrent;
    s.currentList.push_back(spec.currentSign * j * kMilliampPerAmp);
    s.voltageList.push_back(v);
    if (circuit.present()) s.deviceVoltageList.push_back(spec.solverSign * held.deviceVoltage);
    recordSweepPoint(pointDevice(s.solver, s.device, s.scratch), u, v, s.currentList.back(),
                     s.results, s.log);
    // After the point is recorded: the analysis re-evaluates the device's derived arrays.
    if (isCoupled(s.solver)) s.log.smallSignal(s.device, v);
    if (spec.afterPoint) spec.afterPoint(i, u, j);
    s.log.console << "V=" << v << "v, J=" << s.currentList.back() << "mA/cm2\n";
  }
  return true;
}

void computeLightGeneration(RunContext& r, Device& scratch) {
  const Ambient& a = r.ambient;
  if (!a.generationInput) {
    if (!computeGeneration(r.device, a.contacts.frontReflectance, a.contacts.backReflectance,
                           a.spectrumY, a.spectrumX)) {
      computeGenerationSinglePass(r.device, a.contacts.frontReflectance, a.contacts.backReflectance,
                                  a.spectrumY, a.spectrumX);
    }
    copyGenerationToSplit(r.device, scratch);
  } else {
    applyGenerationTable(scratch, a.spectrumX, a.spectrumY);
    applyGenerationTable(r.device, a.spectrumX, a.spectrumY);
  }
}

// Starts the light state from the dark one: quasi-Fermi levels inside the bands at low
// temperature, then a decoupled solve at 0 V on the split-interface copy.
void warmUpUnderLight(RunContext& r, Device& scratch) {
  Device& d = r.device;
  if (kRoomTemperatureK * d.kT / kRoomThermalEnergyEv < kLowTemperatureK) {
    for (int i = 0; i < d.nodeCount; ++i) {
      d.efn[i] = d.vacuumLevel[i] - d.affinity[i] - 10 * d.kT;
      d.efp[i] = d.vacuumLevel[i] - d.affinity[i] - d.bandGap[i] + 10 * d.kT;
    }
  }
  const Ambient& a = r.ambient;
  copySharedToSplit(d, scratch);
  solveDecoupledPoint(scratch, scratch.nodeCount, a.contacts.velocities);
  copySplitToShared(scratch, d);
  // In mode 0 nothing reads the split copy after this (the sweep and the scan work on the
  // shared-node device): its storage, a third of the run's, is handed back before the sweep.
  if (isCoupled(r.solver)) storage(r.solver).releaseSplitDevice();
}

// The figures of merit from the swept points (currents sign-corrected, mA/cm^2).
void figuresOfMerit(RunContext& r, double jscAmps, int polarity) {
  CellResult& cell = r.cell;
  double pMax = 0.0;
  cell.maxPowerIndex = 0;
  for (std::size_t k = 0; k < r.voltageList.size(); ++k) {
    const double power = r.voltageList[k] * r.currentList[k];
    if (power > pMax) {
      pMax = power;
      cell.maxPowerIndex = static_cast<int>(k);
    }
  }
  cell.jsc = polarity * jscAmps * kMilliampPerAmp;
  // Without an open-circuit crossing (or without current) the fill factor is undefined:
  // write 0 rather than an infinite or undefined number.
  cell.fillFactor = (cell.voc != 0.0 && cell.jsc != 0.0) ? pMax / cell.jsc / cell.voc * 100 : 0.0;
  cell.efficiency = pMax;
  r.log.console << "Voc:" << cell.voc << "v "
                << "Jsc:" << cell.jsc << "mA/cm2 "
                << "FF:" << cell.fillFactor << "%"
                << " Effi:" << cell.efficiency << "%";
  r.log.console.endLine();
  FiguresOfMerit figures{cell.voc, cell.jsc, cell.fillFactor, pMax, std::nullopt, std::nullopt};
  if (pMax > 0.0) {
    figures.vmp = r.voltageList[cell.maxPowerIndex];
    figures.jmp = r.currentList[cell.maxPowerIndex];
  }
  r.log.summary.figures = figures;
  if (const auto note = efficiencyNote(r.log.summary)) std::cerr << *note;
}

}  // namespace

StepOutcome EquilibriumStep::run(RunContext& r) const {
  writeEquilibriumStartGuess(r.device);
  // The split-interface solvers of mode 1 start from the equilibrium of their own boundary
  // discretisation, the half boxes sampled at the node; the coupled solver from that of its
  // half boxes' centres.
  r.log.equilibrium =
      solveEquilibrium(r.device, r.ambient.contacts, equilibriumHalfBoxes(r.solver), r.log.console);
  StepOutcome outcome = StepOutcome::kDone;
  if (!r.log.equilibrium) {
    const std::string failure =
        "thermal equilibrium did not converge; the run goes on from the state its iteration "
        "reached";
    reportStageFailure(r.outputFolder, failure);
    r.log.stage("equilibrium", StageStatus::kFailed, failure);
    outcome = StepOutcome::kIncomplete;
  } else {
    r.log.stage("equilibrium", StageStatus::kSolved);
  }
  // Front contact n-type and back contact p-type: the user's forward bias is negative at x = 0.
  const Device& device = r.device;
  const int polarity = (device.pLeft < device.nLeft && device.pRight > device.nRight) ? -1 : 1;
  r.darkPolarity = polarity;
  r.log.summary.currentSignGenerationPositive = r.ambient.illuminated ? 1 : -polarity;
  return outcome;
}

void EquilibriumStep::skip(RunContext& r) const {
  r.log.stage("equilibrium", StageStatus::kSkipped, r.endedBy);
}

// Mode 1 seeds the split-interface device with one coupled solve (zero-field capture) at the
// first voltage. Currents are stored in mA/cm^2 with the solvers' sign. A mode that computes
// no point records the stage as skipped.
StepOutcome DarkSweepStep::run(RunContext& r) const {
  Device& device = r.device;
  CoupledWork& work = storage(r.solver).coupledWork();
  const SweepSolver& solver = r.solver;
  const Ambient& a = r.ambient;
  RunLog& log = r.log;
  const std::string& outputFolder = r.outputFolder;
  std::fill(device.generation.begin(), device.generation.end(), 0.0);
  log.console << kDarkConditionText;
  r.results.clear();
  const int requested = static_cast<int>(a.voltages.size());
  if (!computesSweepPoints(solver)) {
    noteNoSweepPoint(solver);
    log.stage("dark_sweep", StageStatus::kSkipped, noSweepPointText(solver), 0, requested);
    return StepOutcome::kDone;
  }
  // The coupled sweep never reads a split-interface copy: it gets an empty one.
  Device unused;
  Device& scratch = solvesOnSplitDevice(solver) ? storage(r.solver).splitDevice(device) : unused;
  SweepSpec spec{"dark", "dark_sweep", r.darkPolarity, 1, nullptr, nullptr};
  spec.startSplit = [&](const CircuitState& held, double u, double v) {
    // The seed state is the coupled solution at the first point's voltage (taken as the device
    // voltage), or, when that fails, the equilibrium the main device still holds; either way
    // the quasi-Fermi-level solve starts from the voltage of the state it is given.
    CircuitState seed = held;
    if (solveCoupledPoint(device, work, FieldEnhancedCapture::kOff, held.deviceVoltage, u,
                          a.contacts.velocities, log.console)) {
      seed = unknownCurrentState(u);
    } else {
      std::cerr << "pvstack: note: " << outputFolder << ": the coupled seed of the dark sweep "
                << "did not converge at " << v
                << " V; the quasi-Fermi-level sweep starts from thermal equilibrium\n";
    }
    copySharedToSplit(device, scratch);
    return seed;
  };
  SweepRun run{outputFolder,  device,
               work,          scratch,
               solver,        a,
               r.results,     r.currentList,
               r.voltageList, r.deviceVoltageList,
               log,           unknownCurrentState(0.0)};
  const bool solved = runSweep(spec, run);
  // Nothing after the dark sweep reads its split-interface copy.
  storage(r.solver).releaseSplitDevice();
  if (!solved) return StepOutcome::kIncomplete;
  log.stage("dark_sweep", StageStatus::kSolved, "", requested, requested);
  return StepOutcome::kDone;
}

void DarkSweepStep::skip(RunContext& r) const {
  r.log.stage("dark_sweep", StageStatus::kSkipped, r.endedBy, 0,
              static_cast<int>(r.ambient.voltages.size()));
}

StepOutcome LightGenerationStep::run(RunContext& r) const {
  computeLightGeneration(r, storage(r.solver).splitDevice(r.device));
  return StepOutcome::kDone;
}

StepOutcome LightWarmUpStep::run(RunContext& r) const {
  r.log.console << kLightConditionText;
  r.results.clear();
  warmUpUnderLight(r, storage(r.solver).splitDevice(r.device));
  return StepOutcome::kDone;
}

// The warm-up leaves the device at 0 V across it, its current not yet known; the point is then
// solved at 0 V applied through the external circuit.
StepOutcome ShortCircuitStep::run(RunContext& r) const {
  const Ambient& a = r.ambient;
  CoupledWork& work = storage(r.solver).coupledWork();
  const DeviceSolve deviceSolve = [&](double from, double to, Console& console) {
    ++r.log.summary.biasPointSolves;
    return solveCoupledPoint(r.device, work, shortCircuitCapture(r.solver), from, to,
                             a.contacts.velocities, console);
  };
  r.shortCircuit = unknownCurrentState(0.0);
  if (!solveCircuitPoint(
          externalCircuit(a), deviceSolve, [&] { return terminalCurrent(r.device); }, 0.0,
          r.device.limits.tolerance, r.shortCircuit, r.log.console)) {
    r.log.console << kInitializationFailedText;
    const std::string failure =
        "the short-circuit solve under light did not converge; the run ends without result "
        "files";
    reportStageFailure(r.outputFolder, failure);
    r.log.stage("short_circuit", StageStatus::kFailed, failure);
    r.endedBy = kShortCircuitFailedText;
    return StepOutcome::kEndRun;
  }
  r.log.stage("short_circuit", StageStatus::kSolved);
  const double jsc = r.shortCircuit.terminalCurrent;
  const int polarity = jsc > 0 ? 1 : -1;
  r.jsc = jsc;
  r.lightPolarity = polarity;
  r.log.console << polarity * jsc * kMilliampPerAmp << "mA/cm2\n";
  return StepOutcome::kDone;
}

void ShortCircuitStep::skip(RunContext& r) const {
  r.log.stage("short_circuit", StageStatus::kSkipped, r.endedBy);
}

StepOutcome LightSweepStep::run(RunContext& r) const {
  const Ambient& a = r.ambient;
  const int requested = static_cast<int>(a.voltages.size());
  double jsc = r.jsc;
  const int polarity = r.lightPolarity;
  StepOutcome outcome = StepOutcome::kDone;
  const bool sweeps = computesSweepPoints(r.solver);
  if (!sweeps && !a.voltages.empty()) noteNoSweepPoint(r.solver);
  bool firstCrossing = true;
  // The coupled sweep never reads a split-interface copy (mode 0 has released it): it gets an
  // empty one.
  Device unused;
  Device& scratch =
      solvesOnSplitDevice(r.solver) ? storage(r.solver).splitDevice(r.device) : unused;
  SweepSpec spec{"light", "light_sweep", -polarity, polarity, nullptr, nullptr};
  spec.startSplit = [&](const CircuitState& held, double, double) {
    copySharedToSplit(r.device, scratch);
    return held;
  };
  spec.afterPoint = [&](std::size_t i, double u, double j) {
    if (u == 0.0) jsc = j;  // a point at zero volts replaces the short-circuit value
    const int sign = j > 0 ? 1 : (j < 0 ? -1 : 0);
    if (sign != polarity && firstCrossing) {
      // The current between two points is taken as I(i-1) - A (exp(V - V(i-1)) - 1); Voc is
      // its zero. A crossing before the first point cannot be interpolated.
      const auto voc = openCircuitVoltage(r.voltageList, r.currentList, i);
      r.log.profiles.openCircuit(voc);
      if (voc) {
        r.cell.voc = *voc;
      } else {
        std::cerr << "pvstack: note: the current changes sign before the first voltage of the "
                     "list; Voc cannot be interpolated and is written as 0\n";
      }
      firstCrossing = false;
    }
  };
  if (sweeps) {
    SweepRun run{r.outputFolder,
                 r.device,
                 storage(r.solver).coupledWork(),
                 scratch,
                 r.solver,
                 a,
                 r.results,
                 r.currentList,
                 r.voltageList,
                 r.deviceVoltageList,
                 r.log,
                 r.shortCircuit};
    if (!runSweep(spec, run)) outcome = StepOutcome::kIncomplete;
  }
  if (firstCrossing && sweeps) {
    std::cerr << "pvstack: note: the current does not change sign within the voltage list; "
                 "Voc and FF are written as 0 (extend the list past the open-circuit voltage)\n";
  }
  if (!sweeps) {
    r.log.stage("light_sweep", StageStatus::kSkipped, noSweepPointText(r.solver), 0, requested);
  } else if (outcome == StepOutcome::kDone) {
    r.log.stage("light_sweep", StageStatus::kSolved, "", requested, requested);
  }
  figuresOfMerit(r, jsc, polarity);
  return outcome;
}

void LightSweepStep::skip(RunContext& r) const {
  r.log.stage("light_sweep", StageStatus::kSkipped, r.endedBy, 0,
              static_cast<int>(r.ambient.voltages.size()));
}

StepOutcome ProfilesEndStep::run(RunContext& r) const {
  r.log.profiles.finish();
  return StepOutcome::kDone;
}

StepOutcome QeScanStep::run(RunContext& r) const {
  Device& device = r.device;
  const SweepSolver& solver = r.solver;
  CellResult& cell = r.cell;
  const Ambient& a = r.ambient;
  const std::vector<double> wavelengths = qeWavelengths(a);
  const int requested = static_cast<int>(wavelengths.size());
  // Only mode 1 reads the split-interface device; the other modes never touch the argument.
  Device& split = solvesOnSplitDevice(solver) ? storage(r.solver).splitDevice(device) : device;
  CoupledWork& work = storage(r.solver).coupledWork();
  QeScanEnd end = QeScanEnd::kDone;
  if (!a.qe.given()) {
    end = scanQuantumEfficiency(device, work, split, solver, a, wavelengths, cell, r.log.console);
  } else {
    // The user's voltage to the solvers' as the sweeps convert it, and the sign of a generation
    // current as the sweeps' currents carry it.
    QeBias bias;
    bias.light = a.qe.biasLight();
    bias.userVoltage = a.qe.voltage();
    bias.solverVoltage = (a.illuminated ? -r.lightPolarity : r.darkPolarity) * bias.userVoltage;
    bias.generationSign = a.illuminated ? r.lightPolarity : -r.darkPolarity;
    end = scanQuantumEfficiencyAtBias(device, work, split, solver, a, bias, wavelengths, cell,
                                      r.log.console);
  }
  if (end != QeScanEnd::kDone) {
    std::ostringstream text;
    if (end == QeScanEnd::kBiasFailed) {
      text << "the quantum-efficiency scan's bias point (" << (a.qe.biasLight() ? "light" : "dark")
           << ", " << a.qe.voltage() << " V) did not converge; no value is written";
    } else {
      text << "the quantum-efficiency scan stopped at " << wavelengths[cell.qe.size()]
           << " nm: the solve did not converge; the " << cell.qe.size()
           << " values before it are written";
    }
    reportStageFailure(r.outputFolder, text.str());
    r.log.stage("qe_scan", StageStatus::kFailed, text.str(), static_cast<int>(cell.qe.size()),
                requested);
    return StepOutcome::kIncomplete;
  }
  if (!computesSweepPoints(solver)) {
    r.log.stage("qe_scan", StageStatus::kSkipped, noSweepPointText(solver), 0, requested);
  } else {
    r.log.stage("qe_scan", StageStatus::kSolved, "", static_cast<int>(cell.qe.size()), requested);
    if (const auto note = qeJscMismatchNote(a, cell)) {
      std::cerr << "pvstack: note: " << r.outputFolder << ": " << *note << "\n";
    }
  }
  return StepOutcome::kDone;
}

void QeScanStep::skip(RunContext& r) const {
  r.log.stage("qe_scan", StageStatus::kSkipped, r.endedBy, 0,
              static_cast<int>(qeWavelengths(r.ambient).size()));
}

void reportStageFailure(const std::string& outputFolder, const std::string& what) {
  std::cerr << "pvstack: error: " << outputFolder << ": " << what << "\n";
}

void writeEquilibriumStartGuess(Device& d) {
  const int last = d.nodeCount - 1;
  d.eqVacuumLevel[0] = neutralVacuumLevel(d, 0);
  d.eqVacuumLevel[last] = neutralVacuumLevel(d, last);
  for (int i = 1; i < last; ++i) {
    d.eqVacuumLevel[i] =
        d.eqVacuumLevel[0] + (d.eqVacuumLevel[last] - d.eqVacuumLevel[0]) * d.x[i] / d.x[last];
  }
}

void applyGenerationTable(Device& d, const std::vector<double>& positions,
                          const std::vector<double>& rates) {
  const int last = d.nodeCount - 1;
  // Stretch the table to the device thickness.
  const double stretch = (d.x[last] - d.x[0]) / (positions.back() - positions.front());
  int hint = 0;
  for (int i = 0; i < d.nodeCount; ++i) {
    if (positions[hint] * stretch == d.x[i]) {
      d.generation[i] = rates[hint];
    } else {
      d.generation[i] = interpolateTable(hint, positions, rates, d.x[i] / stretch);
    }
  }
}

std::optional<double> openCircuitVoltage(const std::vector<double>& voltages,
                                         const std::vector<double>& currents, std::size_t i) {
  if (i < 1) return std::nullopt;
  const double v0 = voltages[i - 1];
  const double i0 = currents[i - 1];
  return v0 + std::log(1 + (std::exp(voltages[i] - v0) - 1) * i0 / (i0 - currents[i]));
}

}  // namespace pvstack
