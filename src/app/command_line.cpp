// SPDX-License-Identifier: MIT
#include "app/command_line.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/simulation.h"
#include "device/mesh.h"
#include "device/temperature_models.h"
#include "io/ambient.h"
#include "io/console.h"
#include "io/device_file.h"
#include "io/diagnostics.h"
#include "io/folder_lock.h"
#include "io/safe_names.h"
#include "io/settings.h"
#include "io/whole_file.h"
#include "numerics/physical_constants.h"
#include "overrides/overrides.h"
#include "report/figures.h"
#include "report/plot_command.h"
#include "report/report.h"
#include "results/profile_output.h"
#include "results/result_files.h"
#include "results/run_summary.h"
#include "run_arguments/run_arguments.h"
#include "smallsignal/capacitance_table.h"
#include "sweep/run_file.h"

namespace pvstack {
namespace {

constexpr const char* kUsageBody =
    "\n"
    "Simulates a one-dimensional layered semiconductor device (drift-diffusion with\n"
    "defect states): thermal equilibrium, then the dark or illuminated current-voltage\n"
    "curve, optionally the quantum efficiency.\n"
    "\n"
    "  AMBIENT_FILE   operating conditions (.amb): illumination, temperature, contacts,\n"
    "                 voltages\n"
    "  DEVICE_FILE    XML layer stack (.dev)\n"
    "  SETTINGS_FILE  optional: solverMode maxIterations tolerance stepLimit fieldScale\n"
    "                 fieldEnhancementThreshold\n"
    "                 (solverMode 0: coupled Newton solver; 1: quasi-Fermi-level solver\n"
    "                 with thermionic-field emission at heterointerfaces)\n"
    "\n"
    "Results go to output/<ambient>_<device>/ (thermalEqui.csv, IV.csv, QE.csv,\n"
    "summary.json).\n"
    "Exit status: 0 success, 1 input error, 2 a solve failed or results not written.\n"
    "\n"
    "Options, before, between or after the file names:\n"
    "  -o, --output DIR\n"
    "                 write the result files to the folder DIR instead\n"
    "  -q, --quiet    print only the figures of merit (Voc, Jsc, FF, efficiency) on\n"
    "                 standard output; errors and warnings still go to standard error\n"
    "  --profiles LIST\n"
    "                 also write the band diagram (layout of thermalEqui.csv) of the\n"
    "                 sweep points in LIST to profiles/<voltage>.csv: comma-separated\n"
    "                 voltages of the sweep, and the words mpp (maximum power point,\n"
    "                 profiles/mpp.csv) and voc (the point nearest open circuit,\n"
    "                 profiles/voc.csv), e.g. --profiles 0,0.5,mpp,voc\n"
    "  --plot         after the run, draw the figures with gnuplot (jv.svg, bands.svg,\n"
    "                 carriers.svg, rates.svg, qe.svg) and write report.html\n"
    "  --set KEY=VALUE\n"
    "                 change one input value for this run, without touching the files\n"
    "                 (repeatable, applied in order), e.g. layer2.thickness=2.5,\n"
    "                 absorber.acceptors=1e15 (a layer by its name),\n"
    "                 layer3.defect1.density=1e14, ambient.temperature=320,\n"
    "                 ambient.voltages=0:0.02:1 (or 0,0.1,0.2),\n"
    "                 settings.tolerance=1e-8\n"
    "  --cv-freq F    capacitance-voltage: the small-signal admittance at F Hz at every\n"
    "                 voltage of the sweep, to CV.csv (with the Mott-Schottky fit in\n"
    "                 summary.json); solver mode 0 only\n"
    "  --cf FMIN:FMAX:PER_DECADE\n"
    "                 capacitance-frequency: the admittance from FMIN to FMAX Hz,\n"
    "                 PER_DECADE frequencies per decade, at every voltage, to CF.csv\n"
    "  --cf-list F1,F2,...\n"
    "                 the same at the listed frequencies (Hz)\n"
    "  --ac-traps kinetic|frozen\n"
    "                 trap states follow the signal with their own response times\n"
    "                 (kinetic, the default) or not at all (frozen)\n"
    "  --ac-series R, --ac-shunt R\n"
    "                 a series and a shunt resistance (ohm cm2) applied to the admittance\n"
    "  --qe-bias light|none\n"
    "                 the quantum-efficiency scan (QE flag 1) as with a chopped probe and a\n"
    "                 lock-in: the differential response to a weak monochromatic probe\n"
    "                 added to the run's own light (light) or to darkness (none, the\n"
    "                 default)\n"
    "  --qe-voltage V the scan's applied voltage (V, sign as the ambient's voltages;\n"
    "                 default 0)\n"
    "  --qe-range FIRST:LAST:STEP\n"
    "                 the scan's wavelengths in nm (default 300:1400:20)\n"
    "  --list-keys DEVICE_FILE\n"
    "                 list the keys --set accepts for the device, with their values\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "pvstack plot RESULT_FOLDER draws the figures and report.html of a finished run;\n"
    "pvstack plot SWEEP_FOLDER those of a sweep (curves for one axis, maps for two);\n"
    "pvstack plot FIT_FOLDER the figure of a fit (fit.svg).\n"
    "pvstack sweep SWEEP.toml runs a parameter sweep, pvstack fit FIT.toml fits input values\n"
    "to measured curves, pvstack run RUN.toml runs a saved setup and pvstack run --from\n"
    "RESULT_FOLDER a finished run again (each with --help).\n";

// The line the simulation prints with the figures of merit begins with this text.
constexpr std::string_view kFiguresOfMeritPrefix = "Voc:";

// Everything read from the input files, ready to run.
using Inputs = InputRecords;

// --list-keys DEVICE_FILE: prints the keys of the device; returns the exit status.
int listKeys(const std::vector<std::string>& files, Console& console, Diagnostics& diagnostics) {
  if (files.size() != 1) {
    reportUsageError("--list-keys takes one file name, the device file", diagnostics);
    return kExitInputError;
  }
  std::vector<Layer> layers;
  if (!readDeviceFile(files[0], layers, console, diagnostics)) return kExitInputError;
  printKeyList(console.stream(), files[0], layers);
  return kExitSuccess;
}

// The inputs and settings of the run, as summary.json records them.
void describeRun(const Arguments& args, const Inputs& in, const Device& device,
                 const std::string& outputFolder, RunSummary& s) {
  s.ambientPath = args.files[0];
  s.devicePath = args.files[1];
  if (args.files.size() > 2) s.settingsPath = args.files[2];
  for (const Override& o : args.overrides) s.overrides.push_back({o.key, o.value});
  s.outputFolder = outputFolder;
  std::error_code error;
  s.workingFolder = std::filesystem::current_path(error).string();
  for (const GivenOption& g : optionsInForce(args)) {
    // --set and the output folder have fields of their own.
    if (g.option->name == "--set" || g.option->name == "--output") continue;
    OptionRecord record{std::string(runFileKey(*g.option)), std::nullopt};
    if (g.option->takesValue) record.value = g.value;
    s.options.push_back(std::move(record));
  }
  s.solverMode = in.settings.solverMode;
  s.maxIterations = device.limits.maxIterations;
  s.tolerance = device.limits.tolerance;
  s.stepLimit = device.limits.stepLimit;
  s.fieldScale = device.limits.fieldScale;
  s.temperatureK = in.ambient.temperature;
  s.lightIntensity = in.ambient.intensity;
  s.illuminated = in.ambient.illuminated;
  s.generationInput = in.ambient.illuminated && in.ambient.generationInput;
  s.quantumEfficiency = in.ambient.computeQuantumEfficiency;
  if (args.qe.given()) s.qeConditions = args.qe;
  s.nodeCount = device.nodeCount;
  // Shared-node mesh: layer k ends at node layerEnd[k], the next one starts at the node after.
  s.layerBoundariesUm.push_back(device.x.front() * kMicronPerCm);
  for (std::size_t k = 0; k + 1 < device.layerEnd.size(); ++k) {
    s.layerBoundariesUm.push_back(device.x[device.layerEnd[k] + 1] * kMicronPerCm);
  }
  s.layerBoundariesUm.push_back(device.x.back() * kMicronPerCm);
}

// Removes what an earlier run left beside the result files (summary.json, profiles, figures,
// report), so that a failed or interrupted run never shows an earlier run's.
void removeEarlierExtras(const std::string& outputFolder) {
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(outputFolder) / kSummaryFileName, ignored);
  std::filesystem::remove(std::filesystem::path(outputFolder) / kCvFileName, ignored);
  std::filesystem::remove(std::filesystem::path(outputFolder) / kCfFileName, ignored);
  removeProfileFiles(outputFolder);
  report::removeReportFiles(outputFolder);
}

// After "pvstack: note: <folder>".
constexpr const char* kIncompleteFolderText =
    ": summary.json is not written, as a file of the run could not be written (named above); "
    "run again once the folder can take the files";

// Builds the device and runs the simulation into outputFolder, then writes summary.json;
// returns the exit status.
int solve(const Arguments& args, Inputs& in, const std::string& outputFolder,
          std::chrono::steady_clock::time_point start, Console& console) {
  // The thermal energy of the run, formed here once: the device carries it (Device::kT), and
  // every solver and scratch device reads it from there.
  const double kT = in.ambient.temperature * kBoltzmannEvPerK;
  // With the temperature models on, the device is built from the layers' values at the run's
  // temperature (checked with the inputs); they must live as long as the device.
  std::vector<LayerAtTemperature> at;
  std::vector<Layer> layersAtT;
  if (in.settings.temperatureModels != 0) {
    layersAtTemperature(in.layers, in.ambient.temperature, at);
    layersAtT = withValuesAtTemperature(in.layers, at);
  }
  Device device = buildDevice(at.empty() ? in.layers : layersAtT, kT);
  device.limits = in.settings.limits;
  device.fieldEnhancementThreshold = in.settings.fieldEnhancementThreshold;
  RunSummary summary;
  describeRun(args, in, device, outputFolder, summary);
  if (!at.empty()) summary.temperatureModels = at;
  removeEarlierExtras(outputFolder);
  in.ambient.qe = args.qe;
  SmallSignalRun smallSignal;
  smallSignal.request = args.smallSignal;
  adoptCircuitResistances(smallSignal.request, in.ambient.seriesResistance,
                          in.ambient.shuntResistance);
  const bool complete = runSimulation(device, outputFolder, in.settings.solverMode, in.ambient,
                                      args.profiles ? *args.profiles : ProfileRequest{}, summary,
                                      &smallSignal, console);
  summary.exitStatus = complete ? kExitSuccess : kExitSolverFailure;
  summary.runSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A folder with a file missing gets no summary.json: its presence says the run's files are
  // whole, and a sweep runs a point without one again.
  if (summary.writeFailed) {
    std::cerr << "pvstack: note: " << outputFolder << kIncompleteFolderText << '\n';
    return kExitSolverFailure;
  }
  // The folder exists since it was locked; made again should it have been removed meanwhile.
  std::error_code ignored;
  std::filesystem::create_directories(outputFolder, ignored);
  const bool written = writeResultFile(outputFolder + "/" + kSummaryFileName, summaryJson(summary));
  return complete && written ? kExitSuccess : kExitSolverFailure;
}

// After "pvstack: error: <folder>: <problem>".
constexpr const char* kNothingSolvedText = "; nothing is solved";

// Checks, before anything is solved or removed, that the result folder and the subfolders the
// run will write into (profiles/ with --profiles, plots/ with --plot) take a file: a read-only
// folder, a file standing where a subfolder must go, a full disk or a file-size limit is found
// now rather than after the run. A subfolder made for the check is removed again. The problem
// as "<folder>: <what is wrong>", or nothing.
std::optional<std::string> outputFolderProblem(const Arguments& args,
                                               const std::string& outputFolder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders{outputFolder};
  if (args.profiles && !args.profiles->empty()) {
    folders.push_back(fs::path(outputFolder) / kProfilesFolderName);
  }
  if (args.plot) folders.push_back(fs::path(outputFolder) / report::kPlotsFolderName);
  for (const fs::path& folder : folders) {
    std::error_code error;
    if (fs::exists(folder, error) && !fs::is_directory(folder, error)) {
      return folder.string() + ": a file of this name stands where the run must make a folder" +
             kNothingSolvedText;
    }
    const bool made = fs::create_directories(folder, error);
    if (error) {
      return folder.string() + ": the folder cannot be created (" + error.message() + ")" +
             kNothingSolvedText;
    }
    const std::string why = folderWriteProblem(folder);
    if (made) fs::remove(folder, error);
    if (!why.empty()) {
      return folder.string() + ": no file can be written into the folder (" + why + ")" +
             kNothingSolvedText;
    }
  }
  return std::nullopt;
}

}  // namespace

int runCommandLine(int argc, const char* const* argv, Console& out, Diagnostics& diagnostics) {
  const auto start = std::chrono::steady_clock::now();
  if (argc >= 2 && std::string_view(argv[1]) == "plot") {
    return report::runPlotCommand(argc, argv, out);
  }
  const std::optional<Arguments> args = parseArguments(argc, argv, diagnostics);
  if (!args) return kExitInputError;
  if (args->help) {
    out << kUsageLine << '\n' << kUsageBody;
    return kExitSuccess;
  }
  if (args->version) {
    out << "pvstack " << kProgramVersion << '\n';
    return kExitSuccess;
  }
  if (args->listKeys) return listKeys(args->files, out, diagnostics);
  // With --quiet standard output shows only the figures of merit.
  std::optional<FilteredConsole> quiet;
  if (args->quiet) quiet.emplace(out.stream(), kFiguresOfMeritPrefix);
  Console& console = quiet ? quiet->console() : out;
  if (!checkFileCount(*args, console, diagnostics)) return kExitInputError;
  const std::string& ambientPath = args->files[0];
  const std::string& devicePath = args->files[1];

  Inputs in;
  if (!checkInputs(*args, in, nullptr, console, diagnostics)) return kExitInputError;
  const std::string outputFolder =
      args->outputFolder ? *args->outputFolder : outputFolderName(ambientPath, devicePath);
  // One writer per result folder: a second run given the same folder refuses it before it
  // removes or writes anything there. The lock is held until the figures are drawn.
  FolderLockResult locked = lockFolder(outputFolder);
  if (locked.status != FolderLockStatus::kLocked) {
    diagnostics << "pvstack: error: " << locked.problem << '\n';
    return locked.status == FolderLockStatus::kInUse ? kExitInputError : kExitSolverFailure;
  }
  // A run removes and writes the files of these subfolders: a link would carry that elsewhere.
  if (const auto problem =
          linkedSubfolderProblem(outputFolder, {kProfilesFolderName, report::kPlotsFolderName})) {
    diagnostics << "pvstack: error: " << *problem << '\n';
    return kExitInputError;
  }
  if (const auto problem = outputFolderProblem(*args, outputFolder)) {
    diagnostics << "pvstack: error: " << *problem << '\n';
    return kExitSolverFailure;
  }
  int status = kExitSuccess;
  try {
    status = solve(*args, in, outputFolder, start, console);
  } catch (const std::bad_alloc&) {
    diagnostics << "pvstack: error: out of memory while solving\n";
    return kExitSolverFailure;
  }
  if (args->plot) {
    const int drawn = report::plot(outputFolder, kExitSolverFailure, console);
    if (status == kExitSuccess) status = drawn;
  }
  return status;
}

}  // namespace pvstack
