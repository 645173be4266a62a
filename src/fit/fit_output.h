// SPDX-License-Identifier: MIT
#pragma once

// The files of a fit folder:
//   fit.json                   best values, standard errors, correlations, residual norms per
//                              data set, runs, stop reason
//   best-fit.dev               the device file with the fitted (and fixed) layer values
//   curves/<N>-<kind>.csv      per data set: x, measured, fitted, residual, weighted residual
//   best/<N>-<ambient>/        the result folders of the runs at the best values
//   runs/                      the folders of runs that failed during the fit (run.log)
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

// fit.json as a document.
nlohmann::json fitJson(const FitRecord& record);

}  // namespace pvstack
