// SPDX-License-Identifier: MIT
// The sweep file is TOML:
//   ambient = "light.amb"        base files, relative to the sweep file's folder
//   device = "cell.dev"
//   settings = "fast.txt"        optional
//   output = "scan"              optional: the sweep folder (default: named after the file)
//   mode = "product"             or "zip"
//   [[axis]]                     one table per swept key, in column order
//   key = "layer2.thickness"
//   values = [1, 2, 3]           or linear = { start =, stop =, count = }, or log = {...}
#include "sweep/sweep_file.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "io/c_number.h"
#include "io/safe_names.h"
#include "io/text_file.h"
#include "run_arguments/run_arguments.h"
#include "sweep/plan.h"
#include "sweep/toml_input.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;

constexpr int kRangeSignificantDigits = 12;
constexpr std::string_view kKnownTopKeys = "ambient, device, settings, output, mode, axis, options";
// Why a text with a control character is refused: every value of the file ends up in a line of
// the jobs file or the Slurm script, and a line break there would start a command of its own.
constexpr std::string_view kOneLineRule =
    "; every value of a sweep file goes into generated command lines and must be one line of "
    "printable text";

// Adds a problem at source when text holds a control character; what names the value.
bool checkOneLine(std::string_view text, const toml::source_region& source, const std::string& what,
                  InputProblems& problems) {
  const std::optional<std::string> c = controlCharacterIn(text);
  if (!c) return true;
  problems.add(source, what + " holds " + *c + std::string(kOneLineRule));
  return false;
}

// The value text of one element of a values list: a number as written (integers exactly,
// floating-point numbers in their shortest form), or a text such as a voltage list.
std::optional<std::string> listValueText(const toml::node& node) {
  if (const auto* i = node.as_integer()) return std::to_string(i->get());
  if (const auto* f = node.as_floating_point()) {
    if (!std::isfinite(f->get())) return std::nullopt;
    return shortestNumberText(f->get());
  }
  if (const auto* s = node.as_string(); s != nullptr && !s->get().empty()) return s->get();
  return std::nullopt;
}

// The number of a range field; nothing (after a problem) when missing or not a finite number.
std::optional<double> rangeNumber(const toml::table& range, std::string_view field,
                                  const std::string& where, InputProblems& problems) {
  const toml::node* node = range.get(field);
  if (node == nullptr) {
    problems.add(range.source(),
                 where + " needs start, stop and count (" + std::string(field) + " is missing)");
    return std::nullopt;
  }
  // An integer is accepted too, so start = 1 reads as 1.0; the is_number test keeps other types
  // from being converted.
  const std::optional<double> value = node->is_number() ? node->value<double>() : std::nullopt;
  if (!value || !std::isfinite(*value)) {
    problems.add(node->source(), where + ": " + std::string(field) + " must be a finite number");
    return std::nullopt;
  }
  return value;
}

// The values of a linear or logarithmic range table { start, stop, count }.
std::vector<std::string> rangeValues(const toml::node& node, bool logarithmic,
                                     const std::string& axisName, InputProblems& problems) {
  const std::string where = axisName + ": the " + (logarithmic ? "log" : "linear") + " range";
  const toml::table* range = node.as_table();
  if (range == nullptr) {
    problems.add(node.source(),
                 where + " must be a table { start = ..., stop = ..., count = ... }");
    return {};
  }
  // Unknown fields are looked for before missing ones, so a misspelled "stpo" is reported by its
  // name and not as a missing stop.
  for (const auto& [field, value] : *range) {
    if (field != "start" && field != "stop" && field != "count") {
      problems.add(field.source(), where + " has an unknown field " + inQuotes(field.str()) +
                                       " (known: start, stop, count)");
      return {};
    }
  }
  // Both ends are read before either is tested, so if both are wrong both problems are recorded.
  const auto start = rangeNumber(*range, "start", where, problems);
  const auto stop = rangeNumber(*range, "stop", where, problems);
  if (!start || !stop) return {};
  const toml::node* countNode = range->get("count");
  if (countNode == nullptr) {
    problems.add(range->source(), where + " needs start, stop and count (count is missing)");
    return {};
  }
  // A count written as 5.0 is a floating-point node and is refused. Testing for less than 1 must
  // come before the cast below, where a negative count would turn into a huge unsigned one.
  const auto* count = countNode->as_integer();
  if (count == nullptr || count->get() < 1) {
    problems.add(countNode->source(), where + ": count must be a whole number of at least 1");
    return {};
  }
  // The limit is tested before the range is built, so an oversized count never leads to a large
  // allocation.
  if (static_cast<std::size_t>(count->get()) > kMaxSweepPoints) {
    problems.add(countNode->source(),
                 where + ": count is above the limit of " + std::to_string(kMaxSweepPoints));
    return {};
  }
  // Two negative ends are refused as well, although their ratio would have a logarithm.
  if (logarithmic && (*start <= 0.0 || *stop <= 0.0)) {
    problems.add(range->source(), where + " needs a positive start and stop");
    return {};
  }
  const auto n = static_cast<std::size_t>(count->get());
  const std::vector<double> numbers =
      logarithmic ? logRange(*start, *stop, n) : linearRange(*start, *stop, n);
  std::vector<std::string> values;
  for (const double v : numbers) values.push_back(rangeValueText(v));
  return values;
}

std::vector<std::string> listValues(const toml::node& node, const std::string& axisName,
                                    InputProblems& problems) {
  const toml::array* list = node.as_array();
  if (list == nullptr) {
    problems.add(node.source(), axisName + ": values must be a list, e.g. values = [1, 2, 3]");
    return {};
  }
  if (list->empty()) {
    problems.add(node.source(), axisName + ": the list of values is empty");
    return {};
  }
  std::vector<std::string> values;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto text = listValueText(*list->get(i));
    if (!text) {
      problems.add(list->get(i)->source(), axisName + ": value " + std::to_string(i + 1) +
                                               " is neither a finite number nor a text");
      return {};
    }
    if (!checkOneLine(*text, list->get(i)->source(), axisName + ": value " + std::to_string(i + 1),
                      problems)) {
      return {};
    }
    values.push_back(*text);
  }
  return values;
}

// A --set key as an axis may name it: not empty, no "=" and no white space.
bool isKeyText(const std::string& key) {
  if (key.empty()) return false;
  for (const char c : key) {
    // pointArguments joins key and value with "=", so one inside the key would move the split. The
    // cast is needed because std::isspace is undefined for negative values, which a plain char can
    // have for bytes outside ASCII.
    if (c == '=' || std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<Axis> readAxis(const toml::table& table, std::size_t number,
                             InputProblems& problems) {
  const std::string numberText = "axis " + std::to_string(number);
  for (const auto& [field, value] : table) {
    if (field != "key" && field != "values" && field != "linear" && field != "log") {
      problems.add(field.source(), numberText + " has an unknown field " + inQuotes(field.str()) +
                                       " (known: key, values, linear, log)");
      return std::nullopt;
    }
  }
  const toml::node* keyNode = table.get("key");
  const auto* key = keyNode != nullptr ? keyNode->as_string() : nullptr;
  if (key != nullptr &&
      !checkOneLine(key->get(), keyNode->source(),
                    numberText + ": the key " + inQuotes(printableText(key->get())), problems)) {
    return std::nullopt;
  }
  if (key == nullptr || !isKeyText(key->get())) {
    problems.add(keyNode != nullptr ? keyNode->source() : table.source(),
                 numberText + " needs a key = \"...\" naming the --set key it sweeps");
    return std::nullopt;
  }
  Axis axis{key->get(), {}};
  const std::string name = numberText + " (" + inQuotes(axis.key) + ")";
  const int kinds = static_cast<int>(table.contains("values")) +
                    static_cast<int>(table.contains("linear")) +
                    static_cast<int>(table.contains("log"));
  if (kinds != 1) {
    problems.add(table.source(), name + ": give exactly one of values, linear or log");
    return std::nullopt;
  }
  if (const toml::node* v = table.get("values")) axis.values = listValues(*v, name, problems);
  if (const toml::node* v = table.get("linear"))
    axis.values = rangeValues(*v, false, name, problems);
  if (const toml::node* v = table.get("log")) axis.values = rangeValues(*v, true, name, problems);
  if (problems.any()) return std::nullopt;
  return axis;
}

std::vector<Axis> readAxes(const toml::table& top, InputProblems& problems) {
  const toml::node* node = top.get("axis");
  if (node == nullptr) {
    problems.add("no [[axis]] table: a sweep needs at least one axis");
    return {};
  }
  const toml::array* tables = node->as_array();
  // A single [axis] header makes a table and not an array, so it is caught here. The
  // array-of-tables test is also what makes the unchecked as_table() in the loop valid.
  if (tables == nullptr || !tables->is_array_of_tables() || tables->empty()) {
    problems.add(node->source(), "axis must be written as [[axis]] tables");
    return {};
  }
  std::vector<Axis> axes;
  for (std::size_t i = 0; i < tables->size(); ++i) {
    const toml::table& table = *tables->get(i)->as_table();
    std::optional<Axis> axis = readAxis(table, i + 1, problems);
    if (!axis) return {};
    // Compares with the axes already accepted. Two axes with one key would put two --set entries
    // for it on each command line, with two table columns' worth of values for one setting.
    for (std::size_t j = 0; j < axes.size(); ++j) {
      if (axes[j].key == axis->key) {
        problems.add(table.source(), "axis " + std::to_string(i + 1) + " repeats the key " +
                                         inQuotes(axis->key) + " of axis " + std::to_string(j + 1));
        return {};
      }
    }
    axes.push_back(std::move(*axis));
  }
  return axes;
}

// A missing mode means product. Nothing is returned only together with a recorded problem, which
// lets parseSweepText dereference the mode once it has seen no problems.
std::optional<CombineMode> readMode(const toml::table& top, InputProblems& problems) {
  const toml::node* node = top.get("mode");
  if (node == nullptr) return CombineMode::kProduct;
  const auto* text = node->as_string();
  if (text != nullptr && text->get() == "product") return CombineMode::kProduct;
  if (text != nullptr && text->get() == "zip") return CombineMode::kZip;
  problems.add(node->source(),
               "unknown mode " + (text != nullptr ? inQuotes(text->get()) : std::string("value")) +
                   ": use \"product\" or \"zip\"");
  return std::nullopt;
}

// The sweep folder: the output entry, relative to the sweep file's folder, or the sweep
// file's own path without its extension.
std::optional<fs::path> readOutputFolder(const toml::table& top, const fs::path& file,
                                         InputProblems& problems) {
  const toml::node* node = top.get("output");
  if (node == nullptr) {
    fs::path folder = file;
    folder.replace_extension();
    return folder;
  }
  const auto* text = node->as_string();
  if (text == nullptr || text->get().empty()) {
    problems.add(node->source(), "\"output\" must be a folder name in quotes");
    return std::nullopt;
  }
  fs::path folder = fs::absolute(file.parent_path() / fs::path(text->get())).lexically_normal();
  if (!checkOneLine(folder.string(), node->source(),
                    "\"output\" (" + printableText(folder.string()) + ")", problems)) {
    return std::nullopt;
  }
  return folder;
}

// The options list: strings, each a known run option followed by its value where it takes one.
std::vector<std::string> readOptions(const toml::table& top, InputProblems& problems) {
  const toml::node* node = top.get("options");
  if (node == nullptr) return {};
  const toml::array* list = node->as_array();
  std::vector<std::string> options;
  if (list != nullptr) {
    for (const toml::node& item : *list) {
      const auto* text = item.as_string();
      if (text == nullptr) {
        list = nullptr;
        break;
      }
      if (!checkOneLine(text->get(), item.source(),
                        "option " + inQuotes(printableText(text->get())), problems)) {
        return {};
      }
      options.push_back(text->get());
    }
  }
  if (list == nullptr) {
    problems.add(node->source(),
                 "\"options\" must be a list of strings, e.g. options = [\"--cv-freq\", \"1e6\"]");
    return {};
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    const RunOption* known = findRunOption(options[i]);
    if (known != nullptr && (known->scope != OptionScope::kPoint || options[i] != known->name)) {
      known = nullptr;
    }
    if (known == nullptr) {
      std::string names;
      for (const RunOption& o : runOptions()) {
        if (o.scope == OptionScope::kPoint)
          names += (names.empty() ? "" : ", ") + std::string(o.name);
      }
      problems.add(node->source(), "option " + inQuotes(options[i]) +
                                       " cannot be given to the points' runs (options: " + names +
                                       "; each point's output folder is the sweep's)");
      return {};
    }
    if (known->takesValue && ++i == options.size()) {
      problems.add(node->source(), "option " + inQuotes(known->name) + " needs a value after it");
      return {};
    }
  }
  return options;
}

// The zip mode's check: every axis as long as the first.
void checkZipLengths(const std::vector<Axis>& axes, InputProblems& problems) {
  for (const Axis& axis : axes) {
    if (axis.values.size() != axes.front().values.size()) {
      problems.add("mode \"zip\" needs axes of equal length: " + inQuotes(axes.front().key) +
                   " has " + std::to_string(axes.front().values.size()) + " values, " +
                   inQuotes(axis.key) + " has " + std::to_string(axis.values.size()));
      return;
    }
  }
}

}  // namespace

std::string rangeValueText(double value) {
  char rounded[64];
  std::snprintf(rounded, sizeof rounded, "%.*g", kRangeSignificantDigits, value);
  const double back = std::strtod(rounded, nullptr);
  return shortestNumberText(back == 0.0 ? 0.0 : back);  // no "-0"
}

// Spaces the values evenly with both ends included: 0 to 1 with count 5 gives 0, 0.25, 0.5, 0.75,
// 1. The divisor is 1 for a single value, which avoids 0 / 0 and gives start. A stop below start
// counts downwards.
std::vector<double> linearRange(double start, double stop, std::size_t count) {
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(count > 1 ? count - 1 : 1);
    values[i] = start + t * (stop - start);
  }
  // The formula can miss stop by a rounding error, so the last value is set to it directly.
  if (count > 1) values.back() = stop;
  return values;
}

// Needs a count of at least 1, because front() on an empty vector is undefined, and a positive
// start and stop; rangeValues checks both. From 1e14 to 1e16 with count 3, decades is 2 and the
// middle value has t = 0.5, giving 1e14 * 10^1 = 1e15.
std::vector<double> logRange(double start, double stop, std::size_t count) {
  // Powers of ten of the decades spanned: a range over whole decades lands on exact powers
  // (1e14, 1e15, 1e16) where exp(log) would be off in the last digit.
  std::vector<double> values(count);
  const double decades = std::log10(stop / start);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(count > 1 ? count - 1 : 1);
    values[i] = start * std::pow(10.0, t * decades);
  }
  values.front() = start;
  if (count > 1) values.back() = stop;
  return values;
}

std::optional<SweepFile> parseSweepText(std::string_view text, const fs::path& path,
                                        std::string& problem) {
  const fs::path file = fs::absolute(path).lexically_normal();
  InputProblems problems(path);
  const std::optional<toml::table> parsed = parseToml(text, path, problems);
  if (!parsed) {
    problem = problems.text();
    return std::nullopt;
  }
  const toml::table& top = *parsed;
  for (const auto& [key, value] : top) {
    const std::string k(key.str());
    if (k != "ambient" && k != "device" && k != "settings" && k != "output" && k != "mode" &&
        k != "axis" && k != "options") {
      problems.add(key.source(),
                   "unknown key " + inQuotes(k) + " (known: " + std::string(kKnownTopKeys) + ")");
      problem = problems.text();
      return std::nullopt;
    }
  }
  SweepFile sweep;
  sweep.file = file;
  const fs::path folder = file.parent_path();
  const auto ambient = baseFile(top, "ambient", folder, true, problems);
  const auto device = baseFile(top, "device", folder, true, problems);
  sweep.settings = baseFile(top, "settings", folder, false, problems);
  // The base files' paths go into every command line too (the sweep file's own folder among them).
  const std::pair<const char*, const std::optional<fs::path>*> bases[] = {
      {"ambient", &ambient}, {"device", &device}, {"settings", &sweep.settings}};
  for (const auto& [name, path] : bases) {
    if (*path &&
        !checkOneLine((*path)->string(), top.get(name)->source(),
                      inQuotes(name) + " (" + printableText((*path)->string()) + ")", problems)) {
      break;
    }
  }
  const auto mode = readMode(top, problems);
  const auto output = readOutputFolder(top, file, problems);
  if (!problems.any()) sweep.options = readOptions(top, problems);
  if (!problems.any()) sweep.axes = readAxes(top, problems);
  if (!problems.any() && mode == CombineMode::kZip) checkZipLengths(sweep.axes, problems);
  if (!problems.any() && !pointCount(sweep.axes, *mode)) {
    problems.add("the sweep has more than " + std::to_string(kMaxSweepPoints) + " points");
  }
  if (problems.any()) {
    problem = problems.text();
    return std::nullopt;
  }
  sweep.ambient = *ambient;
  sweep.device = *device;
  sweep.mode = *mode;
  sweep.outputFolder = *output;
  return sweep;
}

std::optional<SweepFile> readSweepFile(const fs::path& path, std::string& problem) {
  std::error_code error;
  std::string text;
  const TextFileStatus status =
      fs::is_directory(path, error) ? TextFileStatus::kCannotOpen : readTextFile(path, text);
  if (status == TextFileStatus::kTooLarge) {
    problem = path.string() + ": " + tooLargeProblem();
    return std::nullopt;
  }
  if (status != TextFileStatus::kRead) {
    problem = path.string() + ": cannot open the sweep file";
    return std::nullopt;
  }
  return parseSweepText(text, path, problem);
}

}  // namespace pvstack
