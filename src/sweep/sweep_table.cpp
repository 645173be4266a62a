// SPDX-License-Identifier: MIT
#include "sweep/sweep_table.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "io/c_number.h"
#include "io/regular_file.h"
#include "sweep/sweep_folder.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kNotRunReason = "not run (no point.json)";
constexpr const char* kOtherPointReason =
    "the folder holds the run of another point or sweep (point.json differs)";
constexpr std::string_view kNoSummaryReason = "the run left no summary.json";
constexpr const char* kBadSummaryReason = "summary.json is not valid JSON";

std::optional<double> numberField(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The text of a string field, or fallback where the field is missing or is not a string (a
// hand-edited or damaged summary.json must give a reason, not stop the table).
std::string textField(const json& object, const char* name, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

constexpr std::string_view kRunnerNotePrefix = "pvstack sweep: ";
constexpr std::string_view kErrorPrefix = "pvstack: error: ";

// Why a run left no summary.json, from its run.log: the runner's notes on how the process
// ended and the run's last error line, where there are such lines.
std::string noSummaryReason(const fs::path& folder) {
  std::ifstream in;
  if (isRegularFile(folder / kRunLogName)) in.open(folder / kRunLogName, std::ios::binary);
  std::string line;
  std::string notes;
  std::string error;
  while (std::getline(in, line)) {
    if (line.starts_with(kRunnerNotePrefix)) notes += "; " + line.substr(kRunnerNotePrefix.size());
    if (line.starts_with(kErrorPrefix)) error = "; " + line;
  }
  return std::string(kNoSummaryReason) + notes + error;
}

// The stages of a run's summary that did not solve, in their order.
std::vector<std::string> unsolvedStages(const json& summary) {
  std::vector<std::string> names;
  const auto stages = summary.find("stages");
  if (stages == summary.end() || !stages->is_array()) return names;
  for (const json& stage : *stages) {
    if (!stage.is_object() || textField(stage, "status", "") == "solved") continue;
    names.push_back(textField(stage, "name", "stage"));
  }
  return names;
}

// Why a run's summary says it failed: the first stage that did not solve, with its message.
std::string failureReason(const json& summary) {
  const auto stages = summary.find("stages");
  if (stages != summary.end() && stages->is_array()) {
    for (const json& stage : *stages) {
      if (!stage.is_object() || textField(stage, "status", "") == "solved") continue;
      std::string reason =
          textField(stage, "name", "stage") + ": " + textField(stage, "status", "failed");
      const auto message = stage.find("message");
      if (message != stage.end() && message->is_string())
        reason += ": " + message->get<std::string>();
      return reason;
    }
  }
  const auto exitStatus = summary.find("exit_status");
  if (exitStatus != summary.end() && exitStatus->is_number_integer()) {
    return "the run ended with exit status " + std::to_string(exitStatus->get<int>());
  }
  return "the run failed";
}

void readFigures(const json& summary, PointResult& r) {
  const auto figures = summary.find("figures_of_merit");
  if (figures == summary.end() || !figures->is_object()) return;
  r.vocV = numberField(*figures, "Voc_V");
  r.jscMilliampPerCm2 = numberField(*figures, "Jsc_mA_per_cm2");
  r.fillFactorPercent = numberField(*figures, "FF_percent");
  r.pmaxMilliwattPerCm2 = numberField(*figures, "Pmax_mW_per_cm2");
  r.efficiencyPercent = numberField(*figures, "efficiency_percent");
}

std::string numberCell(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return "";
  return shortestNumberText(*value);
}

std::string csvCell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// An axis value in sweep.json: a number when the whole text is one (a whole number as an
// integer), the text otherwise.
json valueJson(const std::string& text) {
  long long whole = 0;
  const auto integer = std::from_chars(text.data(), text.data() + text.size(), whole);
  if (integer.ec == std::errc() && integer.ptr == text.data() + text.size()) return whole;
  double number = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  if (result.ec == std::errc() && result.ptr == text.data() + text.size() &&
      std::isfinite(number)) {
    return number;
  }
  return text;
}

json optionalJson(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? json(*value) : json(nullptr);
}

std::string sweepJson(const SweepFile& sweep, const std::vector<PointResult>& rows) {
  json axes = json::array();
  for (const Axis& a : sweep.axes) {
    json values = json::array();
    for (const std::string& v : a.values) values.push_back(valueJson(v));
    axes.push_back({{"key", a.key}, {"values", values}});
  }
  json points = json::array();
  for (const PointResult& r : rows) {
    json values = json::object();
    for (const Assignment& a : r.point.assignments) values[a.key] = valueJson(a.value);
    points.push_back(
        {{"index", r.point.index},
         {"folder", r.folder},
         {"values", values},
         {"status", r.solved ? "solved" : "failed"},
         {"Voc_V", optionalJson(r.vocV)},
         {"Jsc_mA_per_cm2", optionalJson(r.jscMilliampPerCm2)},
         {"FF_percent", optionalJson(r.fillFactorPercent)},
         {"Pmax_mW_per_cm2", optionalJson(r.pmaxMilliwattPerCm2)},
         {"efficiency_percent", optionalJson(r.efficiencyPercent)},
         {"reason", r.solved ? json(nullptr) : json(r.reason)},
         {"failed_stage", r.failedStage.empty() ? json(nullptr) : json(r.failedStage)}});
  }
  const json table = {{"sweep_file", sweep.file.string()},
                      {"mode", sweep.mode == CombineMode::kZip ? "zip" : "product"},
                      {"axes", axes},
                      {"points", points}};
  return table.dump(2) + "\n";
}

}  // namespace

PointResult readPointResult(const SweepFile& sweep, const SweepPoint& point,
                            std::size_t pointCount) {
  PointResult r;
  r.point = point;
  const fs::path folder = pointFolder(sweep.outputFolder, point.index, pointCount);
  r.folder = folder.lexically_relative(sweep.outputFolder).generic_string();
  const std::optional<json> record = readJsonFile(folder / kPointFileName);
  if (!record) {
    r.reason = kNotRunReason;
    return r;
  }
  if (*record != pointRecord(sweep, point)) {
    r.reason = kOtherPointReason;
    return r;
  }
  std::error_code error;
  if (!fs::is_regular_file(folder / kSummaryFileName, error)) {
    r.reason = noSummaryReason(folder);
    return r;
  }
  const std::optional<json> summary = readJsonFile(folder / kSummaryFileName);
  if (!summary || !summary->is_object()) {
    r.reason = kBadSummaryReason;
    return r;
  }
  r.solved = textField(*summary, "status", "") == "solved";
  if (r.solved) {
    readFigures(*summary, r);
    return r;
  }
  r.reason = failureReason(*summary);
  const std::vector<std::string> unsolved = unsolvedStages(*summary);
  if (!unsolved.empty()) r.failedStage = unsolved.front();
  // The scan comes after the light sweep: when it alone failed, the J-V curve and its
  // figures of merit are whole.
  if (unsolved.size() == 1 && unsolved.front() == kQuantumEfficiencyStage) {
    readFigures(*summary, r);
  }
  return r;
}

std::vector<PointResult> collectResults(const SweepFile& sweep) {
  const std::vector<SweepPoint> points = planPoints(sweep);
  std::vector<PointResult> rows;
  rows.reserve(points.size());
  for (const SweepPoint& p : points) rows.push_back(readPointResult(sweep, p, points.size()));
  return rows;
}

std::size_t solvedCount(const std::vector<PointResult>& rows) {
  std::size_t solved = 0;
  for (const PointResult& r : rows) solved += r.solved ? 1 : 0;
  return solved;
}

std::optional<std::size_t> solvedPointsInTable(const fs::path& sweepFolder) {
  const std::optional<json> table = readJsonFile(sweepFolder / "sweep.json");
  if (!table || !table->is_object() || !table->contains("points") ||
      !table->at("points").is_array()) {
    return std::nullopt;
  }
  std::size_t solved = 0;
  for (const json& point : table->at("points")) {
    if (point.is_object() && point.value("status", json()) == "solved") ++solved;
  }
  return solved;
}

std::string sweepCsv(const SweepFile& sweep, const std::vector<PointResult>& rows) {
  std::string text = "index";
  for (const Axis& a : sweep.axes) {
    text += ',';
    text += csvCell(a.key);
  }
  text += ",status,Voc_V,Jsc_mA_per_cm2,FF_percent,Pmax_mW_per_cm2,efficiency_percent,reason\n";
  for (const PointResult& r : rows) {
    text += std::to_string(r.point.index);
    for (const Assignment& a : r.point.assignments) {
      text += ',';
      text += csvCell(a.value);
    }
    text += r.solved ? ",solved" : ",failed";
    for (const auto& v : {r.vocV, r.jscMilliampPerCm2, r.fillFactorPercent, r.pmaxMilliwattPerCm2,
                          r.efficiencyPercent}) {
      text += ',';
      text += numberCell(v);
    }
    text += ',';
    text += csvCell(r.reason);
    text += '\n';
  }
  return text;
}

bool writeSweepTable(const SweepFile& sweep, const std::vector<PointResult>& rows) {
  std::error_code error;
  fs::create_directories(sweep.outputFolder, error);
  const fs::path csv = sweep.outputFolder / "sweep.csv";
  const fs::path jsonFile = sweep.outputFolder / "sweep.json";
  for (const auto& [path, text] :
       {std::pair{csv, sweepCsv(sweep, rows)}, std::pair{jsonFile, sweepJson(sweep, rows)}}) {
    std::string why;
    if (!writeFileAtomically(path, text, &why)) {
      std::cerr << "pvstack: error: " << path.string() << ": cannot write the sweep table (" << why
                << ")\n";
      return false;
    }
  }
  return true;
}

}  // namespace pvstack
