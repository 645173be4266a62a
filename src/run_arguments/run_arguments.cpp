// SPDX-License-Identifier: MIT
#include "run_arguments/run_arguments.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <streambuf>
#include <string_view>

#include "device/device.h"
#include "device/mesh.h"
#include "device/temperature_models.h"
#include "io/ambient.h"
#include "io/device_file.h"
#include "io/diagnostics.h"
#include "io/settings.h"
#include "numerics/physical_constants.h"
#include "report/report.h"

namespace pvstack {
namespace {

// Everything read from the input files, ready to run.
using Inputs = InputRecords;

// Memory a run holds per mesh node, in bytes: the main and the split-interface device, the
// solver work arrays and the Profiles a sweep keeps; it does not grow with the number of sweep
// points. Measured as the peak resident size of runs on a mesh of 1.1e5 nodes: 0.83 kB per
// node for a dark and 0.94 kB for a light run in solver mode 0, 1.37 kB in mode 1 (which holds
// both devices throughout); rounded up, with room for the small-signal analysis's storage.
constexpr double kBytesPerNode = 1800.0;
constexpr double kBytesPerGigabyte = 1e9;

// A resistance in ohm cm^2 (>= 0 for the series one, > 0 for the shunt).
std::optional<double> parseResistance(const std::string& text, bool mayBeZero) {
  char* end = nullptr;
  const double r = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(r) || r < 0.0 || (!mayBeZero && r == 0.0)) {
    return std::nullopt;
  }
  return r;
}

// The appliers of the options, one per option (or per pair of options of one kind); each
// returns false after setting problem.

bool applyHelp(std::string_view, const std::string&, Arguments& a, std::string&) {
  a.help = true;
  return true;
}

bool applyVersion(std::string_view, const std::string&, Arguments& a, std::string&) {
  a.version = true;
  return true;
}

bool applyListKeys(std::string_view, const std::string&, Arguments& a, std::string&) {
  a.listKeys = true;
  return true;
}

bool applyQuiet(std::string_view, const std::string&, Arguments& a, std::string&) {
  a.quiet = true;
  return true;
}

bool applyPlot(std::string_view, const std::string&, Arguments& a, std::string&) {
  a.plot = true;
  return true;
}

bool applyOutput(std::string_view typed, const std::string& value, Arguments& a,
                 std::string& problem) {
  if (value.empty()) {
    problem = "the option " + std::string(typed) + " needs a folder name";
    return false;
  }
  a.outputFolder = value;
  return true;
}

bool applySet(std::string_view, const std::string& value, Arguments& a, std::string& problem) {
  std::optional<Override> o = parseOverride(value);
  if (!o) {
    problem = "--set \"" + value +
              "\": give KEY=VALUE with no space around the key, e.g. --set "
              "layer2.thickness=2.5 (pvstack --list-keys DEVICE_FILE lists the keys)";
    return false;
  }
  a.overrides.push_back(std::move(*o));
  return true;
}

bool applyProfiles(std::string_view, const std::string& value, Arguments& a, std::string& problem) {
  std::string why;
  a.profiles = parseProfileList(value, why);
  if (!a.profiles) problem = "--profiles: " + why;
  return a.profiles.has_value();
}

bool applyCvFrequency(std::string_view, const std::string& value, Arguments& a,
                      std::string& problem) {
  std::string why;
  const auto f = parseFrequencyList(value, why);
  if (!f && why.ends_with(kAboveMaxFrequencyText)) {
    problem = "--cv-freq " + why;
  } else if (!f || f->size() != 1) {
    problem = "--cv-freq \"" + value + "\": give one frequency > 0 Hz, e.g. --cv-freq 1e5";
  } else {
    a.smallSignal.cvFrequencyHz = f->front();
    return true;
  }
  return false;
}

// --cf FMIN:FMAX:PER_DECADE and --cf-list F1,F2,...
bool applyCfFrequencies(std::string_view typed, const std::string& value, Arguments& a,
                        std::string& problem) {
  std::string why;
  const auto f = typed == "--cf" ? parseFrequencyRange(value, why) : parseFrequencyList(value, why);
  if (!f) {
    problem = std::string(typed) + " " + why;
    return false;
  }
  a.smallSignal.cfFrequenciesHz = *f;
  return true;
}

bool applyAcTraps(std::string_view, const std::string& value, Arguments& a, std::string& problem) {
  a.smallSignalOptions = true;
  if (value == "kinetic") {
    a.smallSignal.traps = TrapResponse::kKinetic;
  } else if (value == "frozen") {
    a.smallSignal.traps = TrapResponse::kFrozen;
  } else {
    problem = "--ac-traps \"" + value + "\": give kinetic or frozen";
    return false;
  }
  return true;
}

// --ac-series R and --ac-shunt R.
bool applyAcResistance(std::string_view typed, const std::string& value, Arguments& a,
                       std::string& problem) {
  a.smallSignalOptions = true;
  const bool series = typed == "--ac-series";
  const auto r = parseResistance(value, series);
  if (!r) {
    problem = std::string(typed) + " \"" + value + "\": give a resistance in ohm cm2, " +
              (series ? ">= 0" : "> 0");
    return false;
  }
  if (series) {
    a.smallSignal.seriesOhmCm2 = *r;
  } else {
    a.smallSignal.shuntOhmCm2 = *r;
  }
  return true;
}

// --qe-bias none|light, --qe-voltage V and --qe-range FIRST:LAST:STEP.
bool applyQeOption(std::string_view typed, const std::string& value, Arguments& a,
                   std::string& problem) {
  std::string why;
  if (typed == "--qe-bias") {
    a.qe.bias = parseQeBias(value, why);
  } else if (typed == "--qe-voltage") {
    a.qe.voltageV = parseQeVoltage(value, why);
  } else {
    a.qe.range = parseQeRange(value, why);
  }
  if (why.empty()) return true;
  problem = std::string(typed) + " " + why;
  return false;
}

constexpr std::string_view kNeedsAValue = "the option {} needs a value";

// Each option once; a new one is a further entry here (and its line in the usage text).
constexpr RunOption kRunOptions[] = {
    {.name = "--help", .shortName = "-h", .scope = OptionScope::kInformation, .apply = applyHelp},
    {.name = "--version", .scope = OptionScope::kInformation, .apply = applyVersion},
    {.name = "--list-keys", .scope = OptionScope::kInformation, .apply = applyListKeys},
    {.name = "--quiet", .shortName = "-q", .scope = OptionScope::kRun, .apply = applyQuiet},
    {.name = "--output",
     .shortName = "-o",
     .takesValue = true,
     .isPath = true,
     .scope = OptionScope::kRun,
     .missingValueText = "the option {} needs a folder name",
     .apply = applyOutput},
    {.name = "--set",
     .takesValue = true,
     .repeatable = true,
     .missingValueText = "the option --set needs KEY=VALUE",
     .apply = applySet},
    {.name = "--profiles",
     .takesValue = true,
     .missingValueText = "--profiles: the option needs a list of voltages (and mpp, voc)",
     .apply = applyProfiles},
    {.name = "--plot", .apply = applyPlot},
    {.name = "--cv-freq",
     .takesValue = true,
     .missingValueText = kNeedsAValue,
     .apply = applyCvFrequency},
    {.name = "--cf",
     .takesValue = true,
     .missingValueText = kNeedsAValue,
     .slot = "--cf",
     .apply = applyCfFrequencies},
    {.name = "--cf-list",
     .takesValue = true,
     .missingValueText = kNeedsAValue,
     .slot = "--cf",
     .apply = applyCfFrequencies},
    {.name = "--ac-traps",
     .takesValue = true,
     .missingValueText = kNeedsAValue,
     .apply = applyAcTraps},
    {.name = "--ac-series",
     .takesValue = true,
     .missingValueText = kNeedsAValue,
     .apply = applyAcResistance},
    {.name = "--ac-shunt",
     .takesValue = true,
     .missingValueText = kNeedsAValue,
     .apply = applyAcResistance},
    {.name = "--qe-bias",
     .takesValue = true,
     .missingValueText = kNeedsAValue,
     .apply = applyQeOption},
    {.name = "--qe-voltage",
     .takesValue = true,
     .missingValueText = kNeedsAValue,
     .apply = applyQeOption},
    {.name = "--qe-range",
     .takesValue = true,
     .missingValueText = kNeedsAValue,
     .apply = applyQeOption},
};

// text with its "{}" replaced by typed.
std::string withOptionName(std::string_view text, std::string_view typed) {
  std::string out(text);
  if (const std::size_t at = out.find("{}"); at != std::string::npos) {
    out.replace(at, 2, typed);
  }
  return out;
}

// The option that arg names, with the value joined to it ("--name=VALUE") when there is one:
// a long name as it stands or with "=VALUE" (options with a value only), a short name as it
// stands. nullptr when arg names none.
const RunOption* matchOption(std::string_view arg, std::optional<std::string>& joined) {
  for (const RunOption& o : kRunOptions) {
    if (arg == o.name || (!o.shortName.empty() && arg == o.shortName)) return &o;
    if (o.takesValue && arg.size() > o.name.size() && arg.starts_with(o.name) &&
        arg[o.name.size()] == '=') {
      joined = std::string(arg.substr(o.name.size() + 1));
      return &o;
    }
  }
  return nullptr;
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

// Checks that the layers can be meshed within the memory of the process; false after
// reporting the problem under label.
bool checkMesh(const std::vector<Layer>& layers, const std::string& label,
               Diagnostics& diagnostics) {
  if (const auto problem = meshProblem(layers)) {
    diagnostics.inputError(label, *problem);
    return false;
  }
  if (const auto problem = memoryProblem(layers)) {
    diagnostics.inputError(label, *problem);
    return false;
  }
  return true;
}

// The generation profile is stretched over the whole device (its depths scaled so that its
// last one falls on the back contact); a profile that ends more than this fraction away from
// the device thickness was most likely made for another device.
constexpr double kGenerationDepthMismatchFraction = 0.01;

// Warns on diagnostics when a generation profile's last depth and the device thickness
// differ by more than kGenerationDepthMismatchFraction of the thickness.
void warnGenerationDepthMismatch(const Ambient& ambient, const std::vector<Layer>& layers,
                                 Diagnostics& diagnostics) {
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
  diagnostics.inputWarning(ambient.illuminationPath, text.str());
}

// Reads and checks the input files, as they are, into in (with meshFirst the device's mesh
// too, before the settings file is read); false after reporting the first problem.
bool readInputFiles(const std::vector<std::string>& files, Inputs& in, bool meshFirst,
                    Console& console, Diagnostics& diagnostics) {
  if (!readAmbientFile(files[0], in.ambient, console, diagnostics)) return false;
  if (!readDeviceFile(files[1], in.layers, console, diagnostics)) return false;
  if (meshFirst && !checkMesh(in.layers, files[1], diagnostics)) return false;
  // A settings file overwrites the solver settings of a device; what it leaves out keeps the
  // device's own defaults.
  const Device defaults;
  in.settings.limits = defaults.limits;
  in.settings.fieldEnhancementThreshold = defaults.fieldEnhancementThreshold;
  return files.size() < 3 || readSettingsFile(files[2], in.settings, diagnostics);
}

// Applies the --set overrides to the inputs read and checks the mesh once they are all in
// (without overrides, unless meshChecked already); false after reporting the first problem.
// Warns of a generation profile that does not span the device as it then stands.
bool applyRunOverrides(const std::vector<std::string>& files,
                       const std::vector<Override>& overrides, Inputs& in, bool meshChecked,
                       Diagnostics& diagnostics) {
  const bool ok = overrides.empty()
                      ? (meshChecked || checkMesh(in.layers, files[1], diagnostics))
                      : (applyOverrides(in, overrides, diagnostics) &&
                         checkMesh(in.layers, files[1] + " (with the --set values)", diagnostics));
  if (ok) warnGenerationDepthMismatch(in.ambient, in.layers, diagnostics);
  return ok;
}

// With the temperature models on, that every layer's material values at the run's temperature
// are usable; false after reporting the problem, which names the layer.
bool checkTemperatureModels(const Arguments& args, const Inputs& in, Diagnostics& diagnostics) {
  if (in.settings.temperatureModels == 0) return true;
  std::vector<LayerAtTemperature> at;
  const auto problem = layersAtTemperature(in.layers, in.ambient.temperature, at);
  if (!problem) return true;
  diagnostics.inputError(args.files[1] + (args.overrides.empty() ? "" : " (with the --set values)"),
                         *problem);
  return false;
}

// What makes the quantum-efficiency options unusable with these inputs: the ambient (with the
// --set values) must ask for the scan, and for bias light be illuminated.
std::optional<std::string> qeProblem(const Arguments& args, const InputRecords& in) {
  const QeRequest& q = args.qe;
  if (!q.given()) return std::nullopt;
  const std::string option = q.bias ? "--qe-bias" : (q.voltageV ? "--qe-voltage" : "--qe-range");
  if (!in.ambient.computeQuantumEfficiency) {
    return option + ": the ambient file " + args.files[0] +
           " does not ask for the quantum-efficiency scan (its QE flag is 0)";
  }
  if (q.biasLight() && !in.ambient.illuminated) {
    return "--qe-bias light: the ambient file " + args.files[0] +
           " is dark; bias light needs an illuminated ambient";
  }
  return std::nullopt;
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

// After "pvstack: error: <problem>" of a captured report, the problem (its first line).
constexpr std::string_view kErrorPrefix = "pvstack: error: ";

}  // namespace

void reportUsageError(const std::string& problem, Diagnostics& diagnostics) {
  diagnostics << "pvstack: error: " << problem << '\n'
              << kUsageLine << "  (pvstack --help lists the options)\n";
}

std::span<const RunOption> runOptions() { return kRunOptions; }

const RunOption* findRunOption(std::string_view name) {
  for (const RunOption& o : kRunOptions) {
    if (name == o.name || (!o.shortName.empty() && name == o.shortName)) return &o;
  }
  return nullptr;
}

std::string_view optionSlot(const RunOption& option) {
  return option.slot.empty() ? option.name : option.slot;
}

std::optional<Arguments> parseArguments(int argc, const char* const* argv,
                                        Diagnostics& diagnostics) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<std::string> joined;
    const RunOption* option = matchOption(arg, joined);
    if (option == nullptr) {
      if (arg.size() > 1 && arg[0] == '-') {
        reportUsageError("unknown option \"" + std::string(arg) + "\"", diagnostics);
        return std::nullopt;
      }
      a.files.emplace_back(arg);
      continue;
    }
    // The option as typed, for messages: its short or long name, without a joined value.
    const std::string_view typed = joined ? option->name : arg;
    std::string value;
    if (joined) {
      value = *joined;
    } else if (option->takesValue) {
      if (i + 1 >= argc) {
        reportUsageError(withOptionName(option->missingValueText, typed), diagnostics);
        return std::nullopt;
      }
      value = argv[++i];
    }
    std::string problem;
    if (!option->apply(typed, value, a, problem)) {
      reportUsageError(problem, diagnostics);
      return std::nullopt;
    }
    a.given.push_back({option, std::move(value)});
  }
  return a;
}

std::vector<GivenOption> optionsInForce(const Arguments& args) {
  std::vector<GivenOption> inForce;
  for (const RunOption& o : kRunOptions) {
    if (o.scope == OptionScope::kInformation) continue;
    const GivenOption* last = nullptr;
    for (const GivenOption& g : args.given) {
      if (g.option == &o && o.repeatable) inForce.push_back(g);
      if (optionSlot(*g.option) == optionSlot(o)) last = &g;
    }
    if (!o.repeatable && last != nullptr && last->option == &o) inForce.push_back(*last);
  }
  return inForce;
}

bool checkFileCount(const Arguments& args, Console& console, Diagnostics& diagnostics) {
  if (args.files.size() < 2) {
    console << kNotEnoughArgumentsText << '\n';
    diagnostics << "pvstack: error: give an ambient file and a device file (pvstack --help)\n";
    return false;
  }
  if (args.files.size() > 3) {
    reportUsageError("too many file names (" + std::to_string(args.files.size()) +
                         "): give an ambient file, a device file and at most a settings file",
                     diagnostics);
    return false;
  }
  return true;
}

bool checkInputs(const Arguments& args, Inputs& in, const Inputs* read, Console& console,
                 Diagnostics& diagnostics) {
  // Drawing needs gnuplot: better refused now than after a long run.
  if (args.plot && !report::findGnuplot()) {
    diagnostics << "pvstack: error: --plot: " << report::kGnuplotMissingText << '\n';
    return false;
  }
  try {
    // Read here, the device's mesh is checked as it is read when no override can change it.
    const bool meshFirst = read == nullptr && args.overrides.empty();
    if (read != nullptr) {
      in = *read;
    } else if (!readInputFiles(args.files, in, meshFirst, console, diagnostics)) {
      return false;
    }
    if (!applyRunOverrides(args.files, args.overrides, in, meshFirst, diagnostics)) return false;
    if (!checkTemperatureModels(args, in, diagnostics)) return false;
  } catch (const std::bad_alloc&) {
    diagnostics << "pvstack: error: out of memory while reading the input files\n";
    return false;
  }
  if (args.profiles) {
    if (const auto problem = profileRequestProblem(*args.profiles, in.ambient, args.files[0])) {
      reportUsageError("--profiles: " + *problem, diagnostics);
      return false;
    }
  }
  if (const auto problem = smallSignalProblem(args, in)) {
    reportUsageError(*problem, diagnostics);
    return false;
  }
  if (const auto problem = qeProblem(args, in)) {
    reportUsageError(*problem, diagnostics);
    return false;
  }
  return true;
}

std::optional<std::string> RunArgumentsCheck::problem(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  bool passed = false;
  // What the readers would show on standard output is not wanted here, and what they and the
  // checks report is read for its first problem instead of shown.
  std::ostringstream dropped;
  Console console(dropped);
  HeldDiagnostics held;
  Diagnostics& diagnostics = held.diagnostics();
  const std::optional<Arguments> args = parseArguments(argc, argv.data(), diagnostics);
  if (args && (args->help || args->version || args->listKeys)) {
    passed = true;
  } else if (args && checkFileCount(*args, console, diagnostics)) {
    if (!read_ || files_ != args->files) {
      files_ = args->files;
      inputs_ = InputRecords{};
      read_ = true;
      HeldDiagnostics reading;
      try {
        readOk_ = readInputFiles(files_, inputs_, false, console, reading.diagnostics());
      } catch (const std::bad_alloc&) {
        reading.diagnostics() << "pvstack: error: out of memory while reading the input files\n";
        readOk_ = false;
      }
      readReport_ = reading.text();
    }
    if (!readOk_) {
      diagnostics << readReport_;
    } else {
      Inputs in;
      passed = checkInputs(*args, in, &inputs_, console, diagnostics);
    }
  }
  const std::string captured = held.text();
  if (passed) return std::nullopt;
  const std::size_t at = captured.find(kErrorPrefix);
  if (at == std::string::npos) return std::string("the run's arguments are not accepted");
  const std::size_t begin = at + kErrorPrefix.size();
  return captured.substr(begin, captured.find('\n', begin) - begin);
}

}  // namespace pvstack
