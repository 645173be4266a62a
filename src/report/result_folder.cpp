// SPDX-License-Identifier: MIT
#include "report/result_folder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "io/regular_file.h"
#include "io/safe_names.h"
#include "results/names.h"

namespace pvstack::report {
namespace {

namespace fs = std::filesystem;

bool readWhole(const fs::path& path, std::string& text) {
  if (!isRegularFile(path)) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// The numbers of one comma-separated line; empty fields (the trailing comma of thermalEqui.csv)
// are skipped. Nothing when a field is not a number.
std::optional<std::vector<double>> numbers(const std::string& line) {
  std::vector<double> values;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(',', start);
    if (end == std::string::npos) end = line.size();
    std::string field = line.substr(start, end - start);
    while (!field.empty() && (field.back() == '\r' || field.back() == ' ')) field.pop_back();
    if (!field.empty()) {
      // strtod reads inf and nan as the result writer prints them.
      char* stop = nullptr;
      const double v = std::strtod(field.c_str(), &stop);
      if (stop != field.c_str() + field.size()) return std::nullopt;
      values.push_back(v);
    }
    start = end + 1;
  }
  return values;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The text after "word," on a line such as "light,1".
std::optional<double> labelledValue(const std::string& line, const std::string& word) {
  if (!line.starts_with(word + ",")) return std::nullopt;
  const auto v = numbers(line.substr(word.size() + 1));
  if (!v || v->size() != 1) return std::nullopt;
  return v->front();
}

std::optional<IvFile> parseIv(const std::string& text) {
  const std::vector<std::string> l = lines(text);
  if (l.size() < 5) return std::nullopt;
  const auto figures = numbers(l[1]);
  const auto light = labelledValue(l[2], "light");
  const auto maxPoint = labelledValue(l[3], "max_point");
  if (!figures || figures->size() != 4 || !light || !maxPoint) return std::nullopt;
  IvFile iv;
  iv.voc = (*figures)[0];
  iv.jsc = (*figures)[1];
  iv.fillFactor = (*figures)[2];
  iv.efficiency = (*figures)[3];
  iv.light = *light != 0.0;
  iv.maxPoint = static_cast<int>(*maxPoint);
  for (std::size_t k = 5; k < l.size(); ++k) {
    if (l[k].empty()) continue;
    const auto point = numbers(l[k]);
    if (!point || point->size() != 2) return std::nullopt;
    iv.v.push_back((*point)[0]);
    iv.j.push_back((*point)[1]);
  }
  return iv;
}

std::optional<ProfileTable> parseProfile(const std::string& text) {
  const std::vector<std::string> l = lines(text);
  if (l.empty() || !l.front().starts_with("x,Ec,Ev,")) return std::nullopt;
  ProfileTable t;
  for (std::size_t k = 1; k < l.size(); ++k) {
    if (l[k].empty()) continue;
    auto row = numbers(l[k]);
    if (!row || row->size() != ProfileTable::kColumns) return std::nullopt;
    t.rows.push_back(std::move(*row));
  }
  return t;
}

std::optional<std::vector<std::pair<double, double>>> parseQe(const std::string& text) {
  const std::vector<std::string> l = lines(text);
  if (l.empty()) return std::nullopt;
  std::vector<std::pair<double, double>> qe;
  for (std::size_t k = 1; k < l.size(); ++k) {
    if (l[k].empty()) continue;
    const auto row = numbers(l[k]);
    if (!row || row->size() != 2) return std::nullopt;
    qe.emplace_back((*row)[0], (*row)[1]);
  }
  return qe;
}

// The voltage summary.json records for a profile file, when it does.
std::optional<double> recordedVoltage(const ResultFolder& f, const std::string& stem) {
  if (!f.summary || !f.summary->is_object() || !f.summary->contains("profiles") ||
      !(*f.summary)["profiles"].is_array()) {
    return std::nullopt;
  }
  for (const auto& p : (*f.summary)["profiles"]) {
    if (!p.is_object() || !p.contains("file") ||
        p["file"] != std::string(kProfilesFolderName) + "/" + stem + ".csv") {
      continue;
    }
    if (p.contains("voltage_V") && p["voltage_V"].is_number()) {
      return p["voltage_V"].get<double>();
    }
  }
  return std::nullopt;
}

bool readProfiles(ResultFolder& f, std::string& problem) {
  std::error_code error;
  for (fs::directory_iterator entry(f.path / kProfilesFolderName, error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() != ".csv") continue;
    // The file's name goes into a figure's script and the report.
    if (const std::optional<std::string> c =
            controlCharacterIn(entry->path().filename().string())) {
      problem = printableText(entry->path().string()) + ": the file name holds " + *c +
                ", which a figure's script cannot hold: rename the file";
      return false;
    }
    std::string text;
    std::optional<ProfileTable> table;
    if (readWhole(entry->path(), text)) table = parseProfile(text);
    if (!table) {
      problem = entry->path().string() + ": not a band diagram in the layout of thermalEqui.csv";
      return false;
    }
    ProfileFile p{entry->path().stem().string(), std::nullopt, std::move(*table)};
    p.voltage = recordedVoltage(f, p.stem);
    if (!p.voltage) {
      // A voltage's file is named after the voltage itself.
      double v = 0.0;
      const auto [stop, ec] = std::from_chars(p.stem.data(), p.stem.data() + p.stem.size(), v);
      if (ec == std::errc{} && stop == p.stem.data() + p.stem.size()) p.voltage = v;
    }
    f.profiles.push_back(std::move(p));
  }
  std::sort(f.profiles.begin(), f.profiles.end(), [](const ProfileFile& a, const ProfileFile& b) {
    const double va = a.voltage.value_or(0.0), vb = b.voltage.value_or(0.0);
    return va != vb ? va < vb : a.stem < b.stem;
  });
  return true;
}

}  // namespace

bool ProfileTable::hasPositive(Column c) const {
  return std::any_of(rows.begin(), rows.end(), [c](const auto& r) { return r[c] > 0.0; });
}

bool ProfileTable::hasNegative(Column c) const {
  return std::any_of(rows.begin(), rows.end(), [c](const auto& r) { return r[c] < 0.0; });
}

std::optional<ResultFolder> readResultFolder(const fs::path& path, std::string& problem) {
  std::error_code error;
  if (!fs::is_directory(path, error)) {
    problem = path.string() + ": no such result folder";
    return std::nullopt;
  }
  ResultFolder f;
  f.path = path;
  std::string text;
  if (readWhole(path / kSummaryFileName, text)) {
    try {
      f.summary = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      f.summaryProblem = std::string("summary.json cannot be read: ") + e.what();
    }
  }
  if (readWhole(path / kIvFileName, text)) {
    f.iv = parseIv(text);
    if (!f.iv) {
      problem = (path / kIvFileName).string() + ": not in the layout of a result file";
      return std::nullopt;
    }
  }
  if (readWhole(path / kThermalEquiFileName, text)) {
    f.thermalEqui = parseProfile(text);
    if (!f.thermalEqui) {
      problem = (path / kThermalEquiFileName).string() + ": not in the layout of a result file";
      return std::nullopt;
    }
  }
  if (readWhole(path / kQeFileName, text)) {
    f.qe = parseQe(text);
    if (!f.qe) {
      problem = (path / kQeFileName).string() + ": not in the layout of a result file";
      return std::nullopt;
    }
  }
  if (!f.iv && !f.thermalEqui) {
    problem = path.string() + ": holds neither IV.csv nor thermalEqui.csv; is it a result folder?";
    return std::nullopt;
  }
  if (!readProfiles(f, problem)) return std::nullopt;
  return f;
}

int generationPositiveSign(const ResultFolder& f) {
  if (f.summary && f.summary->contains("current_sign_generation_positive") &&
      (*f.summary)["current_sign_generation_positive"].is_number_integer()) {
    return (*f.summary)["current_sign_generation_positive"].get<int>() < 0 ? -1 : 1;
  }
  if (!f.iv || f.iv->light || f.iv->v.empty()) return 1;
  const auto k = std::max_element(f.iv->v.begin(), f.iv->v.end()) - f.iv->v.begin();
  return f.iv->v[k] > 0.0 && f.iv->j[k] > 0.0 ? -1 : 1;
}

std::vector<double> layerBoundaries(const ResultFolder& f) {
  std::vector<double> b;
  if (!f.summary || !f.summary->is_object() || !f.summary->contains("device")) return b;
  const auto& device = (*f.summary)["device"];
  if (!device.is_object() || !device.contains("layer_boundaries_um") ||
      !device["layer_boundaries_um"].is_array()) {
    return b;
  }
  // Every boundary is a node of the mesh, so a list longer than the band diagram's nodes, or
  // one that does not rise, is not a device's (a damaged or hand-edited summary.json): such a
  // list is not drawn, since each boundary becomes a line of the figure's script.
  const std::size_t nodes = f.thermalEqui ? f.thermalEqui->rows.size() : 0;
  const auto& list = device["layer_boundaries_um"];
  if (nodes > 0 && list.size() > nodes) return b;
  for (const auto& x : list) {
    if (!x.is_number() || !std::isfinite(x.get<double>()) ||
        (!b.empty() && !(x.get<double>() > b.back()))) {
      return {};
    }
    b.push_back(x.get<double>());
  }
  return b;
}

}  // namespace pvstack::report
