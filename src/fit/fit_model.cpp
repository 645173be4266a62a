// SPDX-License-Identifier: MIT
#include "fit/fit_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "io/ambient.h"
#include "io/c_number.h"
#include "io/console.h"
#include "io/diagnostics.h"
#include "results/names.h"
#include "sweep/local_runner.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;

// |J| below this (mA/cm2) counts as this on the log axis of a dark J-V: a simulated zero
// current gives a finite residual.
constexpr double kSmallestDarkCurrentMaCm2 = 1e-30;
constexpr double kPercentPerFraction = 100.0;
// Run folders are numbered with at least this many digits.
constexpr int kRunFolderDigits = 6;

bool isAmbientKey(const std::string& key) {
  if (key.size() < 8) return false;
  std::string word = key.substr(0, 8);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word == "ambient.";
}

// The ambient of a data set's runs as the run will see it: the file with the fixed ambient.*
// values applied. Nothing after a problem.
std::optional<Ambient> runAmbient(const FitFile& fit, const fs::path& path, std::string& problem) {
  InputRecords records;
  Console console(std::cout);
  Diagnostics diagnostics(std::cerr);
  if (!readAmbientFile(path.string(), records.ambient, console, diagnostics)) return std::nullopt;
  for (const Override& o : fit.fixed) {
    if (!isAmbientKey(o.key)) continue;
    if (auto p = applyOverride(records, o)) {
      problem = fit.file.string() + ": set \"" + o.key + "=" + o.value + "\": " + *p;
      return std::nullopt;
    }
  }
  return records.ambient;
}

// Why the set cannot be simulated with its ambient, or nothing.
std::optional<std::string> ambientProblem(const FitDataSet& set, const Ambient& a) {
  const std::string ambient = "the ambient file " + set.entry.ambient.string();
  const auto [low, high] = std::minmax_element(set.measured.x.begin(), set.measured.x.end());
  switch (set.entry.kind) {
    case DataKind::kLightJv:
    case DataKind::kDarkJv: {
      const bool light = set.entry.kind == DataKind::kLightJv;
      if (a.illuminated != light) {
        return ambient + (light ? " is dark, but the data set is a light J-V"
                                : " is illuminated, but the data set is a dark J-V");
      }
      if (a.voltages.empty()) return ambient + " has no voltages";
      const auto [vLow, vHigh] = std::minmax_element(a.voltages.begin(), a.voltages.end());
      if (*low < *vLow || *high > *vHigh) {
        return "the measured voltages run from " + numberText(*low) + " to " + numberText(*high) +
               " V, beyond the " + numberText(*vLow) + " to " + numberText(*vHigh) + " V of " +
               ambient + "; narrow the window or widen the ambient's voltages";
      }
      return std::nullopt;
    }
    case DataKind::kEqe: {
      if (!a.illuminated || !a.computeQuantumEfficiency) {
        return ambient + " does not ask for the quantum-efficiency scan (its QE flag is 0)";
      }
      const std::optional<QeRange>& range = set.entry.qe.range;
      const double first = range ? range->firstNm : kQeFirstWavelengthNm;
      const double last = range ? qeRangeWavelengthsNm(*range).back() : kQeLastWavelengthNm;
      if (*low < first || *high > last) {
        return "the measured wavelengths run from " + numberText(*low) + " to " +
               numberText(*high) + " nm, beyond the scan's " + numberText(first) + " to " +
               numberText(last) + " nm; narrow the window" + (range ? " or widen qe_range" : "");
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Rows "x,y" of a result file after its header line; stops at the first row that is not two
// numbers.
std::optional<SimulatedCurve> readTable(const fs::path& path, std::string_view header,
                                        double sign) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line) && line != header) {
  }
  SimulatedCurve c;
  while (std::getline(in, line)) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) break;
    const auto x = parseWholeCDouble(std::string_view(line).substr(0, comma));
    const auto y = parseWholeCDouble(std::string_view(line).substr(comma + 1));
    if (!x || !y || !std::isfinite(*y) || (!c.x.empty() && !(*x > c.x.back()))) break;
    c.x.push_back(*x);
    c.y.push_back(sign * *y);
  }
  if (c.x.empty()) return std::nullopt;
  return c;
}

int currentSign(const fs::path& folder) {
  std::ifstream in(folder / kSummaryFileName);
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_object() && j.contains("current_sign_generation_positive") &&
      j["current_sign_generation_positive"].is_number_integer()) {
    return j["current_sign_generation_positive"].get<int>();
  }
  return 1;
}

}  // namespace

std::string runFolderName(std::size_t number) {
  std::string name = std::to_string(number);
  if (name.size() < kRunFolderDigits) name.insert(0, kRunFolderDigits - name.size(), '0');
  return name;
}

std::optional<FitModel> buildFitModel(const FitFile& fit, std::string& problem) {
  FitModel model;
  model.fit = fit;
  std::vector<bool> hasEqe;  // per run: an EQE set fixed its scan conditions
  for (const DataSetEntry& entry : fit.data) {
    std::optional<MeasuredCurve> curve = readMeasuredCurve(entry, problem);
    if (!curve) return std::nullopt;
    FitDataSet set{entry, std::move(*curve), 0, model.residualCount};
    // A J-V joins the first run of its ambient; an EQE the run of its ambient whose scan
    // conditions are its own, or that no EQE has fixed yet.
    const bool eqe = entry.kind == DataKind::kEqe;
    const std::vector<std::string> options = qeRunOptions(entry);
    std::size_t run = 0;
    while (run < model.ambients.size() &&
           !(model.ambients[run] == entry.ambient &&
             (!eqe || model.runOptions[run] == options || !hasEqe[run]))) {
      ++run;
    }
    if (run == model.ambients.size()) {
      model.ambients.push_back(entry.ambient);
      model.runOptions.push_back(options);
      hasEqe.push_back(false);
    }
    if (eqe && !hasEqe[run]) {
      model.runOptions[run] = options;
      hasEqe[run] = true;
    }
    set.run = run;
    model.residualCount += set.measured.x.size();
    model.sets.push_back(std::move(set));
  }
  for (const FitDataSet& set : model.sets) {
    const std::optional<Ambient> ambient = runAmbient(fit, set.entry.ambient, problem);
    if (!ambient) return std::nullopt;
    if (auto p = ambientProblem(set, *ambient)) {
      problem = set.entry.file.string() + ": " + *p;
      return std::nullopt;
    }
  }
  if (model.residualCount < fit.parameters.size()) {
    problem = fit.file.string() + ": " + std::to_string(fit.parameters.size()) +
              " free parameters but only " + std::to_string(model.residualCount) +
              " measured points";
    return std::nullopt;
  }
  return model;
}

RunCurves readRunCurves(const fs::path& folder) {
  RunCurves c;
  c.iv = readTable(folder / kIvFileName, "V(v),I(mA/cm2)", currentSign(folder));
  c.qe = readTable(folder / kQeFileName, "WaveLength(nm),QE", 1.0);
  return c;
}

std::vector<double> simulatedAt(const FitDataSet& set, const std::optional<SimulatedCurve>& sim) {
  const bool logarithmic = set.entry.kind == DataKind::kDarkJv;
  auto value = [&](double y) {
    return logarithmic ? std::log10(std::max(std::fabs(y), kSmallestDarkCurrentMaCm2)) : y;
  };
  std::vector<double> out(set.measured.x.size(), NAN);
  if (!sim) return out;
  const std::vector<double>& xs = sim->x;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double x = set.measured.x[i];
    if (x < xs.front() || x > xs.back()) continue;
    const auto upper = std::upper_bound(xs.begin(), xs.end(), x);
    if (upper == xs.end()) {
      out[i] = value(sim->y.back());
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(upper - xs.begin());
    const double t = (x - xs[k - 1]) / (xs[k] - xs[k - 1]);
    out[i] = (1.0 - t) * value(sim->y[k - 1]) + t * value(sim->y[k]);
  }
  return out;
}

void setResiduals(const FitDataSet& set, const std::vector<double>& simulated,
                  std::span<double> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double measured = set.measured.y[i];
    double r = 0.0;
    if (std::isnan(simulated[i])) {
      r = kFailedPointResidual;
    } else if (set.entry.kind == DataKind::kDarkJv) {
      r = simulated[i] - std::log10(std::fabs(measured));
    } else if (set.entry.kind == DataKind::kEqe) {
      r = kPercentPerFraction * (simulated[i] - measured);
    } else {
      r = simulated[i] - measured;
    }
    out[i] = set.entry.weight * r;
  }
}

std::vector<std::string> runArguments(const FitModel& model, std::size_t a,
                                      const std::vector<double>& values, const fs::path& executable,
                                      const fs::path& folder) {
  std::vector<std::string> args = {executable.string(), "-q", "-o", folder.string()};
  for (const Override& o : model.fit.fixed) {
    args.push_back("--set");
    args.push_back(o.key + "=" + o.value);
  }
  for (std::size_t k = 0; k < values.size(); ++k) {
    args.push_back("--set");
    args.push_back(model.fit.parameters[k].key + "=" + shortestNumberText(values[k]));
  }
  if (a < model.runOptions.size()) {
    args.insert(args.end(), model.runOptions[a].begin(), model.runOptions[a].end());
  }
  args.push_back(model.ambients[a].string());
  args.push_back(model.fit.device.string());
  if (model.fit.settings) args.push_back(model.fit.settings->string());
  return args;
}

FitRunner::FitRunner(const FitModel& model, fs::path executable, std::size_t workers,
                     fs::path runsFolder)
    : model_(model),
      executable_(std::move(executable)),
      workers_(workers),
      runsFolder_(std::move(runsFolder)) {}

void FitRunner::resume(std::size_t runs, std::size_t failedRuns,
                       std::vector<std::string> failedFolders, std::size_t nextRunFolder) {
  runCount_ = runs;
  failedRuns_ = failedRuns;
  failedRunFolders_ = std::move(failedFolders);
  nextRunFolder_ = nextRunFolder;
}

std::vector<std::vector<RunCurves>> FitRunner::runPoints(
    const std::vector<std::vector<double>>& points, const std::vector<fs::path>& folders,
    bool keep) {
  const std::size_t perPoint = model_.ambients.size();
  std::vector<std::vector<RunCurves>> curves(points.size(), std::vector<RunCurves>(perPoint));
  auto makeJob = [&](std::size_t i) {
    const fs::path& folder = folders[i];
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    // A run outlives no fit: killed with it, it cannot write into the folders of the fit that
    // goes on from the journal.
    return ProcessJob{runArguments(model_, i % perPoint, points[i / perPoint], executable_, folder),
                      folder, true};
  };
  auto onEnd = [&](std::size_t i, bool failed) {
    ++runCount_;
    if (failed) ++failedRuns_;
    if (failed && !keep) failedRunFolders_.push_back(folders[i].filename().string());
    curves[i / perPoint][i % perPoint] = readRunCurves(folders[i]);
    std::error_code error;
    if (!failed && !keep) fs::remove_all(folders[i], error);
  };
  runProcesses(folders.size(), workers_, makeJob, onEnd);
  return curves;
}

std::vector<std::vector<double>> FitRunner::residuals(
    const std::vector<std::vector<double>>& points) {
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < points.size() * model_.ambients.size(); ++i) {
    folders.push_back(runsFolder_ / runFolderName(nextRunFolder_++));
  }
  const std::vector<std::vector<RunCurves>> curves = runPoints(points, folders, false);
  std::vector<std::vector<double>> out(points.size(),
                                       std::vector<double>(model_.residualCount, 0.0));
  for (std::size_t p = 0; p < points.size(); ++p) {
    for (const FitDataSet& set : model_.sets) {
      const RunCurves& c = curves[p][set.run];
      const std::vector<double> sim =
          simulatedAt(set, set.entry.kind == DataKind::kEqe ? c.qe : c.iv);
      setResiduals(set, sim, std::span<double>(out[p]).subspan(set.offset, set.measured.x.size()));
    }
  }
  return out;
}

std::vector<RunCurves> FitRunner::keepRuns(const std::vector<double>& values,
                                           const fs::path& folder) {
  std::vector<fs::path> folders;
  for (std::size_t a = 0; a < model_.ambients.size(); ++a) {
    folders.push_back(folder / (std::to_string(a + 1) + "-" + model_.ambients[a].stem().string()));
  }
  return runPoints({values}, folders, true).front();
}

}  // namespace pvstack
