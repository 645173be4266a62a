// SPDX-License-Identifier: MIT
#pragma once

#include <string>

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

// The whole program: reads the inputs named on the command line, builds the device and runs
// the simulation sequence. Returns the exit status.
int runCommandLine(int argc, const char* const* argv);

}  // namespace pvstack
