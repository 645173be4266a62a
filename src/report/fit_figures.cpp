// SPDX-License-Identifier: MIT
#include "report/fit_figures.h"

#include <locale>
#include <sstream>

#include "io/safe_names.h"

namespace pvstack::report {
namespace {

constexpr int kColumnWidth = 520;
constexpr int kHeight = 720;
constexpr const char* kColourMeasured = "#1f77b4";
constexpr const char* kColourFitted = "#d62728";

struct Axes {
  std::string x, y, title;
  bool logY = false;
  std::string key;  // where the key stays clear of the curve
};

// A text field of a data set in fit.json; empty where it is missing or not a text (the
// file may be hand-edited), so that the figure is drawn with a neutral label.
std::string textField(const nlohmann::json& set, const char* name) {
  const auto it = set.find(name);
  return it != set.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Axes axesOf(const std::string& kind) {
  if (kind == "dark-jv") return {"Voltage (V)", "|J| (mA/cm^2)", "dark J-V", true, "top left"};
  if (kind == "eqe") return {"Wavelength (nm)", "EQE (%)", "EQE", false, "center"};
  return {"Voltage (V)", "J (mA/cm^2)", "light J-V", false, "bottom left"};
}

// One data set's two panels: curves above, residuals below.
void panels(std::ostringstream& s, const nlohmann::json& set, std::size_t column,
            std::size_t columns) {
  const std::string kind = textField(set, "kind");
  const std::string file = quoted(textField(set, "curve_file"));
  const Axes a = axesOf(kind);
  const double left = static_cast<double>(column) / static_cast<double>(columns);
  const double width = 1.0 / static_cast<double>(columns);
  const std::string y = a.logY ? "(abs($2))" : "2";
  const std::string fitted = a.logY ? "(abs($3))" : "3";
  // The same left margin in both panels, so that their voltage axes line up.
  s << "set lmargin 12\nset origin " << left << ",0.36\nset size " << width << ",0.62\n"
    << "set title " << quoted(a.title) << "\n"
    << "set xlabel " << quoted(a.x) << "\nset ylabel " << quoted(a.y) << "\n"
    << (a.logY ? "set logscale y\nset format y \"10^{%T}\"\n" : "unset logscale y\nset format y\n")
    << "set key " << a.key << "\n"
    << "plot " << file << " using 1:" << y << " with points pt 7 ps 0.6 lc rgb \""
    << kColourMeasured << "\" title \"measured\", " << file << " using 1:" << fitted
    << " with lines lw 2 lc rgb \"" << kColourFitted << "\" title \"fitted\"\n"
    << "set origin " << left << ",0.0\nset size " << width << ",0.36\n"
    << "unset title\nunset logscale y\nset format y\nunset key\n"
    << "set ylabel " << quoted("residual (" + textField(set, "residual_unit") + ")") << "\n"
    << "plot " << file << " using 1:4 with impulses lw 2 lc rgb \"" << kColourMeasured
    << "\", 0 with lines lc rgb \"#404040\"\n";
}

}  // namespace

std::optional<Figure> planFitFigure(const nlohmann::json& fit, std::string& problem) {
  const nlohmann::json sets =
      fit.is_object() ? fit.value("data_sets", nlohmann::json::array()) : nlohmann::json::array();
  if (!sets.is_array() || sets.empty()) {
    problem = "fit.json lists no data sets";
    return std::nullopt;
  }
  // The texts of fit.json that go into the script.
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (!sets[i].is_object()) {
      problem = "data set " + std::to_string(i + 1) + " of fit.json is not an object (" +
                printableText(sets[i].dump()) + ")";
      return std::nullopt;
    }
    for (const char* field : {"curve_file", "residual_unit"}) {
      const auto it = sets[i].is_object() ? sets[i].find(field) : sets[i].end();
      if (!sets[i].is_object() || it == sets[i].end() || !it->is_string()) continue;
      if (const std::optional<std::string> c = controlCharacterIn(it->get<std::string>())) {
        problem = "data set " + std::to_string(i + 1) + ": " + field + " \"" +
                  printableText(it->get<std::string>()) + "\" holds " + *c +
                  ", which the figure's script cannot hold";
        return std::nullopt;
      }
    }
  }
  Figure fig;
  fig.name = kFitFigureName;
  fig.heading = "Measured and fitted curves";
  fig.caption =
      "Each data set: measured points and the fitted curve above, the weighted "
      "residuals below.";
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << svgPreamble(fig, "fit.json and curves/ of this fit folder", "fit folder",
                   kColumnWidth * static_cast<int>(sets.size()), kHeight)
    << "set datafile separator \",\"\nset key noautotitle\nset multiplot\n";
  for (std::size_t i = 0; i < sets.size(); ++i) panels(s, sets[i], i, sets.size());
  s << "unset multiplot\n";
  fig.script = s.str();
  return fig;
}

}  // namespace pvstack::report
