// SPDX-License-Identifier: MIT
#include "sweep/run_file.h"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "io/c_number.h"
#include "results/names.h"
#include "sweep/toml_input.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The keys of the input files, before the options' keys.
constexpr std::string_view kFileKeys[] = {"ambient", "device", "settings"};

// The options a run file may give: every one but the informational ones.
bool inRunFiles(const RunOption& option) { return option.scope != OptionScope::kInformation; }

// "ambient, device, settings, quiet, output, set, ...": the keys a run file knows.
std::string knownKeys() {
  std::string names;
  for (const std::string_view k : kFileKeys) names += (names.empty() ? "" : ", ") + std::string(k);
  for (const RunOption& o : runOptions()) {
    if (inRunFiles(o)) names += ", " + std::string(runFileKey(o));
  }
  return names;
}

// The option of a run file's key, or nullptr.
const RunOption* optionOfKey(std::string_view key) {
  for (const RunOption& o : runOptions()) {
    if (inRunFiles(o) && runFileKey(o) == key) return &o;
  }
  return nullptr;
}

// Checks value as the command line checks the option's value; adds the problem at where
// (a line of a run file, or a place in a summary named by place) when it is wrong.
bool checkValue(const RunOption& option, const std::string& value, const toml::source_region& where,
                const std::string& place, InputProblems& problems) {
  Arguments scratch;
  std::string why;
  if (option.apply(option.name, value, scratch, why)) return true;
  problems.add(where, place + ": " + why);
  return false;
}

// The value texts a run file's entry gives its option: none for a flag set to false, one empty
// text for a flag set to true, the list's texts for a repeatable option, else one text. Nothing
// after adding a problem when the entry has the wrong type.
std::optional<std::vector<std::string>> entryValues(const toml::node& node, const RunOption& option,
                                                    InputProblems& problems) {
  const std::string key = inQuotes(runFileKey(option));
  if (!option.takesValue) {
    const auto* flag = node.as_boolean();
    if (flag == nullptr) {
      problems.add(node.source(), key + " must be true or false");
      return std::nullopt;
    }
    return flag->get() ? std::vector<std::string>{""} : std::vector<std::string>{};
  }
  if (option.repeatable) {
    const toml::array* list = node.as_array();
    std::vector<std::string> values;
    for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
      const auto* text = list->get(i)->as_string();
      if (text == nullptr) break;
      values.push_back(text->get());
    }
    if (list == nullptr || values.size() != list->size()) {
      problems.add(node.source(),
                   key + " must be a list of texts, each one value of " + std::string(option.name) +
                       ", e.g. " + key.substr(1, key.size() - 2) + " = [\"layer2.thickness=2.5\"]");
      return std::nullopt;
    }
    return values;
  }
  if (option.isPath) {
    const auto* text = node.as_string();
    if (text == nullptr || text->get().empty()) {
      problems.add(node.source(), key + " must be a path in quotes");
      return std::nullopt;
    }
    return std::vector<std::string>{text->get()};
  }
  if (const auto* text = node.as_string()) return std::vector<std::string>{text->get()};
  if (const auto* i = node.as_integer()) return std::vector<std::string>{std::to_string(i->get())};
  if (const auto* f = node.as_floating_point(); f != nullptr && std::isfinite(f->get())) {
    return std::vector<std::string>{shortestNumberText(f->get())};
  }
  problems.add(node.source(), key + " must be a text or a finite number");
  return std::nullopt;
}

// Refuses a key of a slot that an earlier key filled already (--cf and --cf-list); slots maps
// each filled slot to its key.
bool checkSlot(const RunOption& option, const toml::source_region& where,
               std::map<std::string_view, std::string_view>& slots, InputProblems& problems) {
  const auto [at, added] = slots.emplace(optionSlot(option), runFileKey(option));
  if (added) return true;
  problems.add(where, inQuotes(runFileKey(option)) + " and " + inQuotes(at->second) +
                          " set the same thing: give one of them");
  return false;
}

// The text of a string entry of a JSON object, or nothing after adding a problem naming place.
std::optional<std::string> summaryText(const json& object, const char* key,
                                       const std::string& place, InputProblems& problems) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    problems.add(place + " is missing or not a text: a rerun needs it");
    return std::nullopt;
  }
  return it->get<std::string>();
}

// An input file of a summary, as its run named it; the file (resolved against the folder the
// run started in) must exist (what names it, e.g. "the ambient file").
std::optional<std::string> summaryInput(const std::string& text, const fs::path& working,
                                        const std::string& place, const std::string& what,
                                        InputProblems& problems) {
  const fs::path path = (working / fs::path(text)).lexically_normal();
  std::error_code error;
  if (text.empty() || !fs::is_regular_file(path, error)) {
    problems.add(place + ": " + what + " " + path.string() + " does not exist");
    return std::nullopt;
  }
  return text;
}

// The value texts the summary records for option (as the options entry holds them, or the
// --set values and output folder from their own entries); nothing when it records none.
std::optional<std::vector<std::string>> summaryValues(const json& doc, const RunOption& option,
                                                      InputProblems& problems) {
  if (option.name == "--set") {
    const auto list = doc.find("overrides");
    std::vector<std::string> values;
    for (std::size_t i = 0; list != doc.end() && list->is_array() && i < list->size(); ++i) {
      const json& o = (*list)[i];
      if (!o.is_object() || !o.contains("key") || !o["key"].is_string() || !o.contains("value") ||
          !o["value"].is_string()) {
        break;
      }
      values.push_back(o["key"].get<std::string>() + "=" + o["value"].get<std::string>());
    }
    if (list == doc.end() || !list->is_array() || values.size() != list->size()) {
      problems.add(
          "\"overrides\" is missing or not a list of {key, value} texts: a rerun needs it");
      return std::nullopt;
    }
    return values;
  }
  if (option.name == "--output") {
    const auto folder = summaryText(doc, "output_folder", "\"output_folder\"", problems);
    if (!folder) return std::nullopt;
    return std::vector<std::string>{*folder};
  }
  const json& options = doc["options"];
  const auto it = options.find(std::string(runFileKey(option)));
  if (it == options.end()) return std::vector<std::string>{};
  const std::string place = "\"options\".\"" + std::string(runFileKey(option)) + "\"";
  if (!option.takesValue) {
    if (it->is_boolean())
      return it->get<bool>() ? std::vector<std::string>{""} : std::vector<std::string>{};
    problems.add(place + " must be true or false");
    return std::nullopt;
  }
  std::vector<std::string> values;
  const json list = it->is_array() && option.repeatable ? *it : json::array({*it});
  for (const json& v : list) {
    if (!v.is_string()) {
      problems.add(place + " must be a text" + (option.repeatable ? " or a list of texts" : ""));
      return std::nullopt;
    }
    values.push_back(v.get<std::string>());
  }
  return values;
}

// A path given in the folder from as a run in the folder to gives it: relative to to where a
// relative path leads there, otherwise absolute.
std::string rebased(const std::string& path, const fs::path& from, const fs::path& to) {
  const fs::path absolute = (from / fs::path(path)).lexically_normal();
  const fs::path relative = absolute.lexically_relative(to);
  return relative.empty() ? absolute.string() : relative.string();
}

// s as a TOML basic string (quotes and escapes as TOML wants them).
std::string tomlString(const std::string& s) {
  std::ostringstream out;
  out << toml::value<std::string>(s);
  return out.str();
}

}  // namespace

std::string_view runFileKey(const RunOption& option) { return option.name.substr(2); }

std::optional<RunFile> parseRunText(std::string_view text, const fs::path& path,
                                    std::string& problem) {
  const fs::path file = fs::absolute(path).lexically_normal();
  const fs::path folder = file.parent_path();
  InputProblems problems(path);
  const std::optional<toml::table> parsed = parseToml(text, path, problems);
  if (!parsed) {
    problem = problems.text();
    return std::nullopt;
  }
  const toml::table& top = *parsed;
  for (const auto& [key, value] : top) {
    const std::string k(key.str());
    if (optionOfKey(k) == nullptr && k != "ambient" && k != "device" && k != "settings") {
      problems.add(key.source(), "unknown key " + inQuotes(k) + " (known: " + knownKeys() + ")");
      problem = problems.text();
      return std::nullopt;
    }
  }
  RunFile run;
  run.folder = folder;
  baseFile(top, "ambient", folder, true, problems);
  baseFile(top, "device", folder, true, problems);
  const bool settings = baseFile(top, "settings", folder, false, problems).has_value();
  std::map<std::string_view, std::string_view> slots;
  for (const RunOption& option : runOptions()) {
    const toml::node* node = inRunFiles(option) ? top.get(runFileKey(option)) : nullptr;
    if (node == nullptr || problems.any()) continue;
    const auto values = entryValues(*node, option, problems);
    if (!values || !checkSlot(option, node->source(), slots, problems)) continue;
    for (const std::string& value : *values) {
      if (!checkValue(option, value, node->source(), inQuotes(runFileKey(option)), problems)) break;
      run.options.push_back({&option, value});
    }
  }
  if (problems.any()) {
    problem = problems.text();
    return std::nullopt;
  }
  run.ambient = *top["ambient"].value<std::string>();
  run.device = *top["device"].value<std::string>();
  if (settings) run.settings = top["settings"].value<std::string>();
  return run;
}

std::optional<RunFile> readRunFile(const fs::path& path, std::string& problem) {
  InputProblems problems(path);
  const std::optional<std::string> text = readInputText(path, problems);
  if (!text) {
    problem = problems.text();
    return std::nullopt;
  }
  return parseRunText(*text, path, problem);
}

std::optional<RunFile> readRunFromSummary(const fs::path& path, std::string& problem) {
  std::error_code error;
  const fs::path file = fs::is_directory(path, error) ? path / kSummaryFileName : path;
  InputProblems problems(file);
  const std::optional<std::string> text = readInputText(file, problems);
  const json doc = text ? json::parse(*text, nullptr, false) : json();
  if (text && (doc.is_discarded() || !doc.is_object())) {
    problems.add("not a summary.json of a run: the text is not a JSON object");
  }
  const auto working = problems.any()
                           ? std::nullopt
                           : summaryText(doc, "working_folder", "\"working_folder\"", problems);
  if (!problems.any() && (!doc.contains("inputs") || !doc["inputs"].is_object())) {
    problems.add("\"inputs\" is missing or not an object: a rerun needs it");
  }
  if (!problems.any() && (!doc.contains("options") || !doc["options"].is_object())) {
    problems.add("\"options\" is missing or not an object: a rerun needs it");
  }
  if (problems.any()) {
    problem = problems.text();
    return std::nullopt;
  }
  const json& inputs = doc["inputs"];
  RunFile run;
  run.folder = fs::path(*working);
  if (!run.folder.is_absolute()) {
    problems.add("\"working_folder\" must be an absolute path: a rerun starts there");
  }
  const auto ambient = summaryText(inputs, "ambient", "\"inputs\".\"ambient\"", problems);
  const auto device = summaryText(inputs, "device", "\"inputs\".\"device\"", problems);
  if (ambient) {
    if (auto p = summaryInput(*ambient, *working, "\"inputs\".\"ambient\"", "the ambient file",
                              problems))
      run.ambient = *p;
  }
  if (device) {
    if (auto p =
            summaryInput(*device, *working, "\"inputs\".\"device\"", "the device file", problems))
      run.device = *p;
  }
  const auto settings = inputs.find("settings");
  if (settings != inputs.end() && !settings->is_null()) {
    if (!settings->is_string()) {
      problems.add("\"inputs\".\"settings\" must be a text or null");
    } else {
      run.settings = summaryInput(settings->get<std::string>(), *working, "\"inputs\".\"settings\"",
                                  "the settings file", problems);
    }
  }
  for (const auto& [key, value] : doc["options"].items()) {
    if (optionOfKey(key) == nullptr) {
      problems.add("\"options\" holds an unknown option " + inQuotes(key) +
                   " (a summary of another pvstack version?)");
    }
  }
  for (const RunOption& option : runOptions()) {
    if (!inRunFiles(option) || problems.any()) continue;
    const auto values = summaryValues(doc, option, problems);
    for (const std::string& value : values ? *values : std::vector<std::string>{}) {
      const std::string place = "\"options\".\"" + std::string(runFileKey(option)) + "\"";
      if (!checkValue(option, value, toml::source_region{}, place, problems)) break;
      run.options.push_back({&option, value});
    }
  }
  if (problems.any()) {
    problem = problems.text();
    return std::nullopt;
  }
  return run;
}

std::vector<std::string> runArguments(const RunFile& run) {
  std::vector<std::string> args{run.ambient, run.device};
  if (run.settings) args.push_back(*run.settings);
  for (const GivenOption& g : run.options) {
    args.emplace_back(g.option->name);
    if (g.option->takesValue) args.push_back(g.value);
  }
  return args;
}

std::string runFileText(const RunFile& run, const fs::path& folder, const std::string& comment) {
  const fs::path base = fs::absolute(folder).lexically_normal();
  std::string text;
  if (!comment.empty()) text += "# " + comment + "\n";
  text += "ambient = " + tomlString(rebased(run.ambient, run.folder, base)) + "\n";
  text += "device = " + tomlString(rebased(run.device, run.folder, base)) + "\n";
  if (run.settings)
    text += "settings = " + tomlString(rebased(*run.settings, run.folder, base)) + "\n";
  for (const RunOption& option : runOptions()) {
    std::vector<std::string> values;
    for (const GivenOption& g : run.options) {
      if (g.option == &option) {
        values.push_back(option.isPath ? rebased(g.value, run.folder, base) : g.value);
      }
    }
    if (values.empty()) continue;
    text += std::string(runFileKey(option)) + " = ";
    if (!option.takesValue) {
      text += "true";
    } else if (option.repeatable) {
      text += "[";
      for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ", ") + tomlString(values[i]);
      }
      text += "]";
    } else {
      text += tomlString(values.back());
    }
    text += "\n";
  }
  return text;
}

}  // namespace pvstack
