// SPDX-License-Identifier: MIT
#include "report/sweep_figures.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>

#include "io/c_number.h"
#include "io/regular_file.h"
#include "io/safe_names.h"

namespace pvstack::report {
namespace {

using Json = nlohmann::json;

// Figure sizes in SVG pixels: a curve, and a map with its colour bar.
constexpr int kCurveWidth = 860;
constexpr int kCurveHeight = 480;
constexpr int kMapWidth = 900;
constexpr int kMapHeight = 620;
// A map writes the value into each cell while the cells stay large enough to hold it.
constexpr std::size_t kMostLabelledCells = 200;
// An axis of at most this many values has a tic at each value (linear axes; a log axis has its
// decades).
constexpr std::size_t kMostValueTics = 12;
// Where an axis has a single value, its cell spans this fraction of the value each way (half a
// decade on a log axis; one unit around 0).
constexpr double kLoneCellFraction = 0.1;

// Viridis-like: dark blue for the low values, yellow for the high ones.
constexpr const char* kPalette =
    "set palette defined (0 \"#440154\", 1 \"#3b528b\", 2 \"#21918c\", 3 \"#5ec962\", "
    "4 \"#fde725\")\n";
// Cells with values in the lower part of the range are dark: their labels are white.
constexpr double kDarkCellFraction = 0.45;

struct Merit {
  const char* name;     // of the SVG file: sweep_<name>.svg
  const char* heading;  // in report.html and the figure's title
  const char* label;    // the value axis, with units (gnuplot enhanced text)
  const char* title;    // of the curve
  std::optional<double> SweepRow::*value;
  // A run whose current does not change sign within its voltage list writes Voc and FF as 0:
  // such a value is not drawn (a blank cell, a gap in the curve) rather than taken as a voltage.
  bool zeroMeansUnknown;
};

constexpr Merit kMerits[] = {
    {"efficiency", "Efficiency", "Efficiency (%)", "efficiency", &SweepRow::efficiencyPercent,
     false},
    {"voc", "Open-circuit voltage", "V_{oc} (V)", "V_{oc}", &SweepRow::vocV, true},
    {"jsc", "Short-circuit current density", "J_{sc} (mA/cm^2)", "J_{sc}",
     &SweepRow::jscMilliampPerCm2, false},
    {"ff", "Fill factor", "FF (%)", "FF", &SweepRow::fillFactorPercent, true},
};

// The value of a figure of merit that a point gives to draw, or nothing. A point whose
// J-V curve solved but whose quantum-efficiency scan failed is drawn (and marked).
std::optional<double> drawnValue(const SweepRow& r, const Merit& m) {
  const std::optional<double>& v = r.*m.value;
  if (!(r.solved || r.qeScanFailed) || !v || !std::isfinite(*v) ||
      (m.zeroMeansUnknown && *v == 0.0)) {
    return std::nullopt;
  }
  return v;
}

// Whether some point of the table is drawn with its quantum-efficiency scan failed.
bool anyQeScanFailed(const SweepTable& t, const Merit& m) {
  return std::any_of(t.rows.begin(), t.rows.end(),
                     [&](const SweepRow& r) { return r.qeScanFailed && drawnValue(r, m); });
}

constexpr const char* kQeFailedCurveNote =
    " Ringed points solved their J-V curve, but their quantum-efficiency scan failed.";
constexpr const char* kQeFailedMapNote =
    " Cells marked * solved their J-V curve, but their quantum-efficiency scan failed.";

std::string blankNote(const Merit& m) {
  return m.zeroMeansUnknown ? " A run whose current does not change sign within its voltage list "
                              "writes Voc and FF as 0; such points are left out too."
                            : "";
}

// The units of the common --set fields, by the key's last part (letter case ignored).
std::string keyWithUnit(const std::string& key) {
  std::string field = key.substr(key.rfind('.') + 1);
  for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kUnits[] = {
      {"thickness", "µm"},      {"donors", "cm⁻³"},          {"acceptors", "cm⁻³"},
      {"donordensity", "cm⁻³"}, {"acceptordensity", "cm⁻³"}, {"density", "cm⁻³"},
      {"temperature", "K"},     {"meshmin", "nm"},           {"meshmax", "nm"},
      {"bandgap", "eV"},        {"affinity", "eV"},          {"energy", "eV"},
      {"mun", "cm²/Vs"},        {"mup", "cm²/Vs"},           {"sigman", "cm²"},
      {"sigmap", "cm²"}};
  for (const auto& [name, unit] : kUnits) {
    if (field == name) return key + " (" + unit + ")";
  }
  return key;
}

std::string preamble(const Figure& fig, int width, int height) {
  return svgPreamble(fig, "sweep.json of this sweep folder", "sweep folder", width, height);
}

// A --set key as a gnuplot string shown as it is (no enhanced-text markup).
std::string keyText(const std::string& key) { return quoted(key) + " noenhanced"; }

// The axis settings for one axis (x or y): log scale and tics.
std::string axisSettings(char axis, const std::vector<double>& values) {
  std::ostringstream out = cNumberStream(kScriptDigits);
  out << "set " << axis << "label "
      << "%LABEL%\n";
  if (wantsLogAxis(values)) {
    out << "set logscale " << axis << "\nset format " << axis << " \"10^{%L}\"\n";
  } else if (values.size() <= kMostValueTics) {
    out << "set " << axis << "tics (";
    for (std::size_t k = 0; k < values.size(); ++k) out << (k ? ", " : "") << values[k];
    out << ")\n";
  }
  return out.str();
}

std::string withLabel(std::string settings, const std::string& label) {
  settings.replace(settings.find("%LABEL%"), 7, label);
  return settings;
}

std::vector<double> sortedUnique(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The edges of the cells around sorted values: halfway between neighbours (on a log axis, the
// geometric mean), the outer cells as wide as their neighbours' halves.
std::vector<double> cellEdges(const std::vector<double>& values, bool logAxis) {
  std::vector<double> t;
  for (double v : values) t.push_back(logAxis ? std::log10(v) : v);
  std::vector<double> e(t.size() + 1);
  if (t.size() == 1) {
    const double half = logAxis ? 0.5 : (t[0] != 0.0 ? kLoneCellFraction * std::fabs(t[0]) : 1.0);
    e[0] = t[0] - half;
    e[1] = t[0] + half;
  } else {
    for (std::size_t k = 1; k < t.size(); ++k) e[k] = 0.5 * (t[k - 1] + t[k]);
    e.front() = t.front() - (e[1] - t.front());
    e.back() = t.back() + (t.back() - e[t.size() - 1]);
  }
  if (logAxis) {
    for (double& x : e) x = std::pow(10.0, x);
  }
  return e;
}

std::size_t positionOf(const std::vector<double>& sorted, double v) {
  return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), v) -
                                  sorted.begin());
}

Figure curveFigure(const SweepTable& t, const Merit& m) {
  Figure fig{std::string("sweep_") + m.name, m.heading, "", ""};
  const SweepAxisValues& axis = t.axes.front();
  fig.caption = std::string(m.heading) + " of every point against " + axis.key +
                (t.zipped && t.axes.size() > 1 ? " (the axes are zipped: each point takes the "
                                                 "same position on every axis)"
                                               : "") +
                "; failed points leave a gap." + blankNote(m);
  const bool marked = anyQeScanFailed(t, m);
  if (marked) fig.caption += kQeFailedCurveNote;
  std::vector<const SweepRow*> rows;
  for (const SweepRow& r : t.rows) rows.push_back(&r);
  std::stable_sort(rows.begin(), rows.end(), [](const SweepRow* a, const SweepRow* b) {
    return a->axisValues.front() < b->axisValues.front();
  });
  std::ostringstream s = cNumberStream(kScriptDigits);
  s << preamble(fig, kCurveWidth, kCurveHeight) << "$points << EOD\n";
  for (const SweepRow* r : rows) {
    if (const std::optional<double> v = drawnValue(*r, m)) {
      s << r->axisValues.front() << " " << *v << "\n";
    } else {
      s << "\n";  // a gap in the line
    }
  }
  s << "EOD\n";
  if (marked) {
    s << "$qefailed << EOD\n";
    for (const SweepRow* r : rows) {
      const std::optional<double> v = drawnValue(*r, m);
      if (r->qeScanFailed && v) s << r->axisValues.front() << " " << *v << "\n";
    }
    s << "EOD\n";
  }
  s << "set title \"" << m.heading << "\"\n"
    << withLabel(axisSettings('x', axis.values), keyText(keyWithUnit(axis.key))) << "set ylabel \""
    << m.label << "\"\nset offsets graph 0.03, graph 0.03, graph 0.05, graph 0.05\n"
    << "set key top right box opaque\n"
    << "plot $points using 1:2 with linespoints lw 2 pt 7 ps 0.8 lc rgb \"#1f77b4\" title \""
    << m.title << "\"";
  if (marked) {
    s << ", \\\n     $qefailed using 1:2 with points pt 6 ps 2 lw 2 lc rgb \"#d62728\" "
         "title \"QE scan failed\"";
  }
  s << "\n";
  fig.script = s.str();
  return fig;
}

Figure mapFigure(const SweepTable& t, const Merit& m) {
  Figure fig{std::string("sweep_") + m.name, std::string(m.heading) + " map", "", ""};
  const SweepAxisValues& xAxis = t.axes[0];
  const SweepAxisValues& yAxis = t.axes[1];
  fig.caption = std::string(m.heading) + " of every point over " + xAxis.key + " and " + yAxis.key +
                "; the value is written in each cell, failed points are left blank." + blankNote(m);
  const bool marked = anyQeScanFailed(t, m);
  if (marked) fig.caption += kQeFailedMapNote;
  const std::vector<double> xs = sortedUnique(xAxis.values);
  const std::vector<double> ys = sortedUnique(yAxis.values);
  const bool logX = wantsLogAxis(xs);
  const bool logY = wantsLogAxis(ys);
  const std::vector<double> xe = cellEdges(xs, logX);
  const std::vector<double> ye = cellEdges(ys, logY);
  double low = INFINITY;
  double high = -INFINITY;
  std::ostringstream cells = cNumberStream(kScriptDigits);
  for (const SweepRow& r : t.rows) {
    const std::optional<double> v = drawnValue(r, m);
    if (!v) continue;
    const std::size_t i = positionOf(xs, r.axisValues[0]);
    const std::size_t j = positionOf(ys, r.axisValues[1]);
    cells << xe[i] << " " << xe[i + 1] << " " << ye[j] << " " << ye[j + 1] << " " << r.axisValues[0]
          << " " << r.axisValues[1] << " " << *v;
    if (marked) cells << " " << (r.qeScanFailed ? 1 : 0);
    cells << "\n";
    low = std::min(low, *v);
    high = std::max(high, *v);
  }
  std::ostringstream s = cNumberStream(kScriptDigits);
  s << preamble(fig, kMapWidth, kMapHeight) << "$cells << EOD\n"
    << cells.str() << "EOD\n"
    << "set title \"" << m.heading << "\"\n"
    << withLabel(axisSettings('x', xs), keyText(keyWithUnit(xAxis.key)))
    << withLabel(axisSettings('y', ys), keyText(keyWithUnit(yAxis.key))) << "set cblabel \""
    << m.label << "\"\n"
    << "set xrange [" << xe.front() << ":" << xe.back() << "]\n"
    << "set yrange [" << ye.front() << ":" << ye.back() << "]\n"
    << kPalette << "set style fill solid 1.0 noborder\nunset grid\nset key off\n";
  if (low < high) s << "set cbrange [" << low << ":" << high << "]\n";
  s << "plot $cells using 5:6:1:2:3:4:7 with boxxyerror fc palette title \"" << m.title << "\"";
  const std::size_t count = t.rows.size();
  if (count <= kMostLabelledCells && low <= high) {
    const double split = low + kDarkCellFraction * (high - low);
    // Column 8 (only when some cell needs it) marks a failed quantum-efficiency scan.
    const std::string text =
        marked ? "sprintf(\"%#.3g%s\", $7, $8 > 0 ? \"*\" : \"\")" : "sprintf(\"%#.3g\", $7)";
    s << ", \\\n     $cells using 5:6:($7 < " << split << " ? " << text
      << " : \"\") with labels font \",12\" tc rgb \"white\" notitle"
      << ", \\\n     $cells using 5:6:($7 >= " << split << " ? " << text
      << " : \"\") with labels font \",12\" tc rgb \"black\" notitle";
  } else if (marked) {
    s << ", \\\n     $cells using 5:6:($8 > 0 ? \"*\" : \"\") with labels font \",16\" "
         "tc rgb \"black\" notitle";
  }
  s << "\n";
  fig.script = s.str();
  return fig;
}

std::optional<double> optionalNumber(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

bool wantsLogAxis(const std::vector<double>& values) {
  if (values.empty()) return false;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return *lo > 0.0 && *hi > kLogAxisSpan * *lo;
}

std::optional<SweepTable> readSweepTable(const std::string& folder, std::string& problem) {
  const std::string file = folder + "/" + kSweepTableName;
  std::ifstream in;
  if (isRegularFile(file)) in.open(file, std::ios::binary);
  if (!in.is_open()) {
    problem = file + ": cannot be read";
    return std::nullopt;
  }
  const Json doc = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    problem = file + ": not valid JSON";
    return std::nullopt;
  }
  try {
    SweepTable t;
    t.zipped = doc.value("mode", "product") == "zip";
    for (const Json& a : doc.at("axes")) {
      SweepAxisValues axis;
      axis.key = a.at("key").get<std::string>();
      if (const std::optional<std::string> c = controlCharacterIn(axis.key)) {
        problem = file + ": the axis key \"" + printableText(axis.key) + "\" holds " + *c +
                  ", which the figures' scripts cannot hold";
        return std::nullopt;
      }
      for (const Json& v : a.at("values")) {
        if (!v.is_number()) {
          problem = file + ": the axis " + axis.key + " has a value that is not a number (" +
                    v.dump() + "), which cannot be drawn";
          return std::nullopt;
        }
        axis.values.push_back(v.get<double>());
        axis.texts.push_back(v.dump());
      }
      t.axes.push_back(axis);
    }
    if (t.axes.empty()) {
      problem = file + ": the sweep has no axis";
      return std::nullopt;
    }
    for (const Json& p : doc.at("points")) {
      SweepRow r;
      r.index = p.at("index").get<std::size_t>();
      for (const SweepAxisValues& a : t.axes)
        r.axisValues.push_back(p.at("values").at(a.key).get<double>());
      r.solved = p.at("status").get<std::string>() == "solved";
      r.vocV = optionalNumber(p, "Voc_V");
      r.jscMilliampPerCm2 = optionalNumber(p, "Jsc_mA_per_cm2");
      r.fillFactorPercent = optionalNumber(p, "FF_percent");
      r.pmaxMilliwattPerCm2 = optionalNumber(p, "Pmax_mW_per_cm2");
      r.efficiencyPercent = optionalNumber(p, "efficiency_percent");
      if (p.contains("reason") && p["reason"].is_string()) r.reason = p["reason"];
      // Tables written before the stage was recorded have no such key.
      r.qeScanFailed = p.contains("failed_stage") && p["failed_stage"] == "qe_scan";
      t.rows.push_back(r);
    }
    return t;
  } catch (const Json::exception& e) {
    problem = file + ": not a sweep table (" + e.what() + ")";
    return std::nullopt;
  }
}

std::optional<std::vector<Figure>> planSweepFigures(const SweepTable& t, std::string& problem) {
  const bool map = !t.zipped && t.axes.size() == 2;
  if (!t.zipped && t.axes.size() > 2) {
    problem = std::string(kTooManyAxesText) + std::to_string(t.axes.size()) + " axes";
    return std::nullopt;
  }
  std::vector<Figure> figures;
  for (const Merit& m : kMerits) {
    // gnuplot refuses a plot without a single point ("x range is invalid"): a figure of merit
    // no point gives (every point dark, failed, or with Voc written as 0) has no figure.
    const bool drawable = std::any_of(t.rows.begin(), t.rows.end(), [&](const SweepRow& r) {
      return drawnValue(r, m).has_value();
    });
    if (drawable) figures.push_back(map ? mapFigure(t, m) : curveFigure(t, m));
  }
  return figures;
}

std::vector<std::string> sweepFigureNames() {
  std::vector<std::string> names;
  for (const Merit& m : kMerits) names.push_back(std::string("sweep_") + m.name);
  return names;
}

}  // namespace pvstack::report
