// SPDX-License-Identifier: MIT
#include "fit/fit_command.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fit/fit_file.h"
#include "fit/fit_journal.h"
#include "fit/fit_model.h"
#include "fit/fit_output.h"
#include "fit/fit_solver.h"
#include "io/ambient.h"
#include "io/c_number.h"
#include "io/console.h"
#include "io/device_file.h"
#include "io/device_file_writer.h"
#include "io/diagnostics.h"
#include "io/folder_lock.h"
#include "io/safe_names.h"
#include "io/whole_file.h"
#include "report/fit_figures.h"
#include "report/report.h"
#include "results/exit_codes.h"
#include "sweep/local_runner.h"
#include "sweep/sweep_folder.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFitUsageLine = "Usage: pvstack fit FIT.toml [-j N] [-o DIR] [--plot]";
constexpr const char* kFitUsage =
    "Usage: pvstack fit FIT.toml [-j N] [-o DIR] [--plot]\n"
    "\n"
    "Fits the free parameters of the fit file (--set keys with bounds, start and scale) to\n"
    "its measured light J-V, dark J-V and EQE curves by Levenberg-Marquardt; every\n"
    "evaluation is an ordinary pvstack run, the runs of one Jacobian in parallel.\n"
    "\n"
    "  -j N     run N processes at a time (default: the number of processors)\n"
    "  -o DIR   the fit folder (default: the fit file's output entry, or a folder beside\n"
    "           the fit file named after it)\n"
    "  --plot   draw fit.svg: measured against fitted curves, and the residuals\n"
    "\n"
    "Writes DIR/fit.json (best values, standard errors, correlations, residual norms),\n"
    "DIR/best-fit.dev, DIR/curves/ and DIR/best/ (the runs at the best values).\n"
    "Exit status: 0 converged, 1 input error, 2 not converged or a file not written.\n";

// An empty optional means the option was not given; the default is then taken later, from the fit
// file for the folder and from the processor count for the workers.
struct FitArguments {
  std::optional<std::string> file;
  std::optional<std::string> outputFolder;
  std::optional<std::size_t> workers;
  bool plot = false;
  bool help = false;
};

void reportError(const std::string& problem) { std::cerr << "pvstack: error: " << problem << '\n'; }

void reportUsageError(const std::string& problem) {
  reportError(problem);
  std::cerr << kFitUsageLine << "  (pvstack fit --help)\n";
}

// Scanning starts at 1 because argv[0] is the command word. A help option does not end the scan,
// so a bad option after it is still an error. When an option is repeated, the last one counts.
std::optional<FitArguments> parseArguments(int argc, const char* const* argv) {
  FitArguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances the loop's own index, so the value is not scanned again as an argument. The next
    // argument is taken as it stands, even when it starts with a dash.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
        reportUsageError("the option " + std::string(arg) + " needs a value");
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg == "--plot") {
      a.plot = true;
    } else if (arg == "-o" || arg == "--output") {
      a.outputFolder = value();
      if (!a.outputFolder) return std::nullopt;
    } else if (arg == "-j" || (arg.starts_with("-j") && arg.size() > 2)) {
      // Both spellings end up as the same text: "-j8" yields "8" from its own tail, "-j 8" takes
      // it from the next argument.
      const std::optional<std::string> text =
          arg.size() > 2 ? std::optional<std::string>(arg.substr(2)) : value();
      if (!text) return std::nullopt;
      a.workers = parseWorkerCount(*text);
      if (!a.workers) {
        reportUsageError("-j needs a whole number of at least 1, not \"" + *text + "\"");
        return std::nullopt;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short for this branch and is taken as the fit file's name.
      reportUsageError("unknown option \"" + std::string(arg) + "\"");
      return std::nullopt;
    } else if (a.file) {
      reportUsageError("more than one fit file given");
      return std::nullopt;
    } else {
      a.file = std::string(arg);
    }
  }
  if (!a.help && !a.file) {
    reportUsageError("give a fit file");
    return std::nullopt;
  }
  return a;
}

// True when key starts with word and a dot, in any letter case: "Ambient.x" matches "ambient",
// "ambientx" does not. Only the key is lowered, so word must be given in lower case. The length
// test comes first and keeps the look at the dot inside the key.
bool isRunKey(const std::string& key, std::string_view word) {
  if (key.size() <= word.size() || key[word.size()] != '.') return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != word[i]) return false;
  }
  return true;
}

// The device's layers with the fixed values and then values (the ambient and settings keys
// left out: the device file does not hold them); nothing after reporting the problem.
std::optional<std::vector<Layer>> layersWith(const FitModel& model,
                                             const std::vector<Override>& values) {
  InputRecords records;
  Console console(std::cout);
  Diagnostics diagnostics(std::cerr);
  if (!readDeviceFile(model.fit.device.string(), records.layers, console, diagnostics)) {
    return std::nullopt;
  }
  std::vector<Override> all = model.fit.fixed;
  all.insert(all.end(), values.begin(), values.end());
  for (const Override& o : all) {
    if (isRunKey(o.key, "ambient") || isRunKey(o.key, "settings")) continue;
    if (const auto problem = applyOverride(records, o)) {
      reportError(model.fit.file.string() + ": " + o.key + "=" + o.value + ": " + *problem);
      return std::nullopt;
    }
  }
  return records.layers;
}

// The device with the fixed and fitted layer values, written beside fit.json.
bool writeBestDevice(const FitModel& model, const FitOutcome& outcome, const fs::path& folder) {
  std::vector<Override> values;
  for (std::size_t k = 0; k < model.fit.parameters.size(); ++k) {
    values.push_back(
        {model.fit.parameters[k].key, shortestNumberText(outcome.parameters[k].value)});
  }
  const std::optional<std::vector<Layer>> layers = layersWith(model, values);
  if (!layers) return false;
  std::string problem;
  if (!writeDeviceFileWithValues(model.fit.device.string(), *layers,
                                 (folder / kBestDeviceName).string(), problem)) {
    reportError(problem);
    return false;
  }
  return true;
}

// The curve files of the runs at the best values; false when one cannot be written.
bool writeCurves(const FitModel& model, const std::vector<RunCurves>& runs,
                 const std::vector<double>& residuals, const fs::path& folder) {
  // A folder that cannot be created is not reported here; it shows when a curve file in it fails
  // to be written.
  std::error_code error;
  fs::create_directories(folder / kCurvesFolderName, error);
  for (std::size_t i = 0; i < model.sets.size(); ++i) {
    const FitDataSet& set = model.sets[i];
    const RunCurves& c = runs[set.run];
    const std::vector<double> simulated =
        simulatedAt(set, set.entry.kind == DataKind::kEqe ? c.qe : c.iv);
    // The residuals of all data sets lie in one vector, one block per set: a set with offset 40
    // and 25 measured points owns entries 40 to 64.
    const std::vector<double> r(
        residuals.begin() + static_cast<long>(set.offset),
        residuals.begin() + static_cast<long>(set.offset + set.measured.x.size()));
    const fs::path path = folder / kCurvesFolderName / curveFileName(model, i);
    if (!writeFileAtomically(path, curveText(set, simulated, r))) {
      reportError(path.string() + ": cannot be written");
      return false;
    }
  }
  return true;
}

// A fit whose runs at the best values leave measured points without a simulated value (every
// run failed, or stopped early) has not fitted those points: it failed, whatever Ceres says.
void markUnreachedPoints(const FitModel& model, const std::vector<RunCurves>& runs,
                         FitOutcome& outcome) {
  // A NaN from simulatedAt stands for a measured point without a simulated value, and a single one
  // is enough to fail the fit. With 120 residuals and 7 such points the text says that the runs
  // reach 113 of 120. The earlier stop reason is kept at the end of the new one.
  std::size_t unreached = 0;
  for (const FitDataSet& set : model.sets) {
    const RunCurves& c = runs[set.run];
    for (const double v : simulatedAt(set, set.entry.kind == DataKind::kEqe ? c.qe : c.iv)) {
      if (std::isnan(v)) ++unreached;
    }
  }
  if (unreached == 0) return;
  outcome.converged = false;
  outcome.stopReason = "failed: the runs at the best values reach " +
                       std::to_string(model.residualCount - unreached) + " of the " +
                       std::to_string(model.residualCount) + " measured points (their run.log in " +
                       std::string(kBestRunsFolderName) +
                       "/ says why); Ceres: " + outcome.stopReason;
}

void printIteration(int iteration, double cost, double step, bool taken, const FitRunner& runner) {
  char line[160];
  // The size limit cuts an overlong line short instead of writing past the buffer.
  std::snprintf(line, sizeof line, "fit: iteration %d: cost %.6g, step %.3g%s, %zu runs\n",
                iteration, cost, step, taken ? "" : " (not taken)", runner.runCount());
  std::cerr << line << std::flush;
}

void printResult(const FitModel& model, const FitOutcome& outcome, const fs::path& folder) {
  std::cout << "fit: " << outcome.stopReason << '\n';
  for (std::size_t k = 0; k < model.fit.parameters.size(); ++k) {
    const ParameterResult& p = outcome.parameters[k];
    std::cout << "  " << model.fit.parameters[k].key << " = " << p.value;
    if (p.standardError) std::cout << " +- " << *p.standardError;
    if (p.pinned == ParameterResult::Pinned::kLower) std::cout << " (pinned at the lower bound)";
    if (p.pinned == ParameterResult::Pinned::kUpper) std::cout << " (pinned at the upper bound)";
    if (p.pinned == ParameterResult::Pinned::kNo && !p.determined) {
      std::cout << " (not determined by the data";
      if (p.degenerateWith)
        std::cout << ": degenerate with " << model.fit.parameters[*p.degenerateWith].key;
      std::cout << ')';
    }
    std::cout << '\n';
  }
  std::cout << "fit: results in " << (folder / kFitJsonName).string() << '\n';
}

// Loads the fit file and the data; nothing after reporting the problem.
std::optional<FitModel> loadModel(const FitArguments& a) {
  std::string problem;
  std::optional<FitFile> fit = readFitFile(*a.file, problem);
  if (!fit) {
    reportError(problem);
    return std::nullopt;
  }
  // This must happen before the model is built from the fit. A folder from the command line is
  // relative to the current directory, whereas the file's own output entry is relative to the fit
  // file.
  if (a.outputFolder) fit->outputFolder = fs::absolute(*a.outputFolder).lexically_normal();
  std::optional<FitModel> model = buildFitModel(*fit, problem);
  if (!model && !problem.empty()) reportError(problem);
  return model;
}

// The device must take the layer keys at their start values and bounds: a key the device
// lacks or a value out of its range is a mistake in the fit file, reported before any run.
bool checkLayerKeys(const FitModel& model) {
  std::vector<Override> values;
  for (const FitParameter& p : model.fit.parameters) {
    for (const double v : {p.lower, p.upper, p.start})
      values.push_back({p.key, shortestNumberText(v)});
  }
  return layersWith(model, values).has_value();
}

// Each free parameter must be a value of its own that moves continuously: two keys naming one
// value (CdTe.acceptors and layer3.acceptors) would be one parameter fitted twice, and a
// whole-number key (settings.solverMode) has no derivative, and a value fixed in "set" as well
// would leave either the entry or the parameter without effect. Refused before any run, naming
// the fit file and the keys; false after reporting.
bool checkParameterIdentity(const FitModel& model) {
  InputRecords records;
  Console console(std::cout);
  Diagnostics diagnostics(std::cerr);
  if (!readDeviceFile(model.fit.device.string(), records.layers, console, diagnostics)) {
    return false;
  }
  if (!model.ambients.empty() &&
      !readAmbientFile(model.ambients.front().string(), records.ambient, console, diagnostics)) {
    return false;
  }
  std::vector<std::string> keys;
  for (const FitParameter& p : model.fit.parameters) keys.push_back(p.key);
  for (const std::string& key : keys) {
    if (isWholeNumberKey(records, key)) {
      reportError(model.fit.file.string() + ": parameter \"" + key +
                  "\" takes whole numbers only; a fit moves its parameters continuously (give "
                  "it in \"set\" instead)");
      return false;
    }
  }
  if (const auto same = sameValueKeys(records, keys)) {
    reportError(model.fit.file.string() + ": parameters \"" + keys[same->first] + "\" and \"" +
                keys[same->second] + "\" name the same input value; fit it once");
    return false;
  }
  // A value both fixed in "set" and free: one of the two would be silently without effect.
  for (const Override& fixed : model.fit.fixed) {
    keys.push_back(fixed.key);
    const auto same = sameValueKeys(records, keys);
    keys.pop_back();
    if (same && same->second == keys.size()) {
      reportError(model.fit.file.string() + ": parameter \"" + keys[same->first] +
                  "\" and the \"set\" entry \"" + fixed.key + "=" + fixed.value +
                  "\" name the same input value; give it in one of them");
      return false;
    }
  }
  return true;
}

constexpr const char* kResumingNote =
    "fit: resuming from accepted step %d of an interrupted fit (cost %.6g, %zu runs done)\n";
constexpr const char* kJournalIgnoredNote = "fit: ignoring %s: %s (%s); starting over\n";
constexpr const char* kDamagedJournalText = "not a journal this fit can resume from";
constexpr const char* kOtherInputsJournalText = "it is the journal of a fit of other inputs";

void printNote(const char* format, const std::string& a, const std::string& b,
               const std::string& c) {
  char line[1024];
  std::snprintf(line, sizeof line, format, a.c_str(), b.c_str(), c.c_str());
  std::cerr << line << std::flush;
}

// The journal to go on from: that of a fit of the same inputs stopped after an accepted step.
// A damaged journal, or one of other inputs, is noted on standard error and not used; a
// finished fit, or one stopped before its first accepted step, starts over silently (a rerun
// of a finished fit fits again, as it always has).
std::optional<FitJournal> journalToResume(const fs::path& path, const FitModel& model,
                                          const std::vector<InputFile>& inputs) {
  const JournalReading reading = readJournal(path, model, inputs);
  switch (reading.state) {
    case JournalState::kDamaged:
      printNote(kJournalIgnoredNote, path.string(), kDamagedJournalText, reading.why);
      return std::nullopt;
    case JournalState::kOtherInputs:
      printNote(kJournalIgnoredNote, path.string(), kOtherInputsJournalText, reading.why);
      return std::nullopt;
    case JournalState::kResumable: {
      char line[256];
      std::snprintf(line, sizeof line, kResumingNote, reading.journal.step.iteration,
                    reading.journal.step.cost, reading.journal.runs);
      std::cerr << line << std::flush;
      return reading.journal;
    }
    case JournalState::kMissing:
    case JournalState::kFinished:
    case JournalState::kAtStart:
      break;
  }
  return std::nullopt;
}

// The number a run folder's name stands for, or nothing for another name.
std::optional<std::size_t> runFolderNumber(const std::string& name) {
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

// Makes runs/ ready and returns the number of the first run's folder; nothing after
// reporting that it cannot be created. A fresh fit empties it. A resumed one keeps the
// folders of the failed runs its journal names and removes every other entry: the runs that
// were in flight when the fit stopped (never read: the resumed fit evaluates those points
// again) and any left after the last accepted step. Its runs are numbered past every folder
// that was there, so that a run the stopped process left running can never write into a
// folder of the resumed fit.
std::optional<std::size_t> prepareRunsFolder(const fs::path& runs, const FitJournal* resumed) {
  std::error_code error;
  std::size_t next = 1;
  if (resumed == nullptr) {
    fs::remove_all(runs, error);
  } else {
    next = resumed->nextRunFolder;
    const std::vector<std::string>& kept = resumed->failedRunFolders;
    for (const fs::directory_entry& e : fs::directory_iterator(runs, error)) {
      const std::string name = e.path().filename().string();
      if (const std::optional<std::size_t> n = runFolderNumber(name)) next = std::max(next, *n + 1);
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
        std::error_code ignored;
        fs::remove_all(e.path(), ignored);
      }
    }
  }
  error.clear();
  fs::create_directories(runs, error);
  if (error) {
    reportError(runs.string() + ": cannot be created");
    return std::nullopt;
  }
  return next;
}

// Writes the fit's journal: after every accepted step, and at the end marked finished. The
// first write that fails is reported with the file; the fit goes on (its results are still
// written, its exit status is then 2).
class JournalWriter {
 public:
  JournalWriter(const FitModel& model, fs::path path, FitJournal journal)
      : model_(model), path_(std::move(path)), journal_(std::move(journal)) {}

  // Records the step with the runner's counts and the fit's time so far; false when the
  // journal could not be written. suffix follows the error line's reason.
  bool write(const AcceptedStep& step, const FitRunner& runner, double seconds,
             bool finished = false, const char* suffix = "") {
    journal_.step = step;
    journal_.finished = finished;
    journal_.runs = runner.runCount();
    journal_.failedRuns = runner.failedRuns();
    journal_.failedRunFolders = runner.failedRunFolders();
    journal_.nextRunFolder = runner.nextRunFolder();
    journal_.seconds = seconds;
    std::string why;
    if (writeFileAtomically(path_, journalJson(model_, journal_).dump(2) + "\n", &why)) {
      return true;
    }
    if (written_) {
      reportError(path_.string() + ": cannot be written" + (why.empty() ? "" : " (" + why + ")") +
                  suffix);
    }
    written_ = false;
    return false;
  }

  // Whether every write so far succeeded.
  bool written() const { return written_; }

 private:
  const FitModel& model_;
  fs::path path_;
  FitJournal journal_;
  bool written_ = true;
};

// The step at the start of a fresh fit: the start values, nothing evaluated.
AcceptedStep startStep(const FitModel& model) {
  AcceptedStep step;
  for (const FitParameter& p : model.fit.parameters) step.scaled.push_back(toScaled(p, p.start));
  return step;
}

// The journal's last record: the optimum, marked finished.
AcceptedStep finalStep(const FitOutcome& outcome) {
  AcceptedStep step;
  step.iteration = outcome.iterations;
  step.cost = outcome.cost;
  for (const ParameterResult& p : outcome.parameters) step.scaled.push_back(p.scaledValue);
  step.residuals = outcome.residuals;
  return step;
}

}  // namespace

int runFitCommand(int argc, const char* const* argv, const fs::path& runExecutable) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<FitArguments> a = parseArguments(argc, argv);
  if (!a) return kExitInputError;
  if (a->help) {
    std::cout << kFitUsage;
    return kExitSuccess;
  }
  if (a->plot && !report::findGnuplot()) {
    reportError(std::string("--plot: ") + report::kGnuplotMissingText);
    return kExitInputError;
  }
  const std::optional<FitModel> model = loadModel(*a);
  if (!model) return kExitInputError;
  const fs::path folder = model->fit.outputFolder;
  if (!checkParameterIdentity(*model) || !checkLayerKeys(*model)) return kExitInputError;
  // One fit per folder: a second one given the same folder refuses it before it removes the
  // runs of the first. Held until the figure is drawn.
  FolderLockResult locked = lockFolder(folder);
  if (locked.status != FolderLockStatus::kLocked) {
    reportError(locked.problem);
    return locked.status == FolderLockStatus::kInUse ? kExitInputError : kExitSolverFailure;
  }
  // The fit removes what is in runs/ and writes curves/: a link there would act on its target.
  if (const auto linked = linkedSubfolderProblem(folder, {kRunsFolderName, kCurvesFolderName})) {
    reportError(*linked);
    return kExitInputError;
  }
  // fit.json goes here at the end: a folder that takes no file is found before the first run.
  if (const std::string why = folderWriteProblem(folder); !why.empty()) {
    reportError(folder.string() + ": no file can be written into the folder (" + why +
                "); nothing is run");
    return kExitSolverFailure;
  }
  // A fit stopped after an accepted step goes on from it; anything else starts over.
  const std::vector<InputFile> inputs = fitInputs(*model);
  const std::optional<FitJournal> resumed =
      journalToResume(folder / kFitJournalName, *model, inputs);
  FitRunner runner(*model, runExecutable, a->workers.value_or(processorCount()),
                   folder / kRunsFolderName);
  const double earlierSeconds = resumed ? resumed->seconds : 0.0;
  auto seconds = [&] {
    return earlierSeconds +
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  FitJournal journal;
  journal.inputs = inputs;
  JournalWriter journalWriter(*model, folder / kFitJournalName, journal);
  // A fresh fit's journal holds its start from the outset: one that cannot be written is
  // found before the first run.
  if (!resumed && !journalWriter.write(startStep(*model), runner, 0.0, false, "; nothing is run")) {
    return kExitSolverFailure;
  }
  const std::optional<std::size_t> firstRunFolder =
      prepareRunsFolder(folder / kRunsFolderName, resumed ? &*resumed : nullptr);
  if (!firstRunFolder) return kExitSolverFailure;
  FitOptions options;
  if (resumed) {
    runner.resume(resumed->runs, resumed->failedRuns, resumed->failedRunFolders, *firstRunFolder);
    options.resumeFrom = resumed->step;
  }
  options.maxIterations = model->fit.maxIterations;
  options.onIteration = [&](int i, double cost, double step, bool taken) {
    printIteration(i, cost, step, taken, runner);
  };
  options.onAccepted = [&](const AcceptedStep& step) {
    journalWriter.write(step, runner, seconds());
  };
  const BatchEvaluator evaluate = [&](const std::vector<std::vector<double>>& points) {
    return runner.residuals(points);
  };
  FitOutcome outcome =
      fitParameters(model->fit.parameters, model->residualCount, evaluate, options);
  std::vector<double> best;
  for (const ParameterResult& p : outcome.parameters) best.push_back(p.value);
  const std::vector<RunCurves> runs = runner.keepRuns(best, folder / kBestRunsFolderName);
  markUnreachedPoints(*model, runs, outcome);
  FitRecord record{&*model, &outcome, runner.runCount(), runner.failedRuns(), seconds()};
  bool written = writeCurves(*model, runs, outcome.residuals, folder) &&
                 writeBestDevice(*model, outcome, folder);
  if (!writeFileAtomically(folder / kFitJsonName, fitJson(record).dump(2) + "\n")) {
    reportError((folder / kFitJsonName).string() + ": cannot be written");
    written = false;
  }
  // Finished once every result file is written: a rerun then fits again. A fit whose files
  // were not all written goes on from its last accepted step when run again.
  if (written) written = journalWriter.write(finalStep(outcome), runner, record.seconds, true);
  written = written && journalWriter.written();
  std::error_code error;
  if (fs::is_empty(folder / kRunsFolderName, error)) fs::remove(folder / kRunsFolderName, error);
  printResult(*model, outcome, folder);
  for (const std::string& w : fitWarnings(*model, outcome))
    std::cerr << "fit: warning: " << w << '\n';
  if (written && a->plot) {
    std::string problem;
    if (report::writeFitFigure(folder.string(), problem) != report::Outcome::kWritten) {
      reportError(problem);
      written = false;
    } else {
      std::cout << "fit: figure " << (folder / report::kFitFigureFileName).string() << '\n';
    }
  }
  return written && outcome.converged ? kExitSuccess : kExitSolverFailure;
}

}  // namespace pvstack
