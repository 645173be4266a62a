// SPDX-License-Identifier: MIT
#pragma once

// The files of a fit folder:
//   fit.json                   best values, standard errors, correlations, residual norms per
//                              data set, runs, stop reason
//   best-fit.dev               the device file with the fitted (and fixed) layer values
//   curves/<N>-<kind>.csv      per data set: x, measured, fitted, residual, weighted residual
//   best/<N>-<ambient>/        the result folders of the runs at the best values
//   runs/                      the folders of runs that failed during the fit (run.log)
//   fit-journal.json           the last accepted step, to go on from after an interruption
//                              (fit/fit_journal.h)
//   fit.svg                    with --plot: measured against fitted curves, and residuals

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit/fit_model.h"
#include "fit/fit_solver.h"

namespace pvstack {

inline constexpr const char* kFitJsonName = "fit.json";
inline constexpr const char* kBestDeviceName = "best-fit.dev";
inline constexpr const char* kCurvesFolderName = "curves";
inline constexpr const char* kBestRunsFolderName = "best";
inline constexpr const char* kRunsFolderName = "runs";

// The name of data set i's curve file below curves/: "<i+1>-<kind>.csv".
std::string curveFileName(const FitModel& model, std::size_t i);

// The text of data set i's curve file at the best values: a header with units, then one row
// per measured point: x, measured, fitted (empty where the run gave no value), the residual in
// the set's unit, the weighted residual (the one fitted).
std::string curveText(const FitDataSet& set, const std::vector<double>& simulated,
                      const std::vector<double>& residuals);

struct FitRecord {
  const FitModel* model = nullptr;
  const FitOutcome* outcome = nullptr;
  std::size_t runs = 0, failedRuns = 0;
  double seconds = 0.0;
};

// Above this residual variance (1 when the weights match the noise) the model does not reach
// the data within their stated noise.
inline constexpr double kMisfitVariance = 4.0;

// What a user must know before trusting the values, one sentence each (without a prefix): a
// parameter resting on a bound, one the data do not determine (and its partner), a residual
// variance above kMisfitVariance. Empty for a clean fit.
std::vector<std::string> fitWarnings(const FitModel& model, const FitOutcome& outcome);

// fit.json as a document; its "warnings" are fitWarnings.
nlohmann::json fitJson(const FitRecord& record);

}  // namespace pvstack
