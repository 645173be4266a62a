// SPDX-License-Identifier: MIT
#include "sweep/sweep_folder.h"

#include <fstream>
#include <sstream>

#include "io/regular_file.h"
#include "io/whole_file.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json pathOrNull(const std::optional<fs::path>& path) {
  return path ? json(path->string()) : json(nullptr);
}

constexpr const char* kOptionsKey = "options";

// The options of a sweep whose plan.json was written before plans held them: the point
// records hold them (the same list in every point of one sweep), so they are read from the
// first record that is this sweep's point but for its options. Empty when there is none.
std::vector<std::string> optionsFromPointRecords(const SweepFile& sweep) {
  const std::vector<SweepPoint> points = planPoints(sweep);
  for (const SweepPoint& p : points) {
    const fs::path file = pointFolder(sweep.outputFolder, p.index, points.size()) / kPointFileName;
    std::optional<json> stored = readJsonFile(file);
    if (!stored || !stored->is_object()) continue;
    const json options = stored->contains(kOptionsKey) ? stored->at(kOptionsKey) : json::array();
    stored->erase(kOptionsKey);
    if (*stored != pointRecord(sweep, p) || !options.is_array()) continue;
    std::vector<std::string> list;
    for (const json& o : options) {
      if (!o.is_string()) return {};
      list.push_back(o.get<std::string>());
    }
    return list;
  }
  return {};
}

}  // namespace

bool writeFileAtomically(const fs::path& path, const std::string& text, std::string* reason) {
  const std::string problem = writeWholeFile(path, text);
  if (reason != nullptr) *reason = problem;
  return problem.empty();
}

json pointRecord(const SweepFile& sweep, const SweepPoint& point) {
  json set = json::array();
  for (const Assignment& a : point.assignments) set.push_back(a.key + "=" + a.value);
  json record = {{"index", point.index},
                 {"set", set},
                 {"ambient", sweep.ambient.string()},
                 {"device", sweep.device.string()},
                 {"settings", pathOrNull(sweep.settings)}};
  // Only when there are any, so that folders of sweeps without options still resume.
  if (!sweep.options.empty()) record[kOptionsKey] = sweep.options;
  return record;
}

std::optional<json> readJsonFile(const fs::path& path) {
  if (!isRegularFile(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  json value = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool isPointFinished(const fs::path& folder, const json& record) {
  std::error_code error;
  if (!fs::is_regular_file(folder / kSummaryFileName, error)) return false;
  const std::optional<json> stored = readJsonFile(folder / kPointFileName);
  return stored && *stored == record;
}

bool writePlanFile(const SweepFile& sweep, std::string* reason) {
  json axes = json::array();
  for (const Axis& a : sweep.axes) axes.push_back({{"key", a.key}, {"values", a.values}});
  const json plan = {{"sweep_file", sweep.file.string()},
                     {"ambient", sweep.ambient.string()},
                     {"device", sweep.device.string()},
                     {"settings", pathOrNull(sweep.settings)},
                     {"mode", sweep.mode == CombineMode::kZip ? "zip" : "product"},
                     {"axes", axes},
                     {kOptionsKey, sweep.options}};
  std::error_code error;
  fs::create_directories(sweep.outputFolder, error);
  return writeFileAtomically(sweep.outputFolder / kPlanFileName, plan.dump(2) + "\n", reason);
}

std::optional<SweepFile> readPlanFile(const fs::path& sweepFolder, std::string& problem) {
  const fs::path file = sweepFolder / kPlanFileName;
  const std::optional<json> plan = readJsonFile(file);
  if (!plan) {
    std::error_code error;
    problem = file.string() + (fs::exists(file, error)
                                   ? ": not valid JSON"
                                   : ": missing (is this a sweep folder? give the sweep file)");
    return std::nullopt;
  }
  try {
    SweepFile sweep;
    sweep.file = plan->at("sweep_file").get<std::string>();
    sweep.ambient = plan->at("ambient").get<std::string>();
    sweep.device = plan->at("device").get<std::string>();
    if (!plan->at("settings").is_null()) sweep.settings = plan->at("settings").get<std::string>();
    sweep.mode =
        plan->at("mode").get<std::string>() == "zip" ? CombineMode::kZip : CombineMode::kProduct;
    for (const json& a : plan->at("axes")) {
      sweep.axes.push_back(
          {a.at("key").get<std::string>(), a.at("values").get<std::vector<std::string>>()});
    }
    sweep.outputFolder = fs::absolute(sweepFolder).lexically_normal();
    if (!pointCount(sweep.axes, sweep.mode)) {
      problem = file.string() + ": the axes do not form a sweep";
      return std::nullopt;
    }
    if (plan->contains(kOptionsKey)) {
      sweep.options = plan->at(kOptionsKey).get<std::vector<std::string>>();
    } else {
      sweep.options = optionsFromPointRecords(sweep);
    }
    return sweep;
  } catch (const json::exception& e) {
    problem = file.string() + ": not a sweep plan (" + e.what() + ")";
    return std::nullopt;
  }
}

}  // namespace pvstack
