// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/console.h"
#include "io/diagnostics.h"
#include "io/qe_request.h"
#include "io/small_signal_request.h"
#include "overrides/overrides.h"
#include "results/profile_output.h"

// The command line of a run and the checks a run makes before it touches its result folder:
// the options and their values, the file names, the input files with the --set values, the
// mesh and its memory, --profiles against the voltages, the small-signal options against
// the settings and the quantum-efficiency options against the ambient. Nothing here solves: a sweep
// or a fit checks its runs' arguments with it.

namespace pvstack {

inline constexpr const char* kUsageLine = "Usage: pvstack AMBIENT_FILE DEVICE_FILE [SETTINGS_FILE]";
inline constexpr const char* kNotEnoughArgumentsText =
    "Arguments are not enough. Please input two file names";

struct Arguments;

// Which runs an option belongs to.
enum class OptionScope {
  kInformation,  // --help, --version, --list-keys: the program answers and runs nothing
  kRun,          // the run as a whole (its result folder, its console): a run file may give
                 // it, a sweep point may not (the sweep chooses them)
  kPoint,        // any run, a sweep point included: a run file may give it, and a sweep
                 // file's options list
};

// One option of a run's command line: the one definition that the command line, run files,
// summary.json and sweep files read. A new option is one entry of runOptions(); every reader
// takes it from there.
struct RunOption {
  std::string_view name;            // "--profiles"; a run file's key is the name without "--"
  std::string_view shortName = {};  // "-o", or empty; takes its value as the next argument only
  bool takesValue = false;          // "--name VALUE" or "--name=VALUE"; otherwise a flag
  bool repeatable = false;          // every occurrence counts (--set); otherwise the last one wins
  bool isPath = false;              // the value is a path (a run file's is relative to its folder)
  OptionScope scope = OptionScope::kPoint;
  // The problem when the value is missing; "{}" stands for the option as typed.
  std::string_view missingValueText = {};
  // Options that set the same thing as this one share a slot (--cf and --cf-list): the last of
  // them wins on a command line, and a run file may give one only. Empty: the option's own.
  std::string_view slot = {};
  // Applies the option (with its value) to the arguments; false after setting problem (one
  // line, without "pvstack: error: ").
  bool (*apply)(std::string_view typed, const std::string& value, Arguments& a,
                std::string& problem) = nullptr;
};

// The options of a run, in the order pvstack --help lists them.
std::span<const RunOption> runOptions();

// The option named name ("--plot", or the short "-o"), or nullptr.
const RunOption* findRunOption(std::string_view name);

// An option as given on the command line: the option and its value text (empty for a flag).
struct GivenOption {
  const RunOption* option = nullptr;
  std::string value;
};

// What the command line of a run asks for.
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
  std::vector<GivenOption> given;   // every option in the order given
  QeRequest qe;                     // --qe-bias, --qe-voltage, --qe-range
};

// The options in force of a run file's scopes (kRun, kPoint): every repeatable option's
// occurrences, then of every other slot its last occurrence, in the order of runOptions().
std::vector<GivenOption> optionsInForce(const Arguments& args);

// The slot of an option (its own name when it shares none).
std::string_view optionSlot(const RunOption& option);

// Reports "pvstack: error: <problem>" and the usage line on diagnostics.
void reportUsageError(const std::string& problem, Diagnostics& diagnostics);

// Splits the arguments (argv[0] the program) into options and file names; nothing when an
// argument is wrong (the reason has been reported on diagnostics with the usage line).
std::optional<Arguments> parseArguments(int argc, const char* const* argv,
                                        Diagnostics& diagnostics);

// The number of file names: false after reporting too few (on standard output the old
// kNotEnoughArgumentsText line, then the error on diagnostics) or too many.
bool checkFileCount(const Arguments& args, Console& console, Diagnostics& diagnostics);

// Everything a run checks before it touches its result folder: gnuplot for --plot, the input
// files with the --set values, the mesh and the memory it needs, --profiles against the
// voltages and the small-signal options against the settings. in holds the inputs afterwards;
// false after reporting the first problem on diagnostics (the readers' texts go to console).
// read, when not null, holds the input files as read already (by an earlier check of the same
// files) and is not read again.
bool checkInputs(const Arguments& args, InputRecords& in, const InputRecords* read,
                 Console& console, Diagnostics& diagnostics);

// Checks runs' arguments (arguments[0] the program) as a run does before it touches its result
// folder. Nothing is solved, written or printed. The input files of the last check are kept,
// so that the checks of many runs of the same files (the points of a sweep) read them once.
class RunArgumentsCheck {
 public:
  // The first problem as the run reports it after "pvstack: error: ", or nothing when the run
  // would start.
  std::optional<std::string> problem(const std::vector<std::string>& arguments);

  // The input files of the last check as read, without --set values; nothing when none were
  // read or reading them failed.
  const InputRecords* inputs() const { return read_ && readOk_ ? &inputs_ : nullptr; }

 private:
  std::vector<std::string> files_;  // of the inputs kept
  bool read_ = false;
  bool readOk_ = false;
  std::string readReport_;  // what reading them reported
  InputRecords inputs_;     // as read, without --set values
};

}  // namespace pvstack
