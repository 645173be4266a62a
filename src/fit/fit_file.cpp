// SPDX-License-Identifier: MIT
#include "fit/fit_file.h"

#include <cmath>

#include "io/c_number.h"
#include "sweep/toml_input.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTopKeys =
    "device, ambient, settings, output, set, max_iterations, parameter, data";
constexpr std::string_view kParameterKeys = "key, start, bounds, scale, step";
constexpr std::string_view kDataKeys =
    "kind, file, ambient, weight, window, qe_bias, qe_voltage, qe_range";
constexpr int kMostIterations = 10000;

bool isKnown(std::string_view key, std::string_view known) {
  std::size_t at = 0;
  while (at <= known.size()) {
    const std::size_t comma = std::min(known.find(',', at), known.size());
    if (known.substr(at, comma - at) == key) return true;
    at = comma + 2;
  }
  return false;
}

// The keys of table must all be in the comma-separated list known.
bool onlyKnownKeys(const toml::table& table, std::string_view known, const std::string& where,
                   InputProblems& problems) {
  for (const auto& [key, value] : table) {
    if (!isKnown(key.str(), known)) {
      problems.add(key.source(), where + "unknown key " + inQuotes(key.str()) +
                                     " (known: " + std::string(known) + ")");
      return false;
    }
  }
  return true;
}

// A finite number entry; nothing (and a problem when it is there or required) otherwise.
std::optional<double> number(const toml::table& table, std::string_view name,
                             const std::string& where, bool required, InputProblems& problems) {
  const toml::node* node = table.get(name);
  if (node == nullptr) {
    if (required) problems.add(table.source(), where + inQuotes(name) + " is missing");
    return std::nullopt;
  }
  const std::optional<double> value = node->is_number() ? node->value<double>() : std::nullopt;
  if (!value || !std::isfinite(*value)) {
    problems.add(node->source(), where + inQuotes(name) + " must be a finite number");
    return std::nullopt;
  }
  return value;
}

// A two-number list [low, high] with low < high.
std::optional<std::pair<double, double>> range(const toml::table& table, std::string_view name,
                                               const std::string& where, bool required,
                                               InputProblems& problems) {
  const toml::node* node = table.get(name);
  if (node == nullptr) {
    if (required) problems.add(table.source(), where + inQuotes(name) + " is missing");
    return std::nullopt;
  }
  const toml::array* list = node->as_array();
  const std::string shape = where + inQuotes(name) + " must be two finite numbers [low, high]";
  if (list == nullptr || list->size() != 2 || !list->get(0)->is_number() ||
      !list->get(1)->is_number()) {
    problems.add(node->source(), shape);
    return std::nullopt;
  }
  const double low = list->get(0)->value<double>().value_or(NAN);
  const double high = list->get(1)->value<double>().value_or(NAN);
  if (!std::isfinite(low) || !std::isfinite(high)) {
    problems.add(node->source(), shape);
    return std::nullopt;
  }
  if (!(low < high)) {
    problems.add(node->source(),
                 where + inQuotes(name) + ": the low end must be below the high end");
    return std::nullopt;
  }
  return std::pair{low, high};
}

std::optional<std::string> text(const toml::table& table, std::string_view name,
                                const std::string& where, bool required, InputProblems& problems) {
  const toml::node* node = table.get(name);
  if (node == nullptr) {
    if (required) problems.add(table.source(), where + inQuotes(name) + " is missing");
    return std::nullopt;
  }
  const auto* s = node->as_string();
  if (s == nullptr || s->get().empty()) {
    problems.add(node->source(), where + inQuotes(name) + " must be a text in quotes");
    return std::nullopt;
  }
  return s->get();
}

std::optional<FitParameter> readParameter(const toml::table& table, std::size_t number_,
                                          InputProblems& problems) {
  std::string where = "parameter " + std::to_string(number_) + ": ";
  if (!onlyKnownKeys(table, kParameterKeys, where, problems)) return std::nullopt;
  FitParameter p;
  const auto key = text(table, "key", where, true, problems);
  if (!key) return std::nullopt;
  p.key = *key;
  where = "parameter " + std::to_string(number_) + " (" + inQuotes(p.key) + "): ";
  const auto start = number(table, "start", where, true, problems);
  const auto bounds = range(table, "bounds", where, true, problems);
  const auto scale = text(table, "scale", where, false, problems);
  const auto step = number(table, "step", where, false, problems);
  if (problems.any()) return std::nullopt;
  p.start = *start;
  p.lower = bounds->first;
  p.upper = bounds->second;
  if (scale && *scale == "log") {
    p.scale = ParameterScale::kLog;
  } else if (scale && *scale != "linear") {
    problems.add(table.get("scale")->source(),
                 where + "unknown scale " + inQuotes(*scale) + ": use \"linear\" or \"log\"");
    return std::nullopt;
  }
  if (p.scale == ParameterScale::kLog && !(p.lower > 0.0)) {
    problems.add(table.get("bounds")->source(), where + "a log scale needs positive bounds");
    return std::nullopt;
  }
  if (!(p.start >= p.lower && p.start <= p.upper)) {
    problems.add(table.get("start")->source(), where + "the start value lies outside the bounds");
    return std::nullopt;
  }
  if (step) {
    if (!(*step > 0.0 && *step < 0.1)) {
      problems.add(table.get("step")->source(),
                   where + "the step must lie between 0 and 0.1 (of the scaled value)");
      return std::nullopt;
    }
    p.step = *step;
  }
  return p;
}

std::optional<DataSetEntry> readDataSet(const toml::table& table, std::size_t number_,
                                        const std::optional<fs::path>& defaultAmbient,
                                        const fs::path& folder, InputProblems& problems) {
  const std::string where = "data " + std::to_string(number_) + ": ";
  if (!onlyKnownKeys(table, kDataKeys, where, problems)) return std::nullopt;
  DataSetEntry d;
  const auto kind = text(table, "kind", where, true, problems);
  if (!kind) return std::nullopt;
  if (*kind == "light-jv") {
    d.kind = DataKind::kLightJv;
  } else if (*kind == "dark-jv") {
    d.kind = DataKind::kDarkJv;
  } else if (*kind == "eqe") {
    d.kind = DataKind::kEqe;
  } else {
    problems.add(table.get("kind")->source(), where + "unknown kind " + inQuotes(*kind) +
                                                  ": use \"light-jv\", \"dark-jv\" or \"eqe\"");
    return std::nullopt;
  }
  const auto file = baseFile(table, "file", folder, true, problems);
  const auto ambient = baseFile(table, "ambient", folder, false, problems);
  const auto weight = number(table, "weight", where, false, problems);
  const auto window = range(table, "window", where, false, problems);
  if (problems.any()) return std::nullopt;
  if (!ambient && !defaultAmbient) {
    problems.add(table.source(), where + "no ambient file: give \"ambient\" here or at the top");
    return std::nullopt;
  }
  if (weight && !(*weight > 0.0)) {
    problems.add(table.get("weight")->source(), where + "the weight must be positive");
    return std::nullopt;
  }
  for (const std::string_view key : {"qe_bias", "qe_voltage", "qe_range"}) {
    const toml::node* node = table.get(key);
    if (node == nullptr) continue;
    if (d.kind != DataKind::kEqe) {
      problems.add(node->source(),
                   where + inQuotes(key) + " belongs to an EQE (the conditions of its scan)");
      return std::nullopt;
    }
    std::string why;
    if (key == "qe_voltage") {
      const auto v = number(table, key, where, false, problems);
      if (!v) return std::nullopt;
      d.qe.voltageV = v;
      continue;
    }
    const auto value = text(table, key, where, false, problems);
    if (!value) return std::nullopt;
    if (key == "qe_bias") {
      d.qe.bias = parseQeBias(*value, why);
    } else {
      d.qe.range = parseQeRange(*value, why);
    }
    if (!why.empty()) {
      problems.add(node->source(), where + inQuotes(key) + " " + why);
      return std::nullopt;
    }
  }
  d.file = *file;
  d.ambient = ambient ? *ambient : *defaultAmbient;
  d.weight = weight.value_or(1.0);
  if (window) {
    d.windowLow = window->first;
    d.windowHigh = window->second;
  }
  return d;
}

// The tables of an array of tables entry: nothing after a problem when it is missing or of
// another shape.
const toml::array* tables(const toml::table& top, std::string_view name, std::string_view what,
                          InputProblems& problems) {
  const toml::node* node = top.get(name);
  if (node == nullptr) {
    problems.add("no [[" + std::string(name) + "]] table: a fit needs at least one " +
                 std::string(what));
    return nullptr;
  }
  const toml::array* list = node->as_array();
  if (list == nullptr || !list->is_array_of_tables() || list->empty()) {
    problems.add(node->source(),
                 std::string(name) + " must be written as [[" + std::string(name) + "]] tables");
    return nullptr;
  }
  return list;
}

std::vector<Override> readFixed(const toml::table& top, InputProblems& problems) {
  const toml::node* node = top.get("set");
  if (node == nullptr) return {};
  const toml::array* list = node->as_array();
  std::vector<Override> fixed;
  if (list == nullptr) {
    problems.add(node->source(), "\"set\" must be a list of \"KEY=VALUE\" texts");
    return {};
  }
  for (const toml::node& item : *list) {
    const auto* s = item.as_string();
    const std::optional<Override> o = s != nullptr ? parseOverride(s->get()) : std::nullopt;
    if (!o) {
      problems.add(item.source(), "\"set\": each entry must be a text \"KEY=VALUE\"");
      return {};
    }
    fixed.push_back(*o);
  }
  return fixed;
}

void readParameters(const toml::table& top, FitFile& fit, InputProblems& problems) {
  const toml::array* list = tables(top, "parameter", "free parameter", problems);
  if (list == nullptr) return;
  for (std::size_t i = 0; i < list->size() && !problems.any(); ++i) {
    std::optional<FitParameter> p = readParameter(*list->get(i)->as_table(), i + 1, problems);
    if (!p) return;
    for (const FitParameter& other : fit.parameters) {
      if (other.key == p->key) {
        problems.add(list->get(i)->source(),
                     "parameter " + std::to_string(i + 1) + " repeats the key " + inQuotes(p->key));
        return;
      }
    }
    fit.parameters.push_back(*p);
  }
}

void readDataSets(const toml::table& top, const std::optional<fs::path>& defaultAmbient,
                  FitFile& fit, InputProblems& problems) {
  const toml::array* list = tables(top, "data", "measured data set", problems);
  if (list == nullptr) return;
  for (std::size_t i = 0; i < list->size() && !problems.any(); ++i) {
    std::optional<DataSetEntry> d = readDataSet(*list->get(i)->as_table(), i + 1, defaultAmbient,
                                                fit.file.parent_path(), problems);
    if (d) fit.data.push_back(*d);
  }
}

}  // namespace

std::string_view dataKindWord(DataKind kind) {
  switch (kind) {
    case DataKind::kLightJv:
      return "light-jv";
    case DataKind::kDarkJv:
      return "dark-jv";
    case DataKind::kEqe:
      return "eqe";
  }
  return "";
}

std::vector<std::string> qeRunOptions(const DataSetEntry& entry) {
  std::vector<std::string> out;
  const QeRequest& q = entry.qe;
  if (q.bias) out.insert(out.end(), {"--qe-bias", qeBiasWord(*q.bias)});
  if (q.voltageV) out.insert(out.end(), {"--qe-voltage", shortestNumberText(*q.voltageV)});
  if (q.range) {
    out.insert(out.end(), {"--qe-range", shortestNumberText(q.range->firstNm) + ":" +
                                             shortestNumberText(q.range->lastNm) + ":" +
                                             shortestNumberText(q.range->stepNm)});
  }
  return out;
}

double toScaled(const FitParameter& p, double value) {
  return p.scale == ParameterScale::kLog ? std::log10(value)
                                         : (value - p.lower) / (p.upper - p.lower);
}

double fromScaled(const FitParameter& p, double u) {
  return p.scale == ParameterScale::kLog ? std::pow(10.0, u) : p.lower + u * (p.upper - p.lower);
}

std::optional<FitFile> parseFitText(std::string_view text_, const fs::path& path,
                                    std::string& problem) {
  InputProblems problems(path);
  const std::optional<toml::table> parsed = parseToml(text_, path, problems);
  FitFile fit;
  fit.file = fs::absolute(path).lexically_normal();
  const fs::path folder = fit.file.parent_path();
  if (parsed && onlyKnownKeys(*parsed, kTopKeys, "", problems)) {
    const toml::table& top = *parsed;
    const auto device = baseFile(top, "device", folder, true, problems);
    const auto ambient = baseFile(top, "ambient", folder, false, problems);
    fit.settings = baseFile(top, "settings", folder, false, problems);
    const auto output = text(top, "output", "", false, problems);
    const auto iterations = top.get("max_iterations");
    if (iterations != nullptr) {
      const auto* n = iterations->as_integer();
      if (n == nullptr || n->get() < 1 || n->get() > kMostIterations) {
        problems.add(iterations->source(), "\"max_iterations\" must be a whole number from 1 to " +
                                               std::to_string(kMostIterations));
      } else {
        fit.maxIterations = static_cast<int>(n->get());
      }
    }
    if (!problems.any()) fit.fixed = readFixed(top, problems);
    if (!problems.any()) readParameters(top, fit, problems);
    if (!problems.any()) readDataSets(top, ambient, fit, problems);
    if (device) fit.device = *device;
    fit.outputFolder = output ? fs::absolute(folder / *output).lexically_normal()
                              : fs::path(fit.file).replace_extension();
  }
  if (problems.any()) {
    problem = problems.text();
    return std::nullopt;
  }
  return fit;
}

std::optional<FitFile> readFitFile(const fs::path& path, std::string& problem) {
  InputProblems problems(path);
  const std::optional<std::string> text_ = readInputText(path, problems);
  if (!text_) {
    problem = problems.text();
    return std::nullopt;
  }
  return parseFitText(*text_, path, problem);
}

}  // namespace pvstack
