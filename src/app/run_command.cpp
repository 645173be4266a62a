// SPDX-License-Identifier: MIT
#include "app/run_command.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "io/whole_file.h"
#include "results/exit_codes.h"
#include "results/run_summary.h"
#include "run_arguments/run_arguments.h"
#include "sweep/run_file.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRunUsageLine =
    "Usage: pvstack run RUN.toml | --from RESULT_FOLDER [OPTION...] [--write-run FILE]";
constexpr const char* kRunUsageBody =
    "\n"
    "Runs a saved setup exactly as its command line would run: the input files, the --set\n"
    "values and the options of a run file (TOML; paths relative to its folder), or those of\n"
    "a finished run read from its summary.json.\n"
    "\n"
    "  RUN.toml       the run file: ambient, device, settings (optional), set = [\"KEY=VALUE\",\n"
    "                 ...] and any option of a run under its name without \"--\" (output,\n"
    "                 quiet, profiles, plot, cv-freq, ...): true for a flag, else its value\n"
    "  --from RESULT_FOLDER, --from RESULT_FOLDER/summary.json\n"
    "                 the run that wrote the summary (by default into the same folder)\n"
    "  OPTION         options of a run (pvstack --help), applied after the file's own, e.g.\n"
    "                 -o DIR for another result folder\n"
    "  --write-run FILE\n"
    "                 run nothing; write the setup (with the options given) to FILE as a run\n"
    "                 file, its paths relative to FILE's folder\n";

// What the command line of pvstack run asks for.
struct RunCommandArguments {
  std::optional<std::string> runFile, summary, writeRun;
  std::vector<std::string> options;  // the run's own options, in order
  bool help = false;
};

void reportError(const std::string& problem, Diagnostics& diagnostics) {
  diagnostics << "pvstack: error: " << problem << '\n'
              << kRunUsageLine << "  (pvstack run --help)\n";
}

// The value of --from or --write-run at argv[i] (joined with "=" or the next argument).
std::optional<std::string> commandValue(std::string_view name, int argc, const char* const* argv,
                                        int& i) {
  const std::string_view arg = argv[i];
  if (arg.size() > name.size()) return std::string(arg.substr(name.size() + 1));
  if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) return std::nullopt;
  return std::string(argv[++i]);
}

std::optional<RunCommandArguments> parseRunCommand(int argc, const char* const* argv,
                                                   Diagnostics& diagnostics) {
  RunCommandArguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool own = false;  // --from or --write-run
    for (const std::string_view name : {"--from", "--write-run"}) {
      if (arg != name && !arg.starts_with(std::string(name) + "=")) continue;
      const std::optional<std::string> value = commandValue(name, argc, argv, i);
      if (!value || value->empty()) {
        reportError("the option " + std::string(name) + " needs a file name", diagnostics);
        return std::nullopt;
      }
      (name == "--from" ? a.summary : a.writeRun) = *value;
      own = true;
      break;
    }
    if (own) continue;
    if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // An option of the run, with its value when it takes one as the next argument.
      a.options.emplace_back(arg);
      const RunOption* option = findRunOption(arg);
      if (option != nullptr && option->takesValue && i + 1 < argc)
        a.options.emplace_back(argv[++i]);
    } else if (!a.runFile) {
      a.runFile = std::string(arg);
    } else {
      reportError("\"" + std::string(arg) +
                      "\": give one run file; further arguments are options of the run",
                  diagnostics);
      return std::nullopt;
    }
  }
  if (!a.help && a.runFile.has_value() == a.summary.has_value()) {
    reportError("give a run file or --from RESULT_FOLDER (one of them)", diagnostics);
    return std::nullopt;
  }
  return a;
}

// The run's options given on the command line of pvstack run, checked as a run checks them;
// nothing after reporting a mistake (a file name or an informational option among them).
std::optional<Arguments> checkExtraOptions(const std::vector<std::string>& options,
                                           Diagnostics& diagnostics) {
  std::vector<const char*> argv{"pvstack"};
  for (const std::string& o : options) argv.push_back(o.c_str());
  std::optional<Arguments> parsed =
      parseArguments(static_cast<int>(argv.size()), argv.data(), diagnostics);
  if (!parsed) return std::nullopt;
  for (const GivenOption& g : parsed->given) {
    if (g.option->scope == OptionScope::kInformation) {
      reportError(std::string(g.option->name) + " is not an option of a saved run", diagnostics);
      return std::nullopt;
    }
  }
  if (!parsed->files.empty()) {
    reportError("\"" + parsed->files.front() +
                    "\": give one run file; further arguments are options of the run",
                diagnostics);
    return std::nullopt;
  }
  return parsed;
}

// The options given on the command line of pvstack run as arguments, their paths made absolute
// (they were given in the current folder, the run starts in its own).
std::vector<std::string> extraArguments(const Arguments& extra) {
  std::vector<std::string> args;
  for (const GivenOption& g : extra.given) {
    args.emplace_back(g.option->name);
    if (!g.option->takesValue) continue;
    args.push_back(g.option->isPath ? fs::absolute(g.value).lexically_normal().string() : g.value);
  }
  return args;
}

// The command line of run with extra after its own options, argv[0] the program.
std::vector<std::string> commandLineOf(const RunFile& run, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"pvstack"};
  for (const std::string& a : runArguments(run)) args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<const char*> argvOf(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return argv;
}

// Writes run, with the options given after it, to the run file at path; returns the exit status.
int writeRunFile(RunFile run, const std::vector<std::string>& extra, const std::string& path,
                 const std::string& source, Console& console, Diagnostics& diagnostics) {
  // The options in force once the given ones follow the setup's own.
  const std::vector<std::string> args = commandLineOf(run, extra);
  const std::vector<const char*> argv = argvOf(args);
  const std::optional<Arguments> all =
      parseArguments(static_cast<int>(argv.size()), argv.data(), diagnostics);
  if (!all) return kExitInputError;
  run.options = optionsInForce(*all);
  const fs::path file = fs::absolute(path).lexically_normal();
  const std::string comment = "Saved setup of pvstack " + std::string(kProgramVersion) + " from " +
                              source + "; run it with: pvstack run " + path;
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  const std::string why = writeWholeFile(file, runFileText(run, file.parent_path(), comment));
  if (!why.empty()) {
    diagnostics << "pvstack: error: " << path << ": the run file cannot be written (" << why
                << ")\n";
    return kExitSolverFailure;
  }
  console << "Run file written: " << path << '\n';
  return kExitSuccess;
}

}  // namespace

int runRunCommand(int argc, const char* const* argv, Console& console, Diagnostics& diagnostics) {
  const std::optional<RunCommandArguments> a = parseRunCommand(argc, argv, diagnostics);
  if (!a) return kExitInputError;
  if (a->help) {
    console << kRunUsageLine << '\n' << kRunUsageBody;
    return kExitSuccess;
  }
  const std::optional<Arguments> extra = checkExtraOptions(a->options, diagnostics);
  if (!extra) return kExitInputError;
  std::string problem;
  const std::optional<RunFile> run =
      a->runFile ? readRunFile(*a->runFile, problem) : readRunFromSummary(*a->summary, problem);
  if (!run) {
    diagnostics << "pvstack: error: " << problem << '\n';
    return kExitInputError;
  }
  const std::vector<std::string> extraArgs = extraArguments(*extra);
  if (a->writeRun) {
    return writeRunFile(*run, extraArgs, *a->writeRun, a->runFile ? *a->runFile : *a->summary,
                        console, diagnostics);
  }
  // The run starts in its own folder, as its command line was given there: its paths, the
  // illumination file an ambient file names and the default result folder read as they did.
  std::error_code error;
  fs::current_path(run->folder, error);
  if (error) {
    diagnostics << "pvstack: error: " << run->folder.string()
                << ": the run cannot start in its folder (" << error.message() << ")\n";
    return kExitInputError;
  }
  const std::vector<std::string> args = commandLineOf(*run, extraArgs);
  const std::vector<const char*> runArgv = argvOf(args);
  return runCommandLine(static_cast<int>(runArgv.size()), runArgv.data(), console, diagnostics);
}

}  // namespace pvstack
