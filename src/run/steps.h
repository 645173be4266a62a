// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/profile.h"
#include "io/ambient.h"
#include "io/console.h"
#include "results/cell_result.h"
#include "results/profile_output.h"
#include "results/run_summary.h"
#include "run/bias_solver.h"
#include "run/external_circuit.h"
#include "smallsignal/capacitance_table.h"

// The steps a run is made of (thermal equilibrium, the sweeps, the light set-up and the
// quantum-efficiency scan) and what they work on. A protocol (run/protocol.h) lists them.
//
// A step is a type with
//   static constexpr const char* kName;            its name in a protocol's listing
//   StepOutcome run(RunContext& context) const;    does its part: solves on context.device,
//       prints its progress on context.log.console, records its stage (if it has one) in
//       context.log.summary and fills the curves and the cell result it is responsible for;
//   void skip(RunContext& context) const;          an earlier step ended the run: solves
//       nothing and records its stage, if it has one, as skipped for context.endedBy.
// Steps hold no state of their own: what one step leaves for a later one is in the context.

namespace pvstack {

inline constexpr const char* kDarkConditionText = "Function:Dark Condition\n";
inline constexpr const char* kLightConditionText = "Function:Light Condition\nCalculating Jsc ";
inline constexpr const char* kInitializationFailedText = "Failed in initialization!\n";

// What a step tells the protocol.
enum class StepOutcome {
  kDone,        // the step did all it had to (or had nothing to do); the run goes on
  kIncomplete,  // a solve failed (reported, recorded): the run goes on, and fails in the end
  kEndRun,      // a solve failed that every later step needs: the later steps are skipped
                // and the run ends without result files
};

// What a run records beside its console texts and result files: the outcome of each stage
// (for summary.json) and the band diagrams asked for with --profiles.
struct RunLog {
  Console& console;  // the run's progress texts
  RunSummary& summary;
  ProfileWriter& profiles;
  // The equilibrium state, written only when no sweep point is: released once one is kept.
  std::optional<Profile> equilibrium;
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

// What the steps of one run share: the device and its surroundings, the solver with the storage
// it keeps between steps, the record of the run, and what the steps hand on to the result files.
struct RunContext {
  const std::string& outputFolder;  // names the run in its messages
  Device& device;
  const Ambient& ambient;
  SweepSolver solver;  // owns the coupled work storage and the split-interface copy
  RunLog log;
  // The state the equilibrium file shows: the first sweep point, once one is solved.
  std::vector<Profile> results;
  CellResult cell;
  std::vector<double> currentList;  // mA/cm^2, one per solved sweep point
  std::vector<double> voltageList;  // V, the user's voltages of those points
  // V, the device voltage of each of those points (the user's voltage less the series
  // resistance's drop, in the user's sign); filled only when the run has an external circuit.
  std::vector<double> deviceVoltageList;
  // Dark sweep: -1 when the front contact is n-type and the back p-type (the user's forward
  // bias is then negative at x = 0), 1 otherwise; set by the equilibrium.
  int darkPolarity = 1;
  // Light sweep: the short-circuit current (A/cm^2, the solvers' sign) and its sign.
  double jsc = 0.0;
  int lightPolarity = 1;
  // The short-circuit state through the external circuit: where the light sweep starts.
  CircuitState shortCircuit;
  // Why the run ended early (set by the step that ended it): what the skipped steps record.
  std::string endedBy;
};

// Starting guess, then thermal equilibrium; records "equilibrium". A failed equilibrium leaves
// the run to go on from the state its iteration reached (kIncomplete).
struct EquilibriumStep {
  static constexpr const char* kName = "equilibrium";
  StepOutcome run(RunContext& context) const;
  void skip(RunContext& context) const;
};

// The dark current-voltage sweep over the ambient's voltages; records "dark_sweep".
struct DarkSweepStep {
  static constexpr const char* kName = "dark_sweep";
  StepOutcome run(RunContext& context) const;
  void skip(RunContext& context) const;
};

// The generation rate under the ambient's light (or its generation table), on the device and
// its split-interface copy. Records no stage.
struct LightGenerationStep {
  static constexpr const char* kName = "light_generation";
  StepOutcome run(RunContext& context) const;
  void skip(RunContext&) const {}
};

// Starts the light state from the dark one with a decoupled solve at 0 V. Records no stage.
struct LightWarmUpStep {
  static constexpr const char* kName = "light_warm_up";
  StepOutcome run(RunContext& context) const;
  void skip(RunContext&) const {}
};

// The coupled solve at 0 V under light: the short-circuit current and the light sweep's sign;
// records "short_circuit". Its failure ends the run.
struct ShortCircuitStep {
  static constexpr const char* kName = "short_circuit";
  StepOutcome run(RunContext& context) const;
  void skip(RunContext& context) const;
};

// The light current-voltage sweep, Voc at its first sign change, and the figures of merit;
// records "light_sweep".
struct LightSweepStep {
  static constexpr const char* kName = "light_sweep";
  StepOutcome run(RunContext& context) const;
  void skip(RunContext& context) const;
};

// The sweeps have ended: the band diagrams that need the whole sweep (mpp) are written, and the
// requested ones no sweep point gave are noted. Records no stage.
struct ProfilesEndStep {
  static constexpr const char* kName = "profiles_end";
  StepOutcome run(RunContext& context) const;
  void skip(RunContext&) const {}
};

// The quantum-efficiency scan: at 0 V in the dark, or under the conditions of the ambient's
// QeRequest (bias light, voltage, wavelengths); records "qe_scan". On a light run at 0 V with a
// spectrum, notes on stderr a quantum efficiency whose current from the spectrum differs from
// the J-V Jsc by more than 5 %.
struct QeScanStep {
  static constexpr const char* kName = "qe_scan";
  StepOutcome run(RunContext& context) const;
  void skip(RunContext& context) const;
};

// Reports on stderr, in the form of the input errors, a failure that the console shows in the
// run's own words, naming the run by its result folder.
void reportStageFailure(const std::string& outputFolder, const std::string& what);

// The starting guess of the equilibrium vacuum level: at each contact the level that puts
// the Fermi level where the local doping alone would (charge neutrality), and a straight
// line between the two.
void writeEquilibriumStartGuess(Device& device);

// Generation-input mode: the table of rates (cm^-3 s^-1) at depths (cm) stretched to the
// device thickness and sampled at every node.
void applyGenerationTable(Device& d, const std::vector<double>& positions,
                          const std::vector<double>& rates);

// The open-circuit voltage between sweep points i-1 and i, where the current changes sign:
// the zero of I(i-1) - A (exp(V - V(i-1)) - 1) through both points (voltages in V). Nothing
// for i = 0, where no earlier point exists.
std::optional<double> openCircuitVoltage(const std::vector<double>& voltages,
                                         const std::vector<double>& currents, std::size_t i);

}  // namespace pvstack
