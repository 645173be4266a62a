// SPDX-License-Identifier: MIT
#include "report/plot_command.h"

#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>

#include "io/folder_lock.h"
#include "report/report.h"
#include "results/exit_codes.h"

namespace pvstack::report {

int plot(const std::string& folder, int failureStatus, Console& console) {
  std::string problem;
  const bool fit = isFitFolder(folder);
  const Outcome outcome = fit                     ? writeFitFigure(folder, problem)
                          : isSweepFolder(folder) ? writeSweepReport(folder, problem)
                                                  : writeReport(folder, problem);
  if (outcome == Outcome::kWritten) {
    console << (fit ? "figure: " : "report: ") << folder << "/"
            << (fit ? kFitFigureFileName : kReportFileName) << '\n';
    return kExitSuccess;
  }
  std::cerr << "pvstack: error: " << problem << '\n';
  return outcome == Outcome::kDrawingFailed ? failureStatus : kExitInputError;
}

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

}  // namespace pvstack::report
