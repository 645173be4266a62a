// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "io/console.h"
#include "overrides/overrides.h"

namespace pvstack {

inline constexpr const char* kNotEnoughArgumentsText =
    "Arguments are not enough. Please input two file names";

// Exit statuses of the program.
inline constexpr int kExitSuccess = 0;        // every stage solved, results written
inline constexpr int kExitInputError = 1;     // bad command line or input file; nothing solved
inline constexpr int kExitSolverFailure = 2;  // a solve failed or a result file could not be
                                              // written; what was solved has been written

// The result folder of a run: "output/" + the ambient path without its first ".amb" + "_" +
// the device path without its first ".dev", with every backslash, colon and full stop
// replaced by "_" (forward slashes nest folders below "output").
std::string outputFolderName(const std::string& ambientPath, const std::string& devicePath);

// Checks runs' arguments (arguments[0] the program) as a run does before it touches its result
// folder: the options and their values, the file names, the input files with the --set values
// applied, the mesh, --profiles against the voltages and the small-signal options against the
// settings. Nothing is solved, written or printed. The input files of the last check are kept,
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

// The whole program: reads the inputs named on the command line, builds the device and runs
// the simulation sequence; what it shows on standard output goes to console (with --quiet, only
// the figures-of-merit line of it). Returns the exit status.
int runCommandLine(int argc, const char* const* argv, Console& console);

}  // namespace pvstack
