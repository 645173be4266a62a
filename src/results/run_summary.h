// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/temperature_models.h"
#include "io/ambient.h"
#include "results/names.h"

// The outcome of one run as a value: what was asked, what each stage did, the figures of merit
// and the true efficiency. The run fills it as it goes; summary.json is written from it, also
// when a stage fails, so that a script tells a good run from a failed one without reading the
// console.

namespace pvstack {

inline constexpr const char* kProgramVersion = "0.1.0";
// Power of the reference sun against which the console and IV.csv read the efficiency.
inline constexpr double kReferenceSunMwPerCm2 = 100.0;
// A spectrum whose power differs from the reference sun by more than this fraction gets a note
// that the printed efficiency is not Pmax / Pin.
inline constexpr double kSunPowerNoteFraction = 0.01;

enum class StageStatus {
  kSolved,   // every solve of the stage converged
  kFailed,   // a solve did not converge: the stage ended there (message says where)
  kSkipped,  // the stage did not run: an earlier stage ended the run, or the solver mode
             // computes no sweep point (message says which)
};

// Word written for a status in summary.json: "solved", "failed", "skipped".
const char* statusWord(StageStatus status);

struct StageOutcome {
  std::string name;  // "equilibrium", "dark_sweep", "short_circuit", "light_sweep", "qe_scan"
  StageStatus status = StageStatus::kSolved;
  std::string message;       // empty when solved
  int pointsSolved = -1;     // sweeps and the scan: points solved; -1 for single solves
  int pointsRequested = -1;  // sweeps: voltages in the list; the scan: wavelengths
};

// A band diagram written by --profiles: profiles/<file>.
struct ProfileFileRecord {
  std::string request;   // as asked: a voltage as written in the list, "mpp" or "voc"
  double voltage = 0.0;  // V, the sweep voltage whose state the file holds
  std::string file;      // path relative to the result folder
};

// Figures of merit of a light sweep (mA/cm^2, V, %, mW/cm^2); Vmp and Jmp only when a point
// delivers power.
struct FiguresOfMerit {
  double voc = 0.0;
  double jsc = 0.0;
  double fillFactor = 0.0;
  double pmax = 0.0;
  std::optional<double> vmp, jmp;
};

// The Mott-Schottky line of the C-V analysis: 1/C^2 against V over [vMin, vMax] (V).
struct MottSchottkyRecord {
  double dopingPerCm3 = 0.0;
  double builtInV = 0.0;
  double vMin = 0.0, vMax = 0.0;
  int points = 0;
  double slope = 0.0, intercept = 0.0;  // 1/C^2 = slope V + intercept, cm^4/F^2 (per V)
  double rSquared = 0.0;
  double localDopingMin = 0.0, localDopingMax = 0.0;  // cm^-3, between neighbouring voltages
  bool depletionLine = false;                         // false: N and Vbi say nothing of the doping
  // The layer whose permittivity W and N rest on: its number from 1 at the front (0: none
  // known), its name, and eps/eps0.
  int layerNumber = 0;
  std::string layerName;
  double relativePermittivity = 0.0;
};

// One bias of the C-f analysis: C at its lowest and highest frequency (F/cm^2) and the
// frequency where -w dC/dw is largest (Hz; nothing with fewer than three frequencies).
struct CapacitanceStepRecord {
  double voltage = 0.0;
  double lowFrequencyCapacitance = 0.0;
  double highFrequencyCapacitance = 0.0;
  std::optional<double> inflectionHz;
};

// The values of a C-V or C-f table below the analysis' resolution, written as 0: how many G
// and C, and the largest resolution among their rows (S/cm^2; nothing when none is).
struct ResolutionRecord {
  int conductances = 0;
  int capacitances = 0;
  std::optional<double> largestResolution;
};

// The small-signal analyses of a run (--cv-freq, --cf).
struct SmallSignalRecord {
  std::string traps;                    // "kinetic" or "frozen"
  std::optional<double> cvFrequencyHz;  // nothing: no C-V
  std::vector<double> cfFrequencies;    // Hz; empty: no C-f
  double seriesOhmCm2 = 0.0;
  std::optional<double> shuntOhmCm2;
  std::optional<MottSchottkyRecord> mottSchottky;
  std::vector<CapacitanceStepRecord> steps;
  // Of CV.csv and CF.csv; nothing for a table the run does not write.
  std::optional<ResolutionRecord> cvBelowResolution, cfBelowResolution;
};

// The external circuit of the current-voltage points (ohm cm^2), recorded only when the run has
// one (a series resistance or a shunt), and the state of each point written to IV.csv.
struct CircuitPointRecord {
  double voltage = 0.0;        // V, applied (as in IV.csv)
  double deviceVoltage = 0.0;  // V, across the device: voltage less the series drop
  double current = 0.0;        // mA/cm^2, terminal (as in IV.csv, at full precision)
};
struct CircuitRecord {
  double seriesOhmCm2 = 0.0;
  std::optional<double> shuntOhmCm2;  // nothing: no shunt
  // V, the device voltage of the short circuit (light runs whose short circuit solved).
  std::optional<double> shortCircuitDeviceVoltage;
  std::vector<CircuitPointRecord> points;
};

// One --set value of the run: the key and the value text as given on the command line.
struct OverrideRecord {
  std::string key;
  std::string text;
};

// One option of the run as given on its command line (its last occurrence): the name without
// "--" and the value text, nothing for a flag.
struct OptionRecord {
  std::string name;
  std::optional<std::string> value;
};

struct RunSummary {
  // What was asked.
  std::string ambientPath, devicePath, settingsPath;  // settingsPath empty: none given
  // The folder the run was started in (absolute): the paths above and the output folder, when
  // relative, are relative to it.
  std::string workingFolder;
  // The run's options in force besides --set and the output folder (which have their own
  // fields): what a rerun gives again.
  std::vector<OptionRecord> options;
  // The --set values in the order given (a later one of the same key won); the solver
  // settings and conditions below are those in force after them.
  std::vector<OverrideRecord> overrides;
  std::string outputFolder;
  int solverMode = 0;
  double maxIterations = 0.0, tolerance = 0.0, stepLimit = 0.0, fieldScale = 0.0;
  double temperatureK = 0.0;
  double lightIntensity = 1.0;  // the factor on the illumination file; in the file when not 1
  bool illuminated = false, generationInput = false, quantumEfficiency = false;
  // The quantum-efficiency scan's options, when any was given (summary.json then has them).
  std::optional<QeRequest> qeConditions;
  int nodeCount = 0;
  std::vector<double> layerBoundariesUm;  // every layer's front, then the back of the last
  // With the temperature models on: per layer, the parameters and the material values used at
  // the run's temperature; nothing with the models off (summary.json then has no such key).
  std::optional<std::vector<LayerAtTemperature>> temperatureModels;
  // What happened.
  std::vector<StageOutcome> stages;
  std::optional<FiguresOfMerit> figures;  // light runs whose short circuit solved
  // Incident power of the spectrum, mW/cm^2; nothing for a dark run or a generation table.
  std::optional<double> incidentPowerMwPerCm2;
  // Multiplies the IV.csv currents into the convention with the generation current positive
  // (forward dark current negative): 1 for a light run, whose currents are sign-corrected;
  // -polarity for a dark run, whose currents keep the solvers' sign.
  int currentSignGenerationPositive = 1;
  // Solves of the short circuit and of the sweep points, the smaller-step retries included (the
  // quantum-efficiency scan is not counted).
  int biasPointSolves = 0;
  // Newton iterations of the coupled solver over the whole run (equilibrium excluded; in mode 1
  // only its coupled seed solves).
  long newtonIterations = 0;
  std::vector<ProfileFileRecord> profiles;
  std::optional<SmallSignalRecord> smallSignal;  // only when asked for
  std::optional<CircuitRecord> circuit;          // only with a series resistance or a shunt
  bool resultFilesWritten = false;  // thermalEqui.csv, IV.csv (and QE.csv) written whole
  // A file of the run (a result file, a band diagram, CV.csv or CF.csv) could not be written:
  // the folder is incomplete, and no summary.json is written for it. Not in summary.json.
  bool writeFailed = false;
  double runSeconds = 0.0;
  int exitStatus = 0;
};

// Pmax / Pin in %, when the run has figures and its light an incident power.
std::optional<double> trueEfficiencyPercent(const RunSummary& s);

// The power a spectrum carries, mW/cm^2: the sum over its points of photon flux x h c / λ, read
// from the table as it stands (the run applies the light intensity to it first, see
// applyLightIntensity). Nothing in generation-input mode (a table of rates carries no incident
// power).
std::optional<double> incidentPower(const Ambient& ambient);

// The note printed on standard error after the figures of merit when the efficiency that the
// console and IV.csv show (Pmax read against 100 mW/cm^2) is not Pmax / Pin: the light comes from
// a generation table, or the spectrum's power differs from 100 mW/cm^2 by more than 1 %.
// Nothing otherwise.
std::optional<std::string> efficiencyNote(const RunSummary& s);

// The summary as a JSON document (two-space indentation, newline at the end).
std::string summaryJson(const RunSummary& s);

// The outcome of the stage name, or nothing when the run did not list it.
const StageOutcome* findStage(const RunSummary& s, const std::string& name);

}  // namespace pvstack
