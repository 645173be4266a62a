// SPDX-License-Identifier: MIT
#include "sweep/sweep_command.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/folder_lock.h"
#include "io/safe_names.h"
#include "results/exit_codes.h"
#include "run_arguments/run_arguments.h"
#include "sweep/jobs_file.h"
#include "sweep/local_runner.h"
#include "sweep/plan.h"
#include "sweep/sweep_file.h"
#include "sweep/sweep_folder.h"
#include "sweep/sweep_table.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSweepUsage =
    "Usage: pvstack sweep SWEEP.toml [-j N] [-o DIR] [--jobs FILE] [--slurm FILE [--per-task K]]\n"
    "       pvstack collect SWEEP_FOLDER | SWEEP.toml [-o DIR]\n"
    "\n"
    "Runs one pvstack run per point of the sweep file, each in its own process and result\n"
    "folder (DIR/points/NNNN), and writes DIR/sweep.csv and DIR/sweep.json.\n"
    "\n"
    "  -j N           run N points at a time (default: the number of processors)\n"
    "  -o DIR         the sweep folder (default: the sweep file's output entry, or a folder\n"
    "                 beside the sweep file named after it)\n"
    "  --jobs FILE    run nothing; write one shell command line per unfinished point to FILE\n"
    "                 (for GNU parallel: parallel < FILE)\n"
    "  --slurm FILE   run nothing; write a Slurm job-array script running the command lines\n"
    "                 (of --jobs FILE, or of DIR/jobs.txt)\n"
    "  --per-task K   with --slurm: each array task runs K command lines one after another\n"
    "                 (the last task fewer), so that the array has ceil(lines / K) tasks\n"
    "\n"
    "collect builds the two table files from the point folders, after a run elsewhere.\n"
    "Exit status: 0 every point solved (or the files were written), 1 input error,\n"
    "2 a point failed or a file could not be written.\n";
constexpr const char* kSweepUsageLine =
    "Usage: pvstack sweep SWEEP.toml [-j N] [-o DIR] [--jobs FILE] [--slurm FILE [--per-task K]]";
constexpr const char* kCollectUsageLine =
    "Usage: pvstack collect SWEEP_FOLDER | SWEEP.toml [-o DIR]";
constexpr const char* kDefaultJobsName = "jobs.txt";

struct SweepArguments {
  std::optional<std::string> file;
  std::optional<std::string> outputFolder;
  std::optional<std::size_t> workers;
  std::optional<std::string> jobsFile;
  std::optional<std::string> slurmFile;
  std::optional<std::size_t> pointsPerTask;  // --per-task: command lines per Slurm array task
  bool help = false;
};

void reportError(const std::string& problem) { std::cerr << "pvstack: error: " << problem << '\n'; }

// Prints the problem first and one usage line after it, on standard error; the full help text goes
// to standard output and only on request.
void reportUsageError(const std::string& problem, const char* usageLine) {
  reportError(problem);
  std::cerr << usageLine << "  (pvstack sweep --help)\n";
}

// Splits the arguments after the command word; nothing after reporting a mistake. collect
// takes only -o.
std::optional<SweepArguments> parseArguments(int argc, const char* const* argv, bool collect) {
  const char* usageLine = collect ? kCollectUsageLine : kSweepUsageLine;
  SweepArguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::optional<std::string>& target) {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
        reportUsageError("the option " + std::string(arg) + " needs a value", usageLine);
        return false;
      }
      target = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(a.outputFolder)) return std::nullopt;
    } else if (!collect && (arg == "-j" || (arg.starts_with("-j") && arg.size() > 2))) {
      std::optional<std::string> text;
      if (arg.size() > 2) {
        text = std::string(arg.substr(2));
      } else if (!value(text)) {
        return std::nullopt;
      }
      a.workers = parseWorkerCount(*text);
      if (!a.workers) {
        reportUsageError("-j needs a whole number of at least 1, not \"" + *text + "\"", usageLine);
        return std::nullopt;
      }
    } else if (!collect && arg == "--jobs") {
      if (!value(a.jobsFile)) return std::nullopt;
    } else if (!collect && arg == "--slurm") {
      if (!value(a.slurmFile)) return std::nullopt;
    } else if (!collect && arg == "--per-task") {
      std::optional<std::string> text;
      if (!value(text)) return std::nullopt;
      a.pointsPerTask = parseWorkerCount(*text);
      if (!a.pointsPerTask) {
        reportUsageError("--per-task needs a whole number of at least 1, not \"" + *text + "\"",
                         usageLine);
        return std::nullopt;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      reportUsageError("unknown option \"" + std::string(arg) + "\"", usageLine);
      return std::nullopt;
    } else if (a.file) {
      reportUsageError("more than one sweep file or folder given", usageLine);
      return std::nullopt;
    } else {
      a.file = std::string(arg);
    }
  }
  if (!a.help && a.pointsPerTask && !a.slurmFile) {
    reportUsageError("--per-task sets the command lines per Slurm array task; give it with --slurm",
                     usageLine);
    return std::nullopt;
  }
  if (!a.help && !a.file) {
    reportUsageError(collect ? "give a sweep folder or sweep file" : "give a sweep file",
                     usageLine);
    return std::nullopt;
  }
  return a;
}

// Reads the sweep file and applies -o; nothing after reporting a mistake.
std::optional<SweepFile> loadSweep(const SweepArguments& a) {
  std::string problem;
  std::optional<SweepFile> sweep = readSweepFile(*a.file, problem);
  if (!sweep) {
    reportError(problem);
    return std::nullopt;
  }
  // A relative -o starts from the current directory, unlike the file's output entry, which starts
  // from the sweep file's folder. From /work/a, "-o ../out" becomes /work/out.
  if (a.outputFolder) sweep->outputFolder = fs::absolute(*a.outputFolder).lexically_normal();
  return sweep;
}

// Writes the table and says how the points ended (and, after a local run, how many ran now);
// returns the exit status.
int writeTableAndReport(const SweepFile& sweep, const std::vector<PointResult>& rows,
                        const std::optional<LocalRunCounts>& counts) {
  if (!writeSweepTable(sweep, rows)) return kExitSolverFailure;
  const std::size_t failed = rows.size() - solvedCount(rows);
  std::cout << "sweep: " << rows.size() << " points, " << rows.size() - failed << " solved, "
            << failed << " failed";
  if (counts) {
    std::cout << " (" << counts->run << " run now, " << counts->skipped << " finished before)";
  }
  std::cout << "; table: " << (sweep.outputFolder / "sweep.csv").string() << '\n';
  return failed == 0 ? kExitSuccess : kExitSolverFailure;
}

// Why collect leaves the table in place: it lists more solved points than the point folders
// now give, so that writing it would lose results.
std::string worseReadingProblem(const SweepFile& sweep, const std::vector<PointResult>& rows,
                                std::size_t solvedBefore) {
  std::string problem = (sweep.outputFolder / "sweep.csv").string() +
                        ": not overwritten: the table lists " + std::to_string(solvedBefore) +
                        " solved points, the point folders give " +
                        std::to_string(solvedCount(rows));
  for (const PointResult& r : rows) {
    if (r.solved) continue;
    problem += " (" + r.folder + ": " + r.reason + ")";
    break;
  }
  return problem + "; remove sweep.csv and sweep.json to write the table anew";
}

// Takes the sweep folder's lock; false after reporting a folder in use or one that cannot be
// created, with the exit status in status.
bool lockSweepFolder(const SweepFile& sweep, FolderLock& lock, int& status) {
  FolderLockResult result = lockFolder(sweep.outputFolder);
  if (result.status == FolderLockStatus::kLocked) {
    lock = std::move(result.lock);
    return true;
  }
  reportError(result.problem);
  status = result.status == FolderLockStatus::kInUse ? kExitInputError : kExitSolverFailure;
  return false;
}

// The paths of the command line that go into the jobs file and the Slurm script (the sweep
// folder, this executable, the two files themselves): false after reporting one that holds a
// control character, which would break a line of the scripts. The sweep file's own values are
// checked as it is read.
bool checkScriptPaths(const SweepFile& sweep, const SweepArguments& a, const fs::path& executable) {
  std::vector<fs::path> paths = {sweep.outputFolder, executable};
  if (a.jobsFile) paths.push_back(fs::absolute(*a.jobsFile));
  if (a.slurmFile) paths.push_back(fs::absolute(*a.slurmFile));
  for (const fs::path& p : paths) {
    if (const std::optional<std::string> c = controlCharacterIn(p.string())) {
      reportError(printableText(p.string()) + ": the path holds " + *c +
                  "; it would go into the generated command lines, which must be one line of "
                  "printable text each");
      return false;
    }
  }
  return true;
}

// Where --jobs and --slurm would write over a file the sweep needs: the sweep file, its base
// files, the illumination file the ambient file names, this executable, the sweep folder's
// own files (plan.json, the table, the point folders), or the one over the other. Such a file
// would be replaced by command lines and every point would run (or be collected) from a
// broken input, so it is refused before anything is written. Paths are compared after links
// and "." or ".." are resolved.
std::optional<std::string> scriptTargetProblem(const SweepFile& sweep, const SweepArguments& a,
                                               const fs::path& executable,
                                               const std::string& illuminationPath) {
  const auto resolved = [](const fs::path& p) {
    std::error_code error;
    const fs::path r = fs::weakly_canonical(fs::absolute(p), error);
    return error ? fs::absolute(p).lexically_normal() : r;
  };
  std::vector<std::pair<fs::path, std::string>> needed = {
      {sweep.file, "the sweep file"},
      {sweep.ambient, "the ambient file"},
      {sweep.device, "the device file"},
      {executable, "the pvstack executable"},
      {sweep.outputFolder / kPlanFileName, "the sweep plan"},
      {sweep.outputFolder / "sweep.csv", "the sweep table"},
      {sweep.outputFolder / "sweep.json", "the sweep table"}};
  if (sweep.settings) needed.emplace_back(*sweep.settings, "the settings file");
  if (!illuminationPath.empty()) needed.emplace_back(illuminationPath, "the illumination file");
  const fs::path points = resolved(sweep.outputFolder / "points");
  struct Target {
    std::string option, given;
    fs::path path;
  };
  std::vector<Target> targets;
  if (a.jobsFile) targets.push_back({"--jobs", *a.jobsFile, resolved(*a.jobsFile)});
  if (a.slurmFile) targets.push_back({"--slurm", *a.slurmFile, resolved(*a.slurmFile)});
  for (const Target& t : targets) {
    for (const auto& [file, what] : needed) {
      if (t.path == resolved(file)) {
        return t.option + " " + t.given + ": is " + what +
               " of this sweep, which the command lines would replace; give another file";
      }
    }
    const fs::path inside = t.path.lexically_relative(points);
    if (!inside.empty() && *inside.begin() != "..") {
      return t.option + " " + t.given +
             ": lies in the sweep's points/ folder, which the points' runs write; give another "
             "file";
    }
  }
  if (targets.size() == 2 && targets[0].path == targets[1].path) {
    return "--jobs and --slurm name the same file (" + targets[1].given +
           "): the Slurm script would replace the command lines it runs; give two files";
  }
  return std::nullopt;
}

// Checks every point's run as the run itself checks it before solving (its --set keys and
// values against the base files, the options and their values, the mesh), so that a mistake is
// refused before any point runs or anything is written. False after reporting the first
// problem, naming the sweep file and the point with its axis values.
bool checkPoints(const SweepFile& sweep, const fs::path& executable,
                 std::string& illuminationPath) {
  const std::vector<SweepPoint> points = planPoints(sweep);
  RunArgumentsCheck check;
  for (const SweepPoint& p : points) {
    const fs::path folder = pointFolder(sweep.outputFolder, p.index, points.size());
    const std::optional<std::string> problem =
        check.problem(pointArguments(sweep, p, executable, folder));
    if (!problem) continue;
    std::string values;
    for (std::size_t a = 0; a < p.assignments.size(); ++a) {
      values += (a == 0 ? "" : ", ") + std::string("axis ") + std::to_string(a + 1) + " " +
                p.assignments[a].key + "=" + p.assignments[a].value;
    }
    reportError(sweep.file.string() + ": point " + std::to_string(p.index + 1) + " of " +
                std::to_string(points.size()) + " (" + printableText(values) + "): " + *problem +
                "; no point is run");
    return false;
  }
  // Two axes naming one value (CdTe.thickness and layer3.thickness): the later would overwrite
  // the earlier at every point, and the table would show values no run used.
  const InputRecords* records = check.inputs();
  if (records == nullptr) return true;
  illuminationPath = records->ambient.illuminationPath;
  std::vector<std::string> keys;
  for (const Axis& a : sweep.axes) keys.push_back(a.key);
  if (const auto same = sameValueKeys(*records, keys)) {
    reportError(sweep.file.string() + ": axis " + std::to_string(same->second + 1) + " (\"" +
                keys[same->second] + "\") names the same input value as axis " +
                std::to_string(same->first + 1) + " (\"" + keys[same->first] +
                "\"); no point is run");
    return false;
  }
  return true;
}

// Prepares the folders of the unfinished points (point.json written, an old summary.json
// removed) and writes their command lines; with --slurm also the job-array script.
int writeJobFiles(const SweepFile& sweep, const SweepArguments& a, const fs::path& executable) {
  const std::vector<SweepPoint> points = planPoints(sweep);
  std::string lines;
  std::size_t lineCount = 0;
  for (const SweepPoint& p : points) {
    const fs::path folder = pointFolder(sweep.outputFolder, p.index, points.size());
    const nlohmann::json record = pointRecord(sweep, p);
    if (isPointFinished(folder, record)) continue;
    std::error_code error;
    fs::create_directories(folder, error);
    fs::remove(folder / kSummaryFileName, error);
    std::string why;
    if (!writeFileAtomically(folder / kPointFileName, record.dump(2) + "\n", &why)) {
      reportError((folder / kPointFileName).string() + ": cannot write the point's record (" + why +
                  ")");
      return kExitSolverFailure;
    }
    lines += jobLine(pointArguments(sweep, p, executable, folder), folder / kRunLogName) + "\n";
    ++lineCount;
  }
  const fs::path jobs =
      fs::absolute(a.jobsFile ? fs::path(*a.jobsFile) : sweep.outputFolder / kDefaultJobsName);
  std::string why;
  if (!writeFileAtomically(jobs, lines, &why)) {
    reportError(jobs.string() + ": cannot write the jobs file (" + why + ")");
    return kExitSolverFailure;
  }
  std::cout << "sweep: " << lineCount << " command lines (of " << points.size()
            << " points; the others are finished) in " << jobs.string() << '\n';
  if (!a.slurmFile) return kExitSuccess;
  if (lineCount == 0) {
    std::cout << "sweep: every point is finished; no Slurm script written\n";
    return kExitSuccess;
  }
  const fs::path slurm = fs::absolute(*a.slurmFile);
  const std::string name = "pvstack-" + sweep.file.stem().string();
  // More lines per task than there are lines: one task running them all.
  const std::size_t perTask = std::min(a.pointsPerTask.value_or(1), lineCount);
  if (!writeFileAtomically(slurm, slurmScript(jobs, lineCount, name, sweep.outputFolder, perTask),
                           &why)) {
    reportError(slurm.string() + ": cannot write the Slurm script (" + why + ")");
    return kExitSolverFailure;
  }
  std::cout << "sweep: Slurm job array 0-" << arrayTaskCount(lineCount, perTask) - 1;
  if (perTask > 1) std::cout << " (up to " << perTask << " points per task)";
  std::cout << " in " << slurm.string() << " (sbatch " << shellQuote(slurm.string()) << ")\n";
  return kExitSuccess;
}

}  // namespace

int runSweepCommand(int argc, const char* const* argv) {
  const std::optional<SweepArguments> a = parseArguments(argc, argv, false);
  if (!a) return kExitInputError;
  if (a->help) {
    std::cout << kSweepUsage;
    return kExitSuccess;
  }
  const std::optional<SweepFile> sweep = loadSweep(*a);
  if (!sweep) return kExitInputError;
  const fs::path executable = ownExecutable(argv[0]);
  if ((a->jobsFile || a->slurmFile) && !checkScriptPaths(*sweep, *a, executable)) {
    return kExitInputError;
  }
  std::string illuminationPath;
  if (!checkPoints(*sweep, executable, illuminationPath)) return kExitInputError;
  if (a->jobsFile || a->slurmFile) {
    if (const auto problem = scriptTargetProblem(*sweep, *a, executable, illuminationPath)) {
      reportError(*problem);
      return kExitInputError;
    }
  }
  FolderLock lock;
  int status = kExitSuccess;
  if (!lockSweepFolder(*sweep, lock, status)) return status;
  // Each point's run writes into points/NNNN: a linked points/ would carry that elsewhere.
  if (const auto problem = linkedSubfolderProblem(sweep->outputFolder, {"points"})) {
    reportError(*problem);
    return kExitInputError;
  }
  std::string why;
  if (!writePlanFile(*sweep, &why)) {
    reportError((sweep->outputFolder / kPlanFileName).string() + ": cannot write the sweep plan (" +
                why + ")");
    return kExitSolverFailure;
  }
  if (a->jobsFile || a->slurmFile) return writeJobFiles(*sweep, *a, executable);
  LocalRunOptions options;
  options.executable = executable;
  options.workers = a->workers.value_or(processorCount());
  options.showProgress = ::isatty(STDERR_FILENO) != 0;
  const LocalRunCounts counts = runPointsLocally(*sweep, options);
  return writeTableAndReport(*sweep, collectResults(*sweep), counts);
}

int runCollectCommand(int argc, const char* const* argv) {
  const std::optional<SweepArguments> a = parseArguments(argc, argv, true);
  if (!a) return kExitInputError;
  if (a->help) {
    std::cout << kSweepUsage;
    return kExitSuccess;
  }
  std::error_code error;
  std::optional<SweepFile> sweep;
  if (fs::is_directory(*a->file, error)) {
    std::string problem;
    sweep = readPlanFile(*a->file, problem);
    if (!sweep) reportError(problem);
  } else {
    sweep = loadSweep(*a);
  }
  if (!sweep) return kExitInputError;
  FolderLock lock;
  int status = kExitSuccess;
  if (!lockSweepFolder(*sweep, lock, status)) return status;
  const std::vector<PointResult> rows = collectResults(*sweep);
  const std::optional<std::size_t> solvedBefore = solvedPointsInTable(sweep->outputFolder);
  if (solvedBefore && solvedCount(rows) < *solvedBefore) {
    reportError(worseReadingProblem(*sweep, rows, *solvedBefore));
    return kExitSolverFailure;
  }
  return writeTableAndReport(*sweep, rows, std::nullopt);
}

}  // namespace pvstack
