// SPDX-License-Identifier: MIT
#include "app/command_line.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <locale>
#include <new>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/profile_output.h"
#include "app/result_files.h"
#include "app/run_summary.h"
#include "app/simulation.h"
#include "device/mesh.h"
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
#include "report/report.h"
#include "smallsignal/capacitance_table.h"

namespace pvstack {
namespace {

constexpr const char* kUsageLine = "Usage: pvstack AMBIENT_FILE DEVICE_FILE [SETTINGS_FILE]";
constexpr const char* kPlotUsageLine = "Usage: pvstack plot RESULT_FOLDER";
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
    "  --list-keys DEVICE_FILE\n"
    "                 list the keys --set accepts for the device, with their values\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "pvstack plot RESULT_FOLDER draws the figures and report.html of a finished run;\n"
    "pvstack plot SWEEP_FOLDER those of a sweep (curves for one axis, maps for two);\n"
    "pvstack plot FIT_FOLDER the figure of a fit (fit.svg).\n"
    "pvstack sweep SWEEP.toml runs a parameter sweep, pvstack fit FIT.toml fits input values\n"
    "to measured curves (each with --help).\n";

// The line the simulation prints with the figures of merit begins with this text.
constexpr std::string_view kFiguresOfMeritPrefix = "Voc:";

// Memory a run holds per mesh node, in bytes: the main and the split-interface device, the
// solver work arrays and the Profiles a sweep keeps; it does not grow with the number of sweep
// points. Measured as the peak resident size of runs on a mesh of 1.1e5 nodes: 0.83 kB per
// node for a dark and 0.94 kB for a light run in solver mode 0, 1.37 kB in mode 1 (which holds
// both devices throughout); rounded up, with room for the small-signal analysis's storage.
constexpr double kBytesPerNode = 1800.0;
constexpr double kBytesPerGigabyte = 1e9;

void eraseFirst(std::string& text, std::string_view part) {
  const std::size_t at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
}

// What the command line asks for.
struct Arguments {
  std::vector<std::string> files;
  std::optional<std::string> outputFolder;
  std::optional<ProfileRequest> profiles;
  bool plot = false;
  std::vector<Override> overrides;
  bool quiet = false;
  bool listKeys = false;
  bool help = false;
  bool version = false;
  SmallSignalRequest smallSignal;
  bool smallSignalOptions = false;  // an --ac-* option was given
};

// The value of an option given as "--name VALUE" or "--name=VALUE" at argv[i] (i moves past a
// separate value); nothing when the value is missing.
std::optional<std::string> optionValue(std::string_view name, int argc, const char* const* argv,
                                       int& i) {
  const std::string_view arg = argv[i];
  if (arg.size() > name.size() && arg[name.size()] == '=') {
    return std::string(arg.substr(name.size() + 1));
  }
  if (i + 1 >= argc) return std::nullopt;
  return std::string(argv[++i]);
}

bool isOption(std::string_view arg, std::string_view name) {
  return arg == name ||
         (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

// A resistance in ohm cm^2 (>= 0 for the series one, > 0 for the shunt).
std::optional<double> parseResistance(const std::string& text, bool mayBeZero) {
  char* end = nullptr;
  const double r = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(r) || r < 0.0 || (!mayBeZero && r == 0.0)) {
    return std::nullopt;
  }
  return r;
}

// The small-signal options (--cv-freq, --cf, --cf-list, --ac-traps, --ac-series, --ac-shunt):
// true when argv[i] is one of them; problem is set when its value is wrong.
bool parseSmallSignalOption(int argc, const char* const* argv, int& i, Arguments& a,
                            std::string& problem) {
  const std::string_view arg = argv[i];
  for (const std::string_view name :
       {"--cv-freq", "--cf", "--cf-list", "--ac-traps", "--ac-series", "--ac-shunt"}) {
    if (!isOption(arg, name)) continue;
    const std::optional<std::string> value = optionValue(name, argc, argv, i);
    const std::string option(name);
    if (!value) {
      problem = "the option " + option + " needs a value";
      return true;
    }
    std::string why;
    if (name == "--cv-freq") {
      const auto f = parseFrequencyList(*value, why);
      if (!f && why.ends_with(kAboveMaxFrequencyText)) {
        problem = "--cv-freq " + why;
      } else if (!f || f->size() != 1) {
        problem = "--cv-freq \"" + *value + "\": give one frequency > 0 Hz, e.g. --cv-freq 1e5";
      } else {
        a.smallSignal.cvFrequencyHz = f->front();
      }
    } else if (name == "--cf" || name == "--cf-list") {
      const auto f =
          name == "--cf" ? parseFrequencyRange(*value, why) : parseFrequencyList(*value, why);
      if (!f) {
        problem = option + " " + why;
      } else {
        a.smallSignal.cfFrequenciesHz = *f;
      }
    } else if (name == "--ac-traps") {
      a.smallSignalOptions = true;
      if (*value == "kinetic") {
        a.smallSignal.traps = TrapResponse::kKinetic;
      } else if (*value == "frozen") {
        a.smallSignal.traps = TrapResponse::kFrozen;
      } else {
        problem = "--ac-traps \"" + *value + "\": give kinetic or frozen";
      }
    } else {
      a.smallSignalOptions = true;
      const bool series = name == "--ac-series";
      const auto r = parseResistance(*value, series);
      if (!r) {
        problem = option + " \"" + *value + "\": give a resistance in ohm cm2, " +
                  (series ? ">= 0" : "> 0");
      } else if (series) {
        a.smallSignal.seriesOhmCm2 = *r;
      } else {
        a.smallSignal.shuntOhmCm2 = *r;
      }
    }
    return true;
  }
  return false;
}

void reportUsageError(const std::string& problem) {
  std::cerr << "pvstack: error: " << problem << '\n'
            << kUsageLine << "  (pvstack --help lists the options)\n";
}

// Splits the arguments into options and file names; nothing when an argument is wrong (the
// reason has been reported with the usage line).
std::optional<Arguments> parseArguments(int argc, const char* const* argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg == "--version") {
      a.version = true;
    } else if (arg == "--list-keys") {
      a.listKeys = true;
    } else if (arg == "--set" || arg.starts_with("--set=")) {
      const bool joined = arg != "--set";
      if (!joined && i + 1 >= argc) {
        reportUsageError("the option --set needs KEY=VALUE");
        return std::nullopt;
      }
      const std::string_view setting = joined ? arg.substr(6) : std::string_view(argv[++i]);
      std::optional<Override> o = parseOverride(setting);
      if (!o) {
        reportUsageError("--set \"" + std::string(setting) +
                         "\": give KEY=VALUE with no space around the key, e.g. --set "
                         "layer2.thickness=2.5 (pvstack --list-keys DEVICE_FILE lists the keys)");
        return std::nullopt;
      }
      a.overrides.push_back(std::move(*o));
    } else if (arg == "-q" || arg == "--quiet") {
      a.quiet = true;
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
        reportUsageError("the option " + std::string(arg) + " needs a folder name");
        return std::nullopt;
      }
      a.outputFolder = argv[++i];
    } else if (arg.starts_with("--output=") && arg.size() > 9) {
      a.outputFolder = std::string(arg.substr(9));
    } else if (arg == "--plot") {
      a.plot = true;
    } else if (arg == "--profiles" || arg.starts_with("--profiles=")) {
      std::string_view list;
      if (arg == "--profiles") {
        if (i + 1 >= argc) {
          reportUsageError("--profiles: the option needs a list of voltages (and mpp, voc)");
          return std::nullopt;
        }
        list = argv[++i];
      } else {
        list = arg.substr(std::string_view("--profiles=").size());
      }
      std::string problem;
      a.profiles = parseProfileList(list, problem);
      if (!a.profiles) {
        reportUsageError("--profiles: " + problem);
        return std::nullopt;
      }
    } else if (std::string problem; parseSmallSignalOption(argc, argv, i, a, problem)) {
      if (!problem.empty()) {
        reportUsageError(problem);
        return std::nullopt;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      reportUsageError("unknown option \"" + std::string(arg) + "\"");
      return std::nullopt;
    } else {
      a.files.emplace_back(arg);
    }
  }
  return a;
}

// The memory this process may use, in bytes: the machine's physical memory, or less when the
// address-space or data-size limit of the process (ulimit -v, -d) is lower.
double availableMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageBytes = sysconf(_SC_PAGE_SIZE);
  double available = pages > 0 && pageBytes > 0
                         ? static_cast<double>(pages) * static_cast<double>(pageBytes)
                         : std::numeric_limits<double>::infinity();
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      available = std::min(available, static_cast<double>(limit.rlim_cur));
    }
  }
  return available;
}

// Refuses a mesh whose run would need more memory than the process may use: a run that
// would end in an allocation failure is better stopped before anything is solved.
std::optional<std::string> memoryProblem(const std::vector<Layer>& layers) {
  long long nodes = 1;
  for (const Layer& l : layers) nodes += layerMesh(l).intervals;
  const double need = static_cast<double>(nodes) * kBytesPerNode;
  const double available = availableMemoryBytes();
  if (need <= available) return std::nullopt;
  std::ostringstream text;
  text.precision(3);
  text << "the mesh of " << nodes << " nodes";
  text << " needs about " << need / kBytesPerGigabyte << " GB of memory, more than the "
       << available / kBytesPerGigabyte << " GB this process may use; use larger mesh sizes";
  return text.str();
}

// Everything read from the input files, ready to run.
using Inputs = InputRecords;

// Checks that the layers can be meshed within the memory of the process; false after
// reporting the problem under label.
bool checkMesh(const std::vector<Layer>& layers, const std::string& label) {
  if (const auto problem = meshProblem(layers)) {
    reportInputError(label, *problem);
    return false;
  }
  if (const auto problem = memoryProblem(layers)) {
    reportInputError(label, *problem);
    return false;
  }
  return true;
}

// The generation profile is stretched over the whole device (its depths scaled so that its
// last one falls on the back contact); a profile that ends more than this fraction away from
// the device thickness was most likely made for another device.
constexpr double kGenerationDepthMismatchFraction = 0.01;

// Warns on standard error when a generation profile's last depth and the device thickness
// differ by more than kGenerationDepthMismatchFraction of the thickness.
void warnGenerationDepthMismatch(const Ambient& ambient, const std::vector<Layer>& layers) {
  if (!ambient.illuminated || !ambient.generationInput || ambient.spectrumX.empty()) return;
  double thicknessUm = 0.0;
  for (const Layer& l : layers) thicknessUm += l.thickness.value;
  const double lastDepthUm = ambient.spectrumX.back() * kMicronPerCm;
  if (std::fabs(lastDepthUm - thicknessUm) <= kGenerationDepthMismatchFraction * thicknessUm) {
    return;
  }
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << "the generation profile ends at a depth of " << lastDepthUm << " µm, but the device is "
       << thicknessUm << " µm thick; the profile is stretched to the device thickness";
  reportInputWarning(ambient.illuminationPath, text.str());
}

// Reads and checks the input files, as they are, into in (with meshFirst the device's mesh
// too, before the settings file is read); false after reporting the first problem.
bool readInputFiles(const std::vector<std::string>& files, Inputs& in, bool meshFirst,
                    Console& console) {
  if (!readAmbientFile(files[0], in.ambient, console)) return false;
  if (!readDeviceFile(files[1], in.layers, console)) return false;
  if (meshFirst && !checkMesh(in.layers, files[1])) return false;
  // A settings file overwrites the solver settings of a device; what it leaves out keeps the
  // device's own defaults.
  const Device defaults;
  in.settings.maxIterations = defaults.maxIterations;
  in.settings.tolerance = defaults.tolerance;
  in.settings.stepLimit = defaults.stepLimit;
  in.settings.fieldScale = defaults.fieldScale;
  in.settings.fieldEnhancementThreshold = defaults.fieldEnhancementThreshold;
  return files.size() < 3 || readSettingsFile(files[2], in.settings);
}

// Applies the --set overrides to the inputs read and checks the mesh once they are all in
// (without overrides, unless meshChecked already); false after reporting the first problem.
// Warns of a generation profile that does not span the device as it then stands.
bool applyRunOverrides(const std::vector<std::string>& files,
                       const std::vector<Override>& overrides, Inputs& in, bool meshChecked) {
  const bool ok = overrides.empty() ? (meshChecked || checkMesh(in.layers, files[1]))
                                    : (applyOverrides(in, overrides) &&
                                       checkMesh(in.layers, files[1] + " (with the --set values)"));
  if (ok) warnGenerationDepthMismatch(in.ambient, in.layers);
  return ok;
}

// What makes the small-signal options unusable with these inputs.
std::optional<std::string> smallSignalProblem(const Arguments& args, const Inputs& in) {
  const SmallSignalRequest& r = args.smallSignal;
  if (!r.requested()) {
    if (args.smallSignalOptions) {
      return std::string(
          "--ac-traps, --ac-series and --ac-shunt need --cv-freq, --cf or --cf-list");
    }
    return std::nullopt;
  }
  const std::string option = r.cvFrequencyHz ? "--cv-freq" : "--cf";
  if (in.settings.solverMode != 0) {
    return option +
           ": the small-signal analysis linearises the coupled solver; it needs solver "
           "mode 0 (the settings file chooses mode " +
           std::to_string(in.settings.solverMode) + ")";
  }
  if (in.ambient.voltages.empty()) {
    return option + ": the ambient file " + args.files[0] + " lists no voltage to analyse";
  }
  return std::nullopt;
}

// --list-keys DEVICE_FILE: prints the keys of the device; returns the exit status.
int listKeys(const std::vector<std::string>& files, Console& console) {
  if (files.size() != 1) {
    reportUsageError("--list-keys takes one file name, the device file");
    return kExitInputError;
  }
  std::vector<Layer> layers;
  if (!readDeviceFile(files[0], layers, console)) return kExitInputError;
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
  s.solverMode = in.settings.solverMode;
  s.maxIterations = device.maxIterations;
  s.tolerance = device.tolerance;
  s.stepLimit = device.stepLimit;
  s.fieldScale = device.fieldScale;
  s.temperatureK = in.ambient.temperature;
  s.illuminated = in.ambient.illuminated;
  s.generationInput = in.ambient.illuminated && in.ambient.generationInput;
  s.quantumEfficiency = in.ambient.computeQuantumEfficiency;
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
  const double kT = in.ambient.temperature * kBoltzmannEvPerK;
  Device device = buildDevice(in.layers, kT);
  device.maxIterations = in.settings.maxIterations;
  device.tolerance = in.settings.tolerance;
  device.stepLimit = in.settings.stepLimit;
  device.fieldScale = in.settings.fieldScale;
  device.fieldEnhancementThreshold = in.settings.fieldEnhancementThreshold;
  RunSummary summary;
  describeRun(args, in, device, outputFolder, summary);
  removeEarlierExtras(outputFolder);
  SmallSignalRun smallSignal;
  smallSignal.request = args.smallSignal;
  const bool complete = runSimulation(device, outputFolder, in.settings.solverMode, in.ambient, kT,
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

// Draws the figures and report.html of the result folder (or of the sweep folder); the exit
// status of the drawing. Names the file drawn on console.
int plot(const std::string& folder, int failureStatus, Console& console) {
  std::string problem;
  const bool fit = report::isFitFolder(folder);
  const report::Outcome outcome = fit ? report::writeFitFigure(folder, problem)
                                  : report::isSweepFolder(folder)
                                      ? report::writeSweepReport(folder, problem)
                                      : report::writeReport(folder, problem);
  if (outcome == report::Outcome::kWritten) {
    console << (fit ? "figure: " : "report: ") << folder << "/"
            << (fit ? report::kFitFigureFileName : report::kReportFileName) << '\n';
    return kExitSuccess;
  }
  std::cerr << "pvstack: error: " << problem << '\n';
  return outcome == report::Outcome::kDrawingFailed ? failureStatus : kExitInputError;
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

// The number of file names: false after reporting too few or too many.
bool checkFileCount(const Arguments& args, Console& console) {
  if (args.files.size() < 2) {
    console << kNotEnoughArgumentsText << '\n';
    std::cerr << "pvstack: error: give an ambient file and a device file (pvstack --help)\n";
    return false;
  }
  if (args.files.size() > 3) {
    reportUsageError("too many file names (" + std::to_string(args.files.size()) +
                     "): give an ambient file, a device file and at most a settings file");
    return false;
  }
  return true;
}

// Everything a run checks before it touches its result folder: gnuplot for --plot, the input
// files with the --set values, --profiles against the voltages and the small-signal options
// against the settings. in holds the inputs afterwards; false after reporting the first problem.
// read, when given, holds the input files as read already (by an earlier check of the same
// files) and is not read again. The readers' console texts go to console.
bool checkInputs(const Arguments& args, Inputs& in, const Inputs* read, Console& console) {
  // Drawing needs gnuplot: better refused now than after a long run.
  if (args.plot && !report::findGnuplot()) {
    std::cerr << "pvstack: error: --plot: " << report::kGnuplotMissingText << '\n';
    return false;
  }
  try {
    // Read here, the device's mesh is checked as it is read when no override can change it.
    const bool meshFirst = read == nullptr && args.overrides.empty();
    if (read != nullptr) {
      in = *read;
    } else if (!readInputFiles(args.files, in, meshFirst, console)) {
      return false;
    }
    if (!applyRunOverrides(args.files, args.overrides, in, meshFirst)) return false;
  } catch (const std::bad_alloc&) {
    std::cerr << "pvstack: error: out of memory while reading the input files\n";
    return false;
  }
  if (args.profiles) {
    if (const auto problem = profileRequestProblem(*args.profiles, in.ambient, args.files[0])) {
      reportUsageError("--profiles: " + *problem);
      return false;
    }
  }
  if (const auto problem = smallSignalProblem(args, in)) {
    reportUsageError(*problem);
    return false;
  }
  return true;
}

// Holds what is written to a stream while it lives, and gives it back to the stream after.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(&text_)) {}
  ~StreamCapture() { stream_.rdbuf(saved_); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string text() const { return text_.str(); }

 private:
  std::ostream& stream_;
  std::stringbuf text_;
  std::streambuf* saved_;
};

// After "pvstack: error: <problem>" of a captured report, the problem (its first line).
constexpr std::string_view kErrorPrefix = "pvstack: error: ";

// pvstack plot RESULT_FOLDER.
int runPlotCommand(int argc, const char* const* argv, Console& console) {
  if (argc != 3 || std::string_view(argv[2]).starts_with("-")) {
    std::cerr << "pvstack: error: plot takes one result folder\n" << kPlotUsageLine << '\n';
    return kExitInputError;
  }
  // plot writes report.html and plots/ into the folder: not while a run, sweep or fit writes
  // there. A folder that is not there is left to plot's own message.
  FolderLockResult locked;
  std::error_code error;
  if (std::filesystem::is_directory(argv[2], error)) {
    locked = lockFolder(argv[2]);
    if (locked.status == FolderLockStatus::kInUse) {
      std::cerr << "pvstack: error: " << locked.problem << '\n';
      return kExitInputError;
    }
  }
  return plot(argv[2], kExitSolverFailure, console);
}

}  // namespace

std::string outputFolderName(const std::string& ambientPath, const std::string& devicePath) {
  std::string a = ambientPath;
  eraseFirst(a, ".amb");
  std::string d = devicePath;
  eraseFirst(d, ".dev");
  std::string name = "output/" + a + "_" + d;
  for (char& c : name) {
    if (c == '\\' || c == ':' || c == '.') c = '_';
  }
  return name;
}

std::optional<std::string> RunArgumentsCheck::problem(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  std::string captured;
  bool passed = false;
  {
    // What the readers would show on standard output is not wanted here.
    std::ostringstream dropped;
    Console console(dropped);
    const StreamCapture err(std::cerr);
    const std::optional<Arguments> args = parseArguments(argc, argv.data());
    if (args && (args->help || args->version || args->listKeys)) {
      passed = true;
    } else if (args && checkFileCount(*args, console)) {
      if (!read_ || files_ != args->files) {
        files_ = args->files;
        inputs_ = InputRecords{};
        read_ = true;
        try {
          readOk_ = readInputFiles(files_, inputs_, false, console);
        } catch (const std::bad_alloc&) {
          std::cerr << "pvstack: error: out of memory while reading the input files\n";
          readOk_ = false;
        }
        readReport_ = err.text();
      }
      if (!readOk_) {
        std::cerr << readReport_;
      } else {
        Inputs in;
        passed = checkInputs(*args, in, &inputs_, console);
      }
    }
    captured = err.text();
  }
  if (passed) return std::nullopt;
  const std::size_t at = captured.find(kErrorPrefix);
  if (at == std::string::npos) return std::string("the run's arguments are not accepted");
  const std::size_t begin = at + kErrorPrefix.size();
  return captured.substr(begin, captured.find('\n', begin) - begin);
}

int runCommandLine(int argc, const char* const* argv, Console& out) {
  const auto start = std::chrono::steady_clock::now();
  if (argc >= 2 && std::string_view(argv[1]) == "plot") return runPlotCommand(argc, argv, out);
  const std::optional<Arguments> args = parseArguments(argc, argv);
  if (!args) return kExitInputError;
  if (args->help) {
    out << kUsageLine << '\n' << kUsageBody;
    return kExitSuccess;
  }
  if (args->version) {
    out << "pvstack " << kProgramVersion << '\n';
    return kExitSuccess;
  }
  if (args->listKeys) return listKeys(args->files, out);
  // With --quiet standard output shows only the figures of merit.
  std::optional<FilteredConsole> quiet;
  if (args->quiet) quiet.emplace(out.stream(), kFiguresOfMeritPrefix);
  Console& console = quiet ? quiet->console() : out;
  if (!checkFileCount(*args, console)) return kExitInputError;
  const std::string& ambientPath = args->files[0];
  const std::string& devicePath = args->files[1];

  Inputs in;
  if (!checkInputs(*args, in, nullptr, console)) return kExitInputError;
  const std::string outputFolder =
      args->outputFolder ? *args->outputFolder : outputFolderName(ambientPath, devicePath);
  // One writer per result folder: a second run given the same folder refuses it before it
  // removes or writes anything there. The lock is held until the figures are drawn.
  FolderLockResult locked = lockFolder(outputFolder);
  if (locked.status != FolderLockStatus::kLocked) {
    std::cerr << "pvstack: error: " << locked.problem << '\n';
    return locked.status == FolderLockStatus::kInUse ? kExitInputError : kExitSolverFailure;
  }
  // A run removes and writes the files of these subfolders: a link would carry that elsewhere.
  if (const auto problem =
          linkedSubfolderProblem(outputFolder, {kProfilesFolderName, report::kPlotsFolderName})) {
    std::cerr << "pvstack: error: " << *problem << '\n';
    return kExitInputError;
  }
  if (const auto problem = outputFolderProblem(*args, outputFolder)) {
    std::cerr << "pvstack: error: " << *problem << '\n';
    return kExitSolverFailure;
  }
  int status = kExitSuccess;
  try {
    status = solve(*args, in, outputFolder, start, console);
  } catch (const std::bad_alloc&) {
    std::cerr << "pvstack: error: out of memory while solving\n";
    return kExitSolverFailure;
  }
  if (args->plot) {
    const int drawn = plot(outputFolder, kExitSolverFailure, console);
    if (status == kExitSuccess) status = drawn;
  }
  return status;
}

}  // namespace pvstack
