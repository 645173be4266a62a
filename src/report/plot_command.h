// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "io/console.h"

// pvstack plot: the figures and report of a finished result, sweep or fit folder.

namespace pvstack::report {

inline constexpr const char* kPlotUsageLine = "Usage: pvstack plot RESULT_FOLDER";

// Draws the figures of folder: the fit's figure (fit.svg) of a fit folder, the sweep figures and
// report.html of a sweep folder, else the figures and report.html of a run's result folder.
// Prints "report: <folder>/report.html" (or "figure: <folder>/fit.svg") on console when
// done and returns kExitSuccess; otherwise reports the problem on standard error and returns
// failureStatus when the drawing failed, kExitInputError when the folder is none of the three.
int plot(const std::string& folder, int failureStatus, Console& console);

// pvstack plot FOLDER (argv[1] is "plot"): one folder, locked against a run, sweep or fit
// writing there while it is drawn, then plot(folder, kExitSolverFailure). Returns the exit
// status; a wrong command line is reported with the usage line (kExitInputError).
int runPlotCommand(int argc, const char* const* argv, Console& console);

}  // namespace pvstack::report
