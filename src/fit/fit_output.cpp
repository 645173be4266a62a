// SPDX-License-Identifier: MIT
#include "fit/fit_output.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "io/c_number.h"
#include "results/run_summary.h"

namespace pvstack {
namespace {

using nlohmann::json;

json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json optionalNumber(const std::optional<double>& v) { return v ? number(*v) : json(nullptr); }

const char* residualUnit(DataKind kind) {
  switch (kind) {
    case DataKind::kLightJv:
      return "mA/cm2";
    case DataKind::kDarkJv:
      return "decades of |J|";
    case DataKind::kEqe:
      return "%";
  }
  return "";
}

const char* pinnedWord(ParameterResult::Pinned p) {
  switch (p) {
    case ParameterResult::Pinned::kLower:
      return "lower";
    case ParameterResult::Pinned::kUpper:
      return "upper";
    case ParameterResult::Pinned::kNo:
      break;
  }
  return nullptr;
}

json parameterJson(const FitModel& model, const FitOutcome& outcome, std::size_t k) {
  const FitParameter& entry = model.fit.parameters[k];
  const ParameterResult& r = outcome.parameters[k];
  const bool log = entry.scale == ParameterScale::kLog;
  json j = {{"key", entry.key},
            {"value", r.value},
            {"standard_error", optionalNumber(r.standardError)},
            {"start", entry.start},
            {"bounds", {entry.lower, entry.upper}},
            {"scale", log ? "log" : "linear"},
            {"pinned", pinnedWord(r.pinned) ? json(pinnedWord(r.pinned)) : json(nullptr)},
            {"determined", r.determined},
            {"degenerate_with",
             r.degenerateWith ? json(model.fit.parameters[*r.degenerateWith].key) : json(nullptr)}};
  if (log) j["standard_error_log10"] = optionalNumber(r.scaledError);
  return j;
}

json dataSetJson(const FitModel& model, std::size_t i, const std::vector<double>& residuals) {
  const FitDataSet& set = model.sets[i];
  // The fitted residuals are weighted (residual x weight, in units of the noise); the plain
  // ones are in the set's residual unit.
  double sum = 0.0;
  for (std::size_t k = 0; k < set.measured.x.size(); ++k) {
    sum += residuals[set.offset + k] * residuals[set.offset + k];
  }
  const double points = static_cast<double>(set.measured.x.size());
  const double weight = set.entry.weight;
  return {{"kind", dataKindWord(set.entry.kind)},
          {"file", set.entry.file.string()},
          {"ambient", set.entry.ambient.string()},
          {"points", set.measured.x.size()},
          {"weight", set.entry.weight},
          {"residual_unit", residualUnit(set.entry.kind)},
          {"residual_norm", std::sqrt(sum) / weight},
          {"residual_rms", std::sqrt(sum / points) / weight},
          {"weighted_residual_norm", std::sqrt(sum)},
          {"weighted_residual_rms", std::sqrt(sum / points)},
          {"curve_file", std::string(kCurvesFolderName) + "/" + curveFileName(model, i)}};
}

}  // namespace

std::string curveFileName(const FitModel& model, std::size_t i) {
  return std::to_string(i + 1) + "-" + std::string(dataKindWord(model.sets[i].entry.kind)) + ".csv";
}

std::string curveText(const FitDataSet& set, const std::vector<double>& simulated,
                      const std::vector<double>& residuals) {
  std::ostringstream out;
  out.precision(8);
  const bool eqe = set.entry.kind == DataKind::kEqe;
  const std::string x = eqe ? "wavelength (nm)" : "V (V)";
  const std::string y = eqe ? "EQE (%)" : "J (mA/cm2)";
  out << x << ",measured " << y << ",fitted " << y << ",residual (" << residualUnit(set.entry.kind)
      << "),weighted residual\n";
  for (std::size_t k = 0; k < set.measured.x.size(); ++k) {
    double measured = set.measured.y[k];
    double fitted = simulated[k];
    if (eqe) {
      measured *= 100.0;
      fitted *= 100.0;
    } else if (set.entry.kind == DataKind::kDarkJv) {
      // Fitted on log10 |J|, shown with the measured sign.
      fitted = std::copysign(std::pow(10.0, fitted), measured);
    }
    out << set.measured.x[k] << ',' << measured << ',';
    if (std::isfinite(fitted)) out << fitted;
    out << ',' << residuals[k] / set.entry.weight << ',' << residuals[k] << '\n';
  }
  return out.str();
}

std::vector<std::string> fitWarnings(const FitModel& model, const FitOutcome& outcome) {
  std::vector<std::string> warnings;
  const std::vector<FitParameter>& entries = model.fit.parameters;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const ParameterResult& p = outcome.parameters[k];
    const std::string& key = entries[k].key;
    if (const char* bound = pinnedWord(p.pinned)) {
      warnings.push_back(key + " rests on its " + bound + " bound (" + shortestNumberText(p.value) +
                         "): the data would move it further, so the value is the bound's, not " +
                         "the data's; widen the bound or fix the parameter");
    } else if (p.degenerateWith) {
      const double c = outcome.correlation[k][*p.degenerateWith];
      char text[32] = "";
      if (std::isfinite(c)) std::snprintf(text, sizeof text, " (correlation %+.4f)", c);
      warnings.push_back(key + " is not determined by the data: it is degenerate with " +
                         entries[*p.degenerateWith].key + text +
                         "; the data fix only a combination of the two");
    } else if (!p.determined) {
      warnings.push_back(key + " is not determined by the data: " +
                         (p.scaledError ? "its standard error exceeds the range of its bounds"
                                        : "the fit does not depend on it"));
    }
  }
  if (outcome.residualVariance > kMisfitVariance) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3g", outcome.residualVariance);
    warnings.push_back(std::string("residual variance ") + text +
                       " is far above 1: the model cannot reach the data within their stated "
                       "noise (the weights); the standard errors are scaled up by its square "
                       "root and may not be meaningful");
  }
  return warnings;
}

json fitJson(const FitRecord& record) {
  const FitModel& model = *record.model;
  const FitOutcome& outcome = *record.outcome;
  json parameters = json::array();
  json overrides = json::array();
  for (const Override& o : model.fit.fixed) overrides.push_back(o.key + "=" + o.value);
  for (std::size_t k = 0; k < model.fit.parameters.size(); ++k) {
    parameters.push_back(parameterJson(model, outcome, k));
    overrides.push_back(model.fit.parameters[k].key + "=" +
                        shortestNumberText(outcome.parameters[k].value));
  }
  json correlation = json::array();
  for (const std::vector<double>& row : outcome.correlation) {
    json r = json::array();
    for (const double c : row) r.push_back(number(c));
    correlation.push_back(r);
  }
  json sets = json::array();
  for (std::size_t i = 0; i < model.sets.size(); ++i) {
    sets.push_back(dataSetJson(model, i, outcome.residuals));
  }
  const std::string status = outcome.stopReason.substr(0, outcome.stopReason.find(':'));
  return {{"program", {{"name", "pvstack"}, {"version", kProgramVersion}}},
          {"fit_file", model.fit.file.string()},
          {"device", model.fit.device.string()},
          {"status", status},
          {"stop_reason", outcome.stopReason},
          {"iterations", outcome.iterations},
          {"runs", record.runs},
          {"failed_runs", record.failedRuns},
          {"seconds", record.seconds},
          {"cost", outcome.cost},
          {"residual_variance", number(outcome.residualVariance)},
          {"warnings", fitWarnings(model, outcome)},
          {"parameters", parameters},
          {"correlation", correlation},
          {"data_sets", sets},
          {"set", overrides},
          {"best_device_file", kBestDeviceName}};
}

}  // namespace pvstack
