// SPDX-License-Identifier: MIT
#pragma once

// From parameter values to residuals: each evaluation is ordinary pvstack runs, one per
// distinct ambient file of the data sets, whose result files are read back and compared with
// the measured curves.
//
// Residual units, each multiplied by the data set's weight: light J-V mA/cm2, dark J-V
// decades of |J| (log10 of mA/cm2), EQE percentage points. A measured point that the run did
// not reach (the run failed, or stopped before that voltage) gets kFailedPointResidual.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fit/fit_file.h"
#include "fit/measured_data.h"

namespace pvstack {

// The residual of a measured point without a simulated value, before the weight: larger than
// any misfit of a run that solved (100 mA/cm2, 100 decades, 100 %).
inline constexpr double kFailedPointResidual = 100.0;

// A measured data set with the run that simulates it and its place in the residual vector.
struct FitDataSet {
  DataSetEntry entry;
  MeasuredCurve measured;
  std::size_t run = 0;     // index into FitModel::ambients
  std::size_t offset = 0;  // of its first residual
};

struct FitModel {
  FitFile fit;
  std::vector<FitDataSet> sets;
  std::vector<std::filesystem::path> ambients;  // one run each per evaluation
  // Per run, the options beyond the --set values (an EQE's scan conditions); sets of one ambient
  // share a run unless their EQEs ask for different conditions.
  std::vector<std::vector<std::string>> runOptions;
  std::size_t residualCount = 0;
};

// Reads the measured data and checks each set against its ambient file (with the fixed
// ambient.* values applied): a light J-V needs light, a dark J-V darkness, an EQE the
// quantum-efficiency scan; measured voltages must lie within the ambient's voltages and
// wavelengths within the scan (its qe_range, or the default wavelengths). On a mistake nothing,
// with problem naming the file. An ambient file that cannot be read reports itself on standard
// error (problem then empty).
std::optional<FitModel> buildFitModel(const FitFile& fit, std::string& problem);

// A curve a run wrote: x ascending (V or nm), y in mA/cm2 (generation current positive) or
// as a fraction.
struct SimulatedCurve {
  std::vector<double> x, y;
};

// What one run left in its folder: the J-V curve (IV.csv, with summary.json's sign) and the
// QE scan (QE.csv); each missing when the file is missing or empty.
struct RunCurves {
  std::optional<SimulatedCurve> iv, qe;
};
RunCurves readRunCurves(const std::filesystem::path& folder);

// The simulated value at each measured x of the set (linear interpolation; for a dark J-V in
// log10 |J|); NaN where the curve does not reach.
std::vector<double> simulatedAt(const FitDataSet& set, const std::optional<SimulatedCurve>& sim);

// Writes the set's weighted residuals into out (its size is the set's point count).
void setResiduals(const FitDataSet& set, const std::vector<double>& simulated,
                  std::span<double> out);

// The argument vector of one run of ambient a with the free parameters at values (physical).
std::vector<std::string> runArguments(const FitModel& model, std::size_t a,
                                      const std::vector<double>& values,
                                      const std::filesystem::path& executable,
                                      const std::filesystem::path& folder);

// Runs the evaluations in worker processes and turns their result folders into residuals.
class FitRunner {
 public:
  FitRunner(const FitModel& model, std::filesystem::path executable, std::size_t workers,
            std::filesystem::path runsFolder);

  // The residual vector of each point (physical parameter values), all runs of all points
  // run in parallel. A run's folder is removed once read, unless the run failed.
  std::vector<std::vector<double>> residuals(const std::vector<std::vector<double>>& points);

  // Runs one point into folder/<ambient stem> (kept) and returns the curves each run wrote.
  std::vector<RunCurves> keepRuns(const std::vector<double>& values,
                                  const std::filesystem::path& folder);

  std::size_t runCount() const { return runCount_; }
  std::size_t failedRuns() const { return failedRuns_; }
  // The folders (names below runsFolder) of the evaluation runs that failed, kept.
  const std::vector<std::string>& failedRunFolders() const { return failedRunFolders_; }
  // The number of the next evaluation run's folder (runsFolder/000042).
  std::size_t nextRunFolder() const { return nextRunFolder_; }

  // Goes on from the counts of an earlier process's runs: runs done, of those failed, their
  // kept folders, and the number of the next run's folder.
  void resume(std::size_t runs, std::size_t failedRuns, std::vector<std::string> failedFolders,
              std::size_t nextRunFolder);

 private:
  std::vector<std::vector<RunCurves>> runPoints(const std::vector<std::vector<double>>& points,
                                                const std::vector<std::filesystem::path>& folders,
                                                bool keep);

  const FitModel& model_;
  std::filesystem::path executable_;
  std::size_t workers_;
  std::filesystem::path runsFolder_;
  std::size_t runCount_ = 0;
  std::size_t failedRuns_ = 0;
  std::vector<std::string> failedRunFolders_;
  std::size_t nextRunFolder_ = 1;
};

// The folder name of evaluation run number (from 1): at least six digits, "000042".
std::string runFolderName(std::size_t number);

}  // namespace pvstack
