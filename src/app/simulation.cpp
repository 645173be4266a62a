// SPDX-License-Identifier: MIT
#include "app/simulation.h"

#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/protocol_builder.h"
#include "results/cell_result.h"
#include "results/profile_output.h"
#include "results/result_files.h"
#include "results/run_summary.h"
#include "run/bias_solver.h"
#include "run/protocol.h"
#include "run/steps.h"

namespace pvstack {
namespace {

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
  record.seriesOhmCm2 = ac.request.seriesOhmCm2.value_or(0.0);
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

// The external circuit and each written point's device voltage, for a run that has a circuit.
void recordCircuit(const RunContext& run, RunSummary& summary) {
  const ExternalCircuit circuit = externalCircuit(run.ambient);
  if (!circuit.present()) return;
  CircuitRecord record;
  record.seriesOhmCm2 = circuit.seriesOhmCm2;
  if (circuit.shuntOhmCm2 != kNoShunt) record.shuntOhmCm2 = circuit.shuntOhmCm2;
  const StageOutcome* shortCircuit = findStage(summary, "short_circuit");
  if (shortCircuit != nullptr && shortCircuit->status == StageStatus::kSolved) {
    // The light sweep's voltages are -polarity times the solvers'.
    record.shortCircuitDeviceVoltage = -run.lightPolarity * run.shortCircuit.deviceVoltage;
  }
  for (std::size_t k = 0; k < run.deviceVoltageList.size(); ++k) {
    record.points.push_back({run.voltageList[k], run.deviceVoltageList[k], run.currentList[k]});
  }
  summary.circuit = record;
}

}  // namespace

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
  // From here on the table is the light the cell receives: generation and Pin follow it.
  applyLightIntensity(ambient);
  const Protocol protocol = buildProtocol(ambient);
  console << kStartSolveText << outputFolder << '\n';
  summary.illuminated = ambient.illuminated;
  summary.generationInput = ambient.illuminated && ambient.generationInput;
  summary.incidentPowerMwPerCm2 = incidentPower(ambient);
  ProfileWriter profiles(outputFolder, profileRequest, summary);
  if (ac != nullptr) ac->contacts = ambient.contacts.velocities;
  // An earlier run's results must not pass for this run's when it fails or is interrupted; a
  // file that cannot be removed is reported again, and fails the run, when the files are written.
  removeResultFiles(outputFolder);
  RunContext run{outputFolder, device, ambient, makeSweepSolver(solverMode, device.nodeCount),
                 RunLog{console, summary, profiles, std::nullopt, ac}};
  const StepOutcome outcome = runProtocol(protocol, run);
  // The summary counts the coupled Newton iterations of every step, however the run ends.
  summary.newtonIterations = storage(run.solver).newtonIterations();
  recordCircuit(run, summary);
  if (outcome == StepOutcome::kEndRun) return false;
  // Nothing is solved any more: the files are written without the solver's storage.
  storage(run.solver).releaseCoupledWork();
  // The equilibrium file shows the first sweep point; without one (no sweep, or a sweep that
  // solved no point) the equilibrium state, when there is one.
  if (run.results.empty() && run.log.equilibrium) {
    run.results.push_back(std::move(*run.log.equilibrium));
  }
  const bool written =
      writeResultFiles(outputFolder, run.results, run.cell, run.currentList, run.voltageList,
                       ambient.illuminated, ambient.computeQuantumEfficiency, console);
  summary.resultFilesWritten = written;
  const bool analysed = ac == nullptr || finishSmallSignal(outputFolder, *ac, device.kT, run.log);
  if (!written || !profiles.ok()) summary.writeFailed = true;
  return outcome == StepOutcome::kDone && written && profiles.ok() && analysed;
}

}  // namespace pvstack
