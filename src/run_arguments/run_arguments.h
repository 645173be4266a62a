// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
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
  QeRequest qe;                     // --qe-bias, --qe-voltage, --qe-range
};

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
