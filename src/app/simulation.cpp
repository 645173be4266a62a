// SPDX-License-Identifier: MIT
#include "app/simulation.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/quantum_efficiency.h"
#include "device/mesh.h"
#include "device/profile.h"
#include "device/terminal_current.h"
#include "numerics/interpolation.h"
#include "numerics/physical_constants.h"
#include "optics/generation.h"
#include "results/cell_result.h"
#include "results/profile_output.h"
#include "results/result_files.h"
#include "results/run_summary.h"
#include "run/bias_solver.h"
#include "solvers/coupled/coupled.h"
#include "solvers/decoupled/decoupled.h"
#include "solvers/equilibrium/equilibrium.h"
#include "solvers/quasifermi/quasifermi.h"

namespace pvstack {
namespace {

// Wavelengths of a whole quantum-efficiency scan.
constexpr int kQeWavelengthCount = (kQeLastWavelengthNm - kQeFirstWavelengthNm) / kQeStepNm + 1;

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

// Every failure that the console shows in the run's own words is also reported on stderr, in
// the form of the input errors, naming the run by its result folder.
void reportStageFailure(const std::string& outputFolder, const std::string& what) {
  std::cerr << "pvstack: error: " << outputFolder << ": " << what << "\n";
}

std::string sweepStopText(const char* sweep, double v, std::size_t solved) {
  std::ostringstream text;
  text << "the " << sweep << " sweep stopped at " << v
       << " V: the bias point did not converge, also not through smaller voltage steps; the "
       << solved << " points before it are written";
  return text.str();
}

// What a run records beside its console texts and result files: the outcome of each stage
// (for summary.json) and the band diagrams asked for with --profiles.
struct RunLog {
  Console& console;  // the run's progress texts
  RunSummary& summary;
  ProfileWriter& profiles;
  // The equilibrium state, written only when no sweep point is: released once one is kept.
  std::optional<Profile>& equilibrium;
  SmallSignalRun* ac = nullptr;  // the small-signal analyses asked for, if any
  // Analyses the coupled solution the device holds at sweep voltage v.
  void smallSignal(Device& device, double v) {
    if (ac != nullptr && ac->request.requested()) ac->analyse(device, v);
  }
  void stage(const std::string& name, StageStatus status, const std::string& message = "",
             int solved = -1, int requested = -1) {
    summary.stages.push_back({name, status, message, solved, requested});
  }
};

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
  // device from the main one; returns the solver voltage of the state it then holds, given the
  // voltage vPrevious of the main device's state.
  std::function<double(double vPrevious, double u, double v)> startSplit;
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
  RunLog& log;
};

// The sweep over the ambient's voltages: one solve per voltage, each starting from the previous
// converged point. Mode 0 solves the main device with the coupled solver (and analyses the small
// signal there); mode 1 solves the split-interface scratch device with the quasi-Fermi-level
// solver. Returns false when a point failed: the sweep ends there, with the failure reported and
// its stage recorded.
bool runSweep(const SweepSpec& spec, SweepRun& s) {
  const Ambient& a = s.ambient;
  const int requested = static_cast<int>(a.voltages.size());
  double vPrevious = 0.0;
  for (std::size_t i = 0; i < a.voltages.size(); ++i) {
    const double v = a.voltages[i];
    const double u = spec.solverSign * v;
    if (i == 0 && solvesOnSplitDevice(s.solver)) vPrevious = spec.startSplit(vPrevious, u, v);
    const bool r = solveSweepPoint(
        [&](double from, double to, Console& console) {
          ++s.log.summary.biasPointSolves;
          return solveBiasPoint(s.solver, s.device, s.work, s.scratch, a, from, to, console);
        },
        vPrevious, u, v, s.log.console);
    const double j = terminalCurrent(pointDevice(s.solver, s.device, s.scratch));
    vPrevious = u;
    if (!r) {
      const std::string stop = sweepStopText(spec.name, v, s.voltageList.size());
      reportStageFailure(s.outputFolder, stop);
      s.log.stage(spec.stageName, StageStatus::kFailed, stop,
                  static_cast<int>(s.voltageList.size()), requested);
      return false;
    }
    s.currentList.push_back(spec.currentSign * j * kMilliampPerAmp);
    s.voltageList.push_back(v);
    recordSweepPoint(pointDevice(s.solver, s.device, s.scratch), u, v, s.currentList.back(),
                     s.results, s.log);
    // After the point is recorded: the analysis re-evaluates the device's derived arrays.
    if (isCoupled(s.solver)) s.log.smallSignal(s.device, v);
    if (spec.afterPoint) spec.afterPoint(i, u, j);
    s.log.console << "V=" << v << "v, J=" << s.currentList.back() << "mA/cm2\n";
  }
  return true;
}

// The dark current-voltage sweep. Mode 1 seeds the split-interface scratch device with one
// coupled solve (zero-field capture) at the first voltage. Currents are stored in mA/cm^2 with
// the solvers' sign. Returns false when a point failed or the mode computes no point.
bool runDarkSweep(const std::string& outputFolder, Device& device, CoupledWork& work,
                  const SweepSolver& solver, const Ambient& a, int polarity,
                  std::vector<Profile>& results, std::vector<double>& currentList,
                  std::vector<double>& voltageList, RunLog& log) {
  std::fill(device.generation.begin(), device.generation.end(), 0.0);
  log.console << kDarkConditionText;
  results.clear();
  const int requested = static_cast<int>(a.voltages.size());
  if (!computesSweepPoints(solver)) {
    noteNoSweepPoint(solver);
    log.stage("dark_sweep", StageStatus::kSkipped, noSweepPointText(solver), 0, requested);
    return true;
  }
  Device scratch = solvesOnSplitDevice(solver) ? buildScratchDevice(device) : Device{};
  SweepSpec spec{"dark", "dark_sweep", polarity, 1, nullptr, nullptr};
  spec.startSplit = [&](double vPrevious, double u, double v) {
    // The seed state is the first point's coupled solution, or, when that fails, the
    // equilibrium the main device still holds; either way the quasi-Fermi-level solve starts
    // from the voltage of the state it is given.
    if (solveCoupledPoint(device, work, FieldEnhancedCapture::kOff, vPrevious, u,
                          a.contacts.velocities, log.console)) {
      vPrevious = u;
    } else {
      std::cerr << "pvstack: note: " << outputFolder << ": the coupled seed of the dark sweep "
                << "did not converge at " << v
                << " V; the quasi-Fermi-level sweep starts from thermal equilibrium\n";
    }
    copySharedToSplit(device, scratch);
    return vPrevious;
  };
  SweepRun run{outputFolder, device,      work,        scratch, solver, a,
               results,      currentList, voltageList, log};
  if (!runSweep(spec, run)) return false;
  log.stage("dark_sweep", StageStatus::kSolved, "", requested, requested);
  return true;
}

// What the light part of a run needs and fills.
struct LightRun {
  const std::string& outputFolder;
  Device& device;
  LazyCoupledWork& work;  // of the coupled solves on device
  Device& scratch;        // split-interface copy: decoupled warm-up, and the mode-1 sweep
  const SweepSolver& solver;
  const Ambient& ambient;
  std::vector<Profile>& results;
  CellResult& cell;
  std::vector<double>& currentList;
  std::vector<double>& voltageList;
  RunLog& log;
};

enum class LightOutcome {
  kComplete,              // short circuit and every sweep point solved
  kSweepIncomplete,       // a sweep point failed, or the mode computes no point
  kInitializationFailed,  // the short-circuit solve failed: no results at all
};

void computeLightGeneration(LightRun& r) {
  const Ambient& a = r.ambient;
  if (!a.generationInput) {
    if (!computeGeneration(r.device, a.contacts.frontReflectance, a.contacts.backReflectance,
                           a.spectrumY, a.spectrumX)) {
      computeGenerationSinglePass(r.device, a.contacts.frontReflectance, a.contacts.backReflectance,
                                  a.spectrumY, a.spectrumX);
    }
    copyGenerationToSplit(r.device, r.scratch);
  } else {
    applyGenerationTable(r.scratch, a.spectrumX, a.spectrumY);
    applyGenerationTable(r.device, a.spectrumX, a.spectrumY);
  }
}

// Starts the light state from the dark one: quasi-Fermi levels inside the bands at low
// temperature, then a decoupled solve at 0 V on the split-interface copy.
void warmUpUnderLight(LightRun& r) {
  Device& d = r.device;
  if (kRoomTemperatureK * d.kT / kRoomThermalEnergyEv < kLowTemperatureK) {
    for (int i = 0; i < d.nodeCount; ++i) {
      d.efn[i] = d.vacuumLevel[i] - d.affinity[i] - 10 * d.kT;
      d.efp[i] = d.vacuumLevel[i] - d.affinity[i] - d.bandGap[i] + 10 * d.kT;
    }
  }
  const Ambient& a = r.ambient;
  copySharedToSplit(d, r.scratch);
  solveDecoupledPoint(r.scratch, r.scratch.nodeCount, a.contacts.velocities);
  copySplitToShared(r.scratch, d);
  // In mode 0 nothing reads the split copy after this (the sweep and the scan work on the
  // shared-node device): its storage, a third of the run's, is handed back before the sweep.
  if (isCoupled(r.solver)) r.scratch = Device{};
}

// The figures of merit from the swept points (currents sign-corrected, mA/cm^2).
void figuresOfMerit(LightRun& r, double jscAmps, int polarity) {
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

LightOutcome runLightPart(LightRun& r) {
  const Ambient& a = r.ambient;
  computeLightGeneration(r);
  r.log.console << kLightConditionText;
  r.results.clear();
  warmUpUnderLight(r);
  ++r.log.summary.biasPointSolves;
  const int requested = static_cast<int>(a.voltages.size());
  if (!solveCoupledPoint(r.device, r.work.get(), shortCircuitCapture(r.solver), 0, 0,
                         a.contacts.velocities, r.log.console)) {
    r.log.console << kInitializationFailedText;
    const std::string failure =
        "the short-circuit solve under light did not converge; the run ends without result "
        "files";
    reportStageFailure(r.outputFolder, failure);
    r.log.stage("short_circuit", StageStatus::kFailed, failure);
    r.log.stage("light_sweep", StageStatus::kSkipped, "the short-circuit solve failed", 0,
                requested);
    return LightOutcome::kInitializationFailed;
  }
  r.log.stage("short_circuit", StageStatus::kSolved);
  double jsc = terminalCurrent(r.device);
  const int polarity = jsc > 0 ? 1 : -1;
  r.log.console << polarity * jsc * kMilliampPerAmp << "mA/cm2\n";

  LightOutcome outcome = LightOutcome::kComplete;
  const bool sweeps = computesSweepPoints(r.solver);
  if (!sweeps && !a.voltages.empty()) noteNoSweepPoint(r.solver);
  bool firstCrossing = true;
  SweepSpec spec{"light", "light_sweep", -polarity, polarity, nullptr, nullptr};
  spec.startSplit = [&](double vPrevious, double, double) {
    copySharedToSplit(r.device, r.scratch);
    return vPrevious;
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
    SweepRun run{r.outputFolder, r.device,      r.work.get(),  r.scratch, r.solver, a,
                 r.results,      r.currentList, r.voltageList, r.log};
    if (!runSweep(spec, run)) outcome = LightOutcome::kSweepIncomplete;
  }
  if (firstCrossing && sweeps) {
    std::cerr << "pvstack: note: the current does not change sign within the voltage list; "
                 "Voc and FF are written as 0 (extend the list past the open-circuit voltage)\n";
  }
  if (!sweeps) {
    r.log.stage("light_sweep", StageStatus::kSkipped, noSweepPointText(r.solver), 0, requested);
  } else if (outcome == LightOutcome::kComplete) {
    r.log.stage("light_sweep", StageStatus::kSolved, "", requested, requested);
  }
  figuresOfMerit(r, jsc, polarity);
  return outcome;
}

constexpr const char* kNonFiniteTableText =
    ": the table is not written: the frequency or the resistances given (--cv-freq, --cf, "
    "--cf-list, --ac-series, --ac-shunt) take its values beyond the range of numbers";

// Writes a C-V or C-f table whose every value is a finite number; a table with an inf or nan
// in it is refused with a message naming the first such value, and false returned; writeFailed
// is set when the file could not be written.
bool writeFiniteTable(const std::string& path, const std::string& table, bool& writeFailed) {
  if (const auto cell = nonFiniteCell(table)) {
    std::cerr << "pvstack: error: " << path << ": " << *cell << kNonFiniteTableText << '\n';
    return false;
  }
  if (writeResultFile(path, table)) return true;
  writeFailed = true;
  return false;
}

// Writes CV.csv and CF.csv and records the analyses in the summary; false when the analysis
// stopped early or a table could not be written.
bool finishSmallSignal(const std::string& outputFolder, const SmallSignalRun& ac, double kT,
                       RunLog& log) {
  if (!ac.request.requested()) return true;
  bool ok = true;
  if (ac.request.cvFrequencyHz) {
    ok = writeFiniteTable(outputFolder + "/" + kCvFileName, cvText(ac), log.summary.writeFailed) &&
         ok;
  }
  if (!ac.request.cfFrequenciesHz.empty()) {
    ok = writeFiniteTable(outputFolder + "/" + kCfFileName, cfText(ac), log.summary.writeFailed) &&
         ok;
  }
  SmallSignalRecord record;
  record.traps = ac.request.traps == TrapResponse::kKinetic ? "kinetic" : "frozen";
  record.cvFrequencyHz = ac.request.cvFrequencyHz;
  record.cfFrequencies = ac.request.cfFrequenciesHz;
  record.seriesOhmCm2 = ac.request.seriesOhmCm2;
  record.shuntOhmCm2 = ac.request.shuntOhmCm2;
  if (const auto fit = mottSchottkyFit(ac, kT)) {
    MottSchottkyRecord m;
    m.dopingPerCm3 = fit->dopingPerCm3;
    m.builtInV = fit->builtInV;
    m.vMin = fit->vMin;
    m.vMax = fit->vMax;
    m.points = fit->points;
    m.slope = fit->slope;
    m.intercept = fit->intercept;
    m.rSquared = fit->rSquared;
    m.localDopingMin = fit->localDopingMin;
    m.localDopingMax = fit->localDopingMax;
    m.depletionLine = fit->depletionLine;
    if (fit->layer >= 0) {
      m.layerNumber = fit->layer + 1;
      if (static_cast<std::size_t>(fit->layer) < ac.layerNames.size()) {
        m.layerName = ac.layerNames[fit->layer];
      }
    }
    m.relativePermittivity = fit->relativePermittivity;
    if (!fit->depletionLine) {
      std::cerr << "pvstack: warning: the Mott-Schottky fit over " << fit->vMin << " to "
                << fit->vMax << " V is no depletion line (R^2 " << fit->rSquared
                << ", local doping from " << fit->localDopingMin << " to ";
      if (std::isfinite(fit->localDopingMax)) {
        std::cerr << fit->localDopingMax << " cm-3";
      } else {
        std::cerr << "none: 1/C^2 rises with V";
      }
      std::cerr << "): its N and Vbi in summary.json do not give the doping (a layer depleted "
                   "through, or a doping that is not uniform)\n";
    }
    record.mottSchottky = m;
  }
  for (const StepSummary& s : stepSummaries(ac)) {
    record.steps.push_back(CapacitanceStepRecord{s.voltage, s.lowFrequencyCapacitance,
                                                 s.highFrequencyCapacitance, s.inflectionHz});
  }
  auto resolution = [](const char* file, const std::vector<AdmittanceRow>& rows) {
    const BelowResolution b = belowResolution(rows);
    ResolutionRecord out{b.conductances, b.capacitances, std::nullopt};
    if (!b.any()) return out;
    out.largestResolution = b.largestResolution;
    std::cerr << "pvstack: note: " << file << ": " << b.conductances << " conductance(s) and "
              << b.capacitances << " capacitance(s) between " << b.vMin << " and " << b.vMax
              << " V, " << b.fMin << " and " << b.fMax
              << " Hz are below the analysis' resolution (up to " << b.largestResolution
              << " S/cm2: the round-off of the total current and its spread between intervals) "
                 "and are written as 0\n";
    return out;
  };
  if (ac.request.cvFrequencyHz) record.cvBelowResolution = resolution(kCvFileName, ac.cv);
  if (!ac.request.cfFrequenciesHz.empty()) {
    record.cfBelowResolution = resolution(kCfFileName, ac.cf);
  }
  log.summary.smallSignal = record;
  const int points = static_cast<int>(ac.cv.size() + ac.cf.size());
  if (ac.failed()) {
    reportStageFailure(outputFolder, ac.failure);
    log.stage("small_signal", StageStatus::kFailed, ac.failure, points);
    return false;
  }
  log.stage("small_signal", StageStatus::kSolved, "", points);
  return ok;
}

}  // namespace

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

bool runSimulation(Device& device, const std::string& outputFolder, int solverMode, Ambient ambient,
                   Console& console) {
  RunSummary summary;
  return runSimulation(device, outputFolder, solverMode, std::move(ambient), ProfileRequest{},
                       summary, console);
}

bool runSimulation(Device& device, const std::string& outputFolder, int solverMode, Ambient ambient,
                   const ProfileRequest& profileRequest, RunSummary& summary, Console& console) {
  return runSimulation(device, outputFolder, solverMode, std::move(ambient), profileRequest,
                       summary, nullptr, console);
}

bool runSimulation(Device& device, const std::string& outputFolder, int solverMode, Ambient ambient,
                   const ProfileRequest& profileRequest, RunSummary& summary, SmallSignalRun* ac,
                   Console& console) {
  const SweepSolver solver = makeSweepSolver(solverMode);
  console << kStartSolveText << outputFolder << '\n';
  summary.illuminated = ambient.illuminated;
  summary.generationInput = ambient.illuminated && ambient.generationInput;
  summary.incidentPowerMwPerCm2 = incidentPower(ambient);
  ProfileWriter profiles(outputFolder, profileRequest, summary);
  std::optional<Profile> equilibrium;
  RunLog log{console, summary, profiles, equilibrium, ac};
  if (ac != nullptr) ac->contacts = ambient.contacts.velocities;
  // An earlier run's results must not pass for this run's when it fails or is interrupted; a
  // file that cannot be removed is reported again, and fails the run, when the files are written.
  removeResultFiles(outputFolder);
  writeEquilibriumStartGuess(device);
  std::vector<Profile> results;
  // The split-interface solvers of mode 1 start from the equilibrium of their own boundary
  // discretisation, the half boxes sampled at the node; the coupled solver from that of its
  // half boxes' centres.
  equilibrium = solveEquilibrium(device, ambient.contacts, equilibriumHalfBoxes(solver), console);
  bool complete = equilibrium.has_value();
  if (!equilibrium) {
    const std::string failure =
        "thermal equilibrium did not converge; the run goes on from the state its iteration "
        "reached";
    reportStageFailure(outputFolder, failure);
    log.stage("equilibrium", StageStatus::kFailed, failure);
  } else {
    log.stage("equilibrium", StageStatus::kSolved);
  }
  // Front contact n-type and back contact p-type: the user's forward bias is negative at x = 0.
  const int polarity = (device.pLeft < device.nLeft && device.pRight > device.nRight) ? -1 : 1;
  summary.currentSignGenerationPositive = ambient.illuminated ? 1 : -polarity;

  CellResult cell;
  std::vector<double> currentList;
  std::vector<double> voltageList;
  // Scratch A: the split-interface device of the light set-up, the mode-1 light sweep and the
  // mode-1 quantum-efficiency scan, built when one of them first needs it.
  std::optional<Device> scratchA;
  auto scratch = [&]() -> Device& {
    if (!scratchA) scratchA.emplace(buildScratchDevice(device));
    return *scratchA;
  };
  // One coupled work storage for every bias point of the run on the main device.
  LazyCoupledWork coupledWork(device.nodeCount);
  // The summary counts the coupled Newton iterations of every stage, however the run ends.
  struct IterationCount {
    RunSummary& summary;
    const LazyCoupledWork& work;
    ~IterationCount() { summary.newtonIterations = work.newtonIterations(); }
  } iterationCount{log.summary, coupledWork};
  if (!ambient.illuminated && !ambient.voltages.empty()) {
    complete = runDarkSweep(outputFolder, device, coupledWork.get(), solver, ambient, polarity,
                            results, currentList, voltageList, log) &&
               complete;
  }
  if (ambient.illuminated) {
    LightRun light{outputFolder, device, coupledWork, scratch(),   solver, ambient,
                   results,      cell,   currentList, voltageList, log};
    const LightOutcome outcome = runLightPart(light);
    if (outcome == LightOutcome::kInitializationFailed) {
      if (ambient.computeQuantumEfficiency) {
        log.stage("qe_scan", StageStatus::kSkipped, "the short-circuit solve failed", 0,
                  kQeWavelengthCount);
      }
      return false;
    }
    complete = complete && outcome == LightOutcome::kComplete;
  }
  profiles.finish();
  if (ambient.computeQuantumEfficiency) {
    // Only mode 1 reads the split-interface device; the other modes never touch the argument.
    Device& split = solvesOnSplitDevice(solver) ? scratch() : device;
    if (!scanQuantumEfficiency(device, coupledWork.get(), split, solver, ambient, cell, console)) {
      std::ostringstream text;
      text << "the quantum-efficiency scan stopped at "
           << kQeFirstWavelengthNm + kQeStepNm * static_cast<int>(cell.qe.size())
           << " nm: the solve did not converge; the " << cell.qe.size()
           << " values before it are written";
      reportStageFailure(outputFolder, text.str());
      log.stage("qe_scan", StageStatus::kFailed, text.str(), static_cast<int>(cell.qe.size()),
                kQeWavelengthCount);
      complete = false;
    } else if (!computesSweepPoints(solver)) {
      log.stage("qe_scan", StageStatus::kSkipped, noSweepPointText(solver), 0, kQeWavelengthCount);
    } else {
      log.stage("qe_scan", StageStatus::kSolved, "", static_cast<int>(cell.qe.size()),
                kQeWavelengthCount);
    }
  }
  // Nothing is solved any more: the files are written without the solver's storage.
  coupledWork.release();
  // The equilibrium file shows the first sweep point; without one (no sweep, or a sweep that
  // solved no point) the equilibrium state, when there is one.
  if (results.empty() && equilibrium) results.push_back(std::move(*equilibrium));
  const bool written =
      writeResultFiles(outputFolder, results, cell, currentList, voltageList, ambient.illuminated,
                       ambient.computeQuantumEfficiency, console);
  summary.resultFilesWritten = written;
  const bool analysed = ac == nullptr || finishSmallSignal(outputFolder, *ac, device.kT, log);
  if (!written || !profiles.ok()) summary.writeFailed = true;
  return complete && written && profiles.ok() && analysed;
}

}  // namespace pvstack
