// SPDX-License-Identifier: MIT
#include "fit/fit_journal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "results/run_summary.h"
#include "sweep/sweep_folder.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 64-bit FNV-1a: a change of any byte changes the hash (a check for edits, not for malice).
constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
constexpr const char* kUnreadable = "unreadable";

std::string fileHash(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kUnreadable;
  std::uint64_t h = kFnvOffsetBasis;
  for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>(); ++it) {
    h = (h ^ static_cast<unsigned char>(*it)) * kFnvPrime;
  }
  if (in.bad()) return kUnreadable;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) text[static_cast<std::size_t>(i)] = kHex[h & 15];
  return text;
}

json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The fields of a journal document, each checked as it is taken: the first problem is kept
// in why and every later take fails.
class Fields {
 public:
  explicit Fields(const json& j) : j_(j) {}

  const json* field(const char* key) {
    if (!why.empty()) return nullptr;
    if (!j_.is_object() || !j_.contains(key)) {
      why = std::string("no \"") + key + "\"";
      return nullptr;
    }
    return &j_.at(key);
  }
  std::optional<double> finite(const json& v, const std::string& what) {
    if (!why.empty()) return std::nullopt;
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
      why = what + " is not a finite number";
      return std::nullopt;
    }
    return v.get<double>();
  }
  std::optional<double> finite(const char* key) {
    const json* v = field(key);
    return v ? finite(*v, std::string("\"") + key + "\"") : std::nullopt;
  }
  std::optional<std::size_t> count(const char* key) {
    const json* v = field(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number_unsigned()) {
      why = std::string("\"") + key + "\" is not a whole number of at least 0";
      return std::nullopt;
    }
    return v->get<std::size_t>();
  }
  // A list of finite numbers of the given size (or empty).
  std::optional<std::vector<double>> numbers(const json& v, std::size_t size,
                                             const std::string& what) {
    if (!why.empty()) return std::nullopt;
    if (!v.is_array() || (!v.empty() && v.size() != size)) {
      why = what + " is not a list of " + std::to_string(size) + " numbers";
      return std::nullopt;
    }
    std::vector<double> out;
    for (const json& x : v) {
      const std::optional<double> d = finite(x, what + " entry");
      if (!d) return std::nullopt;
      out.push_back(*d);
    }
    return out;
  }

  std::string why;

 private:
  const json& j_;
};

std::optional<std::vector<InputFile>> readInputs(Fields& f) {
  const json* list = f.field("inputs");
  if (list == nullptr) return std::nullopt;
  std::vector<InputFile> inputs;
  for (const json& e : list->is_array() ? *list : json::array({nullptr})) {
    if (!e.is_object() || !e.contains("file") || !e["file"].is_string() || !e.contains("fnv1a64") ||
        !e["fnv1a64"].is_string()) {
      f.why = "\"inputs\" is not a list of files and hashes";
      return std::nullopt;
    }
    inputs.push_back({e["file"].get<std::string>(), e["fnv1a64"].get<std::string>()});
  }
  return inputs;
}

// The first input that differs between the journal's and the fit's (a file added or left out
// counts as changed), or nothing.
std::optional<std::string> changedInput(const std::vector<InputFile>& journal,
                                        const std::vector<InputFile>& now) {
  for (std::size_t i = 0; i < std::max(journal.size(), now.size()); ++i) {
    if (i >= journal.size()) return now[i].file;
    if (i >= now.size()) return journal[i].file;
    if (journal[i] != now[i]) return now[i].file;
  }
  return std::nullopt;
}

// The accepted step's parameters: the model's keys in order at scaled values within bounds.
std::optional<std::vector<double>> readScaled(Fields& f, const FitModel& model) {
  const json* list = f.field("parameters");
  if (list == nullptr) return std::nullopt;
  const std::vector<FitParameter>& ps = model.fit.parameters;
  if (!list->is_array() || list->size() != ps.size()) {
    f.why = "\"parameters\" is not a list of the fit's " + std::to_string(ps.size());
    return std::nullopt;
  }
  std::vector<double> u;
  for (std::size_t k = 0; k < ps.size(); ++k) {
    const json& p = (*list)[k];
    if (!p.is_object() || !p.contains("key") || p["key"] != ps[k].key || !p.contains("scaled")) {
      f.why = "parameter " + std::to_string(k + 1) + " is not " + ps[k].key;
      return std::nullopt;
    }
    const std::optional<double> v = f.finite(p["scaled"], ps[k].key + " \"scaled\"");
    if (!v) return std::nullopt;
    if (*v < toScaled(ps[k], ps[k].lower) || *v > toScaled(ps[k], ps[k].upper)) {
      f.why = ps[k].key + " \"scaled\" lies beyond its bounds";
      return std::nullopt;
    }
    u.push_back(*v);
  }
  return u;
}

// The residuals and Jacobian of the step (both or neither), of the model's sizes.
bool readDerivatives(Fields& f, const FitModel& model, AcceptedStep& step) {
  const json* r = f.field("residuals");
  const json* jac = f.field("jacobian");
  if (r == nullptr || jac == nullptr) return false;
  const std::size_t m = model.residualCount;
  std::optional<std::vector<double>> residuals = f.numbers(*r, m, "\"residuals\"");
  if (!residuals) return false;
  if (!jac->is_array() || jac->size() != residuals->size()) {
    f.why = "\"jacobian\" does not have a row per residual";
    return false;
  }
  for (const json& row : *jac) {
    std::optional<std::vector<double>> values =
        f.numbers(row, model.fit.parameters.size(), "a \"jacobian\" row");
    if (!values || values->size() != model.fit.parameters.size()) {
      if (f.why.empty()) f.why = "a \"jacobian\" row is empty";
      return false;
    }
    step.jacobian.push_back(std::move(*values));
  }
  step.residuals = std::move(*residuals);
  return true;
}

// A run folder's name as the runner writes it: digits only (a name from the journal never
// reaches outside runs/).
bool isRunFolderName(const std::string& name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool readRuns(Fields& f, FitJournal& journal) {
  const std::optional<std::size_t> runs = f.count("runs");
  const std::optional<std::size_t> failed = f.count("failed_runs");
  const std::optional<std::size_t> next = f.count("next_run_folder");
  const std::optional<double> seconds = f.finite("seconds");
  const json* folders = f.field("failed_run_folders");
  if (!runs || !failed || !next || !seconds || folders == nullptr) return false;
  if (*failed > *runs || *next < 1 || *seconds < 0.0 || !folders->is_array()) {
    f.why = "the run counts or the time are out of range";
    return false;
  }
  for (const json& name : *folders) {
    if (!name.is_string() || !isRunFolderName(name.get<std::string>())) {
      f.why = "\"failed_run_folders\" holds a name that is not a run folder's";
      return false;
    }
    journal.failedRunFolders.push_back(name.get<std::string>());
  }
  journal.runs = *runs;
  journal.failedRuns = *failed;
  journal.nextRunFolder = *next;
  journal.seconds = *seconds;
  return true;
}

// The step of an unfinished journal; false with f.why set when a field is wrong.
bool readStep(Fields& f, const FitModel& model, FitJournal& journal) {
  const json* iteration = f.field("iteration");
  if (iteration == nullptr) return false;
  if (!iteration->is_number_unsigned() ||
      iteration->get<std::size_t>() > static_cast<std::size_t>(model.fit.maxIterations)) {
    f.why = "\"iteration\" is not a whole number from 0 to the fit's max_iterations";
    return false;
  }
  AcceptedStep& step = journal.step;
  step.iteration = iteration->get<int>();
  std::optional<std::vector<double>> u = readScaled(f, model);
  if (!u || !readRuns(f, journal)) return false;
  step.scaled = std::move(*u);
  if (step.iteration == 0) return true;
  const std::optional<double> cost = f.finite("cost");
  const std::optional<double> radius = f.finite("trust_region_radius");
  if (!cost || !radius) return false;
  if (*cost < 0.0 || !(*radius > 0.0)) {
    f.why = "the cost or the trust region is out of range";
    return false;
  }
  step.cost = *cost;
  step.trustRegionRadius = *radius;
  return readDerivatives(f, model, step);
}

}  // namespace

std::vector<InputFile> fitInputs(const FitModel& model) {
  std::vector<fs::path> files = {model.fit.file, model.fit.device};
  if (model.fit.settings) files.push_back(*model.fit.settings);
  files.insert(files.end(), model.ambients.begin(), model.ambients.end());
  for (const FitDataSet& set : model.sets) files.push_back(set.entry.file);
  std::vector<InputFile> inputs;
  for (const fs::path& file : files) {
    const std::string name = file.string();
    if (std::any_of(inputs.begin(), inputs.end(),
                    [&](const InputFile& i) { return i.file == name; })) {
      continue;
    }
    inputs.push_back({name, fileHash(file)});
  }
  return inputs;
}

json journalJson(const FitModel& model, const FitJournal& journal) {
  json inputs = json::array();
  for (const InputFile& i : journal.inputs)
    inputs.push_back({{"file", i.file}, {"fnv1a64", i.hash}});
  json parameters = json::array();
  const AcceptedStep& step = journal.step;
  for (std::size_t k = 0; k < model.fit.parameters.size(); ++k) {
    const FitParameter& p = model.fit.parameters[k];
    parameters.push_back({{"key", p.key},
                          {"scaled", number(step.scaled[k])},
                          {"value", number(fromScaled(p, step.scaled[k]))}});
  }
  json residuals = json::array();
  for (const double r : step.residuals) residuals.push_back(number(r));
  json jacobian = json::array();
  for (const std::vector<double>& row : step.jacobian) {
    json r = json::array();
    for (const double d : row) r.push_back(number(d));
    jacobian.push_back(r);
  }
  const bool started = step.iteration > 0;
  return {{"program", {{"name", "pvstack"}, {"version", kProgramVersion}}},
          {"inputs", inputs},
          {"finished", journal.finished},
          {"iteration", step.iteration},
          {"cost", started ? number(step.cost) : json(nullptr)},
          {"trust_region_radius",
           step.trustRegionRadius > 0.0 ? number(step.trustRegionRadius) : json(nullptr)},
          {"parameters", parameters},
          {"runs", journal.runs},
          {"failed_runs", journal.failedRuns},
          {"failed_run_folders", journal.failedRunFolders},
          {"next_run_folder", journal.nextRunFolder},
          {"seconds", number(journal.seconds)},
          {"residuals", residuals},
          {"jacobian", jacobian}};
}

JournalReading readJournal(const fs::path& path, const FitModel& model,
                           const std::vector<InputFile>& inputs) {
  JournalReading reading;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return reading;
  reading.state = JournalState::kDamaged;
  const std::optional<json> j = readJsonFile(path);
  if (!j || !j->is_object()) {
    reading.why = "unreadable or not a JSON object";
    return reading;
  }
  Fields f(*j);
  const json* program = f.field("program");
  std::optional<std::vector<InputFile>> journalInputs = readInputs(f);
  const json* finished = f.field("finished");
  if (!journalInputs || finished == nullptr || !finished->is_boolean() || !program->is_object() ||
      !program->contains("version") || !(*program)["version"].is_string()) {
    reading.why = f.why.empty() ? "its program or finished mark is not a journal's" : f.why;
    return reading;
  }
  FitJournal& journal = reading.journal;
  journal.programVersion = (*program)["version"].get<std::string>();
  journal.inputs = std::move(*journalInputs);
  if (journal.programVersion != kProgramVersion) {
    reading.state = JournalState::kOtherInputs;
    reading.why = "written by pvstack " + journal.programVersion;
    return reading;
  }
  if (const std::optional<std::string> changed = changedInput(journal.inputs, inputs)) {
    reading.state = JournalState::kOtherInputs;
    reading.why = *changed + " changed";
    return reading;
  }
  journal.finished = finished->get<bool>();
  if (journal.finished) {
    reading.state = JournalState::kFinished;
    return reading;
  }
  if (!readStep(f, model, journal)) {
    reading.why = f.why;
    return reading;
  }
  reading.state = journal.step.iteration == 0 ? JournalState::kAtStart : JournalState::kResumable;
  return reading;
}

}  // namespace pvstack
