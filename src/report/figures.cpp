// SPDX-License-Identifier: MIT
#include "report/figures.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <locale>
#include <optional>
#include <sstream>

#include "io/c_number.h"
#include "io/regular_file.h"
#include "results/names.h"

namespace pvstack::report {
namespace {

using Column = ProfileTable::Column;

// Figure sizes in SVG pixels: one panel, and the two panels side by side of the J-V figure.
constexpr int kPanelWidth = 860;
constexpr int kPanelHeight = 480;
constexpr int kTwoPanelWidth = 1100;
constexpr int kTwoPanelHeight = 460;
// A light J-V panel shows currents from this fraction of Jsc below zero to a little above Jsc:
// past open circuit the current grows exponentially and would flatten the part that matters (the
// log panel beside it shows every point).
constexpr double kLightPanelBelowJsc = 0.5;
constexpr double kLightPanelAboveJsc = 1.12;

// Line colours, one per quantity, the same in every figure.
constexpr const char* kColourEc = "#1f77b4";
constexpr const char* kColourEv = "#2ca02c";
constexpr const char* kColourEfn = "#d62728";
constexpr const char* kColourEfp = "#9467bd";
constexpr const char* kColourLight = "#d62728";
constexpr const char* kColourDark = "#1f1f1f";
// A backquote as a double-quoted gnuplot string writes it: its octal escape. gnuplot runs the
// text between two backquotes as a shell command anywhere on a line, quotes included, before
// it reads the line's strings, so a backquote must not stand in the script itself.
constexpr const char* kBackquoteEscape = "\\140";

std::string preamble(const std::string& name, const std::string& script, int width, int height) {
  std::ostringstream out = cNumberStream(kScriptDigits);
  out << "# Drawn by pvstack from the files of this result folder. To draw again after an edit,\n"
      << "# run from the result folder: gnuplot " << script << "\n"
      << "set terminal svg size " << width << "," << height
      << " enhanced font \"sans,13\" background rgb \"white\"\n"
      << "set encoding utf8\n"
      << "set output " << quoted(name + ".svg") << "\n"
      << "set grid lc rgb \"#e4e4e4\" lt 1\n"
      << "set border lc rgb \"#404040\"\n"
      << "set autoscale xfixmin\nset autoscale xfixmax\n";
  return out.str();
}

}  // namespace

std::string quoted(const std::string& text) {
  std::string q = "\"";
  for (char c : text) {
    if (c == '`') {
      q += kBackquoteEscape;
      continue;
    }
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string svgPreamble(const Figure& fig, const std::string& drawnFrom, const std::string& folder,
                        int width, int height) {
  std::ostringstream out = cNumberStream(kScriptDigits);
  out << "# Drawn by pvstack from " << drawnFrom << ". To draw again after an edit,\n"
      << "# run from the " << folder << ": gnuplot " << fig.scriptFile() << "\n"
      << "set terminal svg size " << width << "," << height
      << " enhanced font \"sans,13\" background rgb \"white\"\n"
      << "set encoding utf8\n"
      << "set output " << quoted(fig.svgFile()) << "\n"
      << "set grid lc rgb \"#e4e4e4\" lt 1\n"
      << "set border lc rgb \"#404040\"\n";
  return out.str();
}

namespace {

// Dashed vertical lines at the boundaries between layers (not at the front and back faces).
std::string boundaryArrows(const ResultFolder& f) {
  const std::vector<double> b = layerBoundaries(f);
  std::ostringstream out = cNumberStream(kScriptDigits);
  for (std::size_t k = 1; k + 1 < b.size(); ++k) {
    out << "set arrow from " << b[k] << ", graph 0 to " << b[k]
        << ", graph 1 nohead dt 2 lw 1 lc rgb \"#7f7f7f\" back\n";
  }
  return out.str();
}

double maxOf(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

Figure jvFigure(const ResultFolder& f) {
  const IvFile& iv = *f.iv;
  const int sign = generationPositiveSign(f);
  std::vector<double> j;
  for (double c : iv.j) j.push_back(sign * c);
  const bool anyCurrent = std::any_of(j.begin(), j.end(), [](double c) { return c != 0.0; });
  Figure fig{
      "jv",
      "Current density–voltage curve",
      "",
      "",
  };
  const std::string curve = iv.light ? "light" : "dark";
  fig.caption = std::string("The ") + curve +
                " curve in one sign convention: the generation (photo) current is positive, so "
                "forward dark current is negative. Right: |J| on a logarithmic axis.";
  std::ostringstream s = cNumberStream(kScriptDigits);
  s << preamble(fig.name, fig.scriptFile(), anyCurrent ? kTwoPanelWidth : kPanelWidth,
                anyCurrent ? kTwoPanelHeight : kPanelHeight);
  s << "$jv << EOD\n" << jvDataBlock(f) << "EOD\n";
  const double jsc = maxOf(j);
  const bool markMpp = iv.light && iv.maxPoint >= 0 &&
                       iv.maxPoint < static_cast<int>(iv.v.size()) &&
                       iv.v[iv.maxPoint] * j[iv.maxPoint] > 0.0;
  if (markMpp) {
    s << "$mpp << EOD\n" << iv.v[iv.maxPoint] << " " << j[iv.maxPoint] << "\nEOD\n";
  }
  if (anyCurrent) s << "set multiplot layout 1,2\n";
  s << "set title \"J–V, generation current positive\"\n"
    << "set xlabel \"Voltage V (V)\"\nset ylabel \"Current density J (mA/cm^2)\"\n"
    << "set xzeroaxis lt 1 lc rgb \"#404040\"\nset key bottom left box opaque\n";
  if (iv.light && jsc > 0.0) {
    s << "set yrange [" << -kLightPanelBelowJsc * jsc << ":" << kLightPanelAboveJsc * jsc << "]\n";
    s << "set label 1 \"V_{oc} = " << iv.voc << " V\\nJ_{sc} = " << iv.jsc
      << " mA/cm^2\\nFF = " << iv.fillFactor << " %\" at graph 0.04, graph 0.5 left\n";
  }
  s << "plot $jv using 1:2 with linespoints lw 2 pt 7 ps 0.5 lc rgb \""
    << (iv.light ? kColourLight : kColourDark) << "\" title \"" << curve << "\"";
  if (markMpp) {
    s << ", $mpp using 1:2 with points pt 6 ps 2 lw 2 lc rgb \"#000000\" title \"maximum power\"";
  }
  s << "\n";
  if (anyCurrent) {
    s << "unset label 1\nset yrange [*:*]\nunset xzeroaxis\n"
      << "set title \"|J| on a logarithmic axis\"\nset logscale y\nset format y \"10^{%L}\"\n"
      << "set ylabel \"|J| (mA/cm^2)\"\nset key bottom right box opaque\n"
      << "plot $jv using 1:3 with linespoints lw 2 pt 7 ps 0.5 lc rgb \""
      << (iv.light ? kColourLight : kColourDark) << "\" title \"" << curve << "\"\n"
      << "unset multiplot\n";
  }
  fig.script = s.str();
  return fig;
}

// The state thermalEqui.csv holds: thermal equilibrium, or the first point of a sweep.
std::string thermalEquiState(const ResultFolder& f) {
  const bool swept = f.iv && !f.iv->v.empty();
  if (!swept) return "at thermal equilibrium";
  std::ostringstream t = cNumberStream(kScriptDigits);
  t.precision(6);
  t << "at the first sweep point, V = " << f.iv->v.front() << " V"
    << (f.iv->light ? " under light" : " in the dark");
  return t.str();
}

// Where the second panel of a band diagram ends (µm): three times the depth of the last layer
// boundary, when that is under a tenth of the device thickness, so that thin front layers and
// the junction beside them show; nothing when the whole device shows them well enough.
constexpr double kZoomBoundaryFactor = 3.0;
constexpr double kZoomWhenBelowFraction = 0.1;
std::optional<double> frontZoomEnd(const ResultFolder& f) {
  const std::vector<double> b = layerBoundaries(f);
  if (b.size() < 3) return std::nullopt;
  const double thickness = b.back() - b.front();
  const double lastInterior = b[b.size() - 2];
  if (thickness <= 0.0 || lastInterior >= kZoomWhenBelowFraction * thickness) return std::nullopt;
  return kZoomBoundaryFactor * lastInterior;
}

Figure bandsFigure(const ResultFolder& f, const std::string& name, const std::string& file,
                   const std::string& heading) {
  Figure fig{name, heading,
             "Conduction and valence band edges E_c, E_v and the quasi-Fermi levels E_Fn, E_Fp "
             "(electron energies, the equilibrium Fermi level at 0 eV) against the depth from "
             "the illuminated front; dashed lines mark the layer boundaries.",
             ""};
  const std::optional<double> zoom = frontZoomEnd(f);
  std::ostringstream s = cNumberStream(kScriptDigits);
  s << preamble(name, fig.scriptFile(), zoom ? kTwoPanelWidth : kPanelWidth,
                zoom ? kTwoPanelHeight : kPanelHeight)
    << "set datafile separator \",\"\n"
    << "set xlabel \"Depth x (µm)\"\nset ylabel \"Energy (eV)\"\n"
    << "set bmargin 5\n"
    << boundaryArrows(f);
  const std::string q = quoted(file);
  std::ostringstream plot = cNumberStream(kScriptDigits);
  plot << "plot " << q << " skip 1 using 1:2 with lines lw 2 lc rgb \"" << kColourEc
       << "\" title \"E_c\", \\\n     " << q << " skip 1 using 1:3 with lines lw 2 lc rgb \""
       << kColourEv << "\" title \"E_v\", \\\n     " << q
       << " skip 1 using 1:4 with lines lw 2 dt 2 lc rgb \"" << kColourEfn
       << "\" title \"E_{Fn}\", \\\n     " << q
       << " skip 1 using 1:5 with lines lw 2 dt 4 lc rgb \"" << kColourEfp
       << "\" title \"E_{Fp}\"\n";
  if (zoom) {
    s << "set multiplot layout 1,2 title " << quoted(heading) << "\nset title \"Whole device\"\n"
      << "set key off\n"
      << plot.str() << "set title \"Front, 0 to " << *zoom << " µm\"\n"
      << "set key outside right top\nset xrange [0:" << *zoom << "]\n"
      << plot.str() << "unset multiplot\n";
  } else {
    s << "set title " << quoted(heading) << "\nset key outside right top\n" << plot.str();
  }
  fig.script = s.str();
  return fig;
}

struct Series {
  int column;  // 0-based column of the table
  bool negate;
  const char* title;
  const char* colour;
  const char* dash;
};

// A log-axis figure of the series that have a value above 0 somewhere; an empty script when none
// has (a log axis can show nothing then).
std::string logFigureScript(const Figure& fig, const std::string& file, const std::string& title,
                            const std::string& ylabel, const std::vector<Series>& series) {
  if (series.empty()) return "";
  std::ostringstream s = cNumberStream(kScriptDigits);
  s << preamble(fig.name, fig.scriptFile(), kPanelWidth, kPanelHeight)
    << "set datafile separator \",\"\n"
    << "set title \"" << title << "\"\n"
    << "set xlabel \"Depth x (µm)\"\nset ylabel \"" << ylabel << "\"\n"
    << "set logscale y\nset format y \"10^{%L}\"\nset key outside right top\nset bmargin 5\n";
  const std::string q = quoted(file);
  for (std::size_t k = 0; k < series.size(); ++k) {
    const Series& c = series[k];
    const std::string value =
        std::string(c.negate ? "(-$" : "($") + std::to_string(c.column + 1) + ")";
    s << (k == 0 ? "plot " : ", \\\n     ") << q << " skip 1 using 1:(" << value << " > 0 ? "
      << value << " : NaN) with lines lw 2 dt " << c.dash << " lc rgb \"" << c.colour
      << "\" title \"" << c.title << "\"";
  }
  s << "\n";
  return s.str();
}

void addProfileFigures(const ResultFolder& f, const ProfileTable& t, const std::string& file,
                       std::vector<Figure>& figures) {
  Figure carriers{"carriers", "Carrier and trapped-charge densities",
                  "Free electrons n and holes p, trapped electrons n_t and holes p_t, and the "
                  "acceptor-like and donor-like defect charge densities (log axis; only "
                  "quantities above zero somewhere are drawn).",
                  ""};
  std::vector<Series> densities;
  const Series all[] = {{Column::kN, false, "n", kColourEfn, "1"},
                        {Column::kP, false, "p", kColourEc, "1"},
                        {Column::kNt, false, "n_t (trapped electrons)", "#ff7f0e", "2"},
                        {Column::kPt, false, "p_t (trapped holes)", "#17becf", "2"},
                        {Column::kAcceptorCharge, false, "acceptor-like charge", "#8c564b", "4"},
                        {Column::kDonorCharge, false, "donor-like charge", "#e377c2", "4"}};
  for (const Series& c : all) {
    if (t.hasPositive(static_cast<Column>(c.column))) densities.push_back(c);
  }
  carriers.script = logFigureScript(carriers, file, "Densities " + thermalEquiState(f),
                                    "Density (cm^{-3})", densities);
  if (!carriers.script.empty()) figures.push_back(carriers);

  Figure rates{"rates", "Generation and recombination rates",
               "Optical generation G and net recombination R against depth (log axis); where "
               "traps generate more than they capture (R < 0), -R is drawn dotted.",
               ""};
  std::vector<Series> r;
  if (t.hasPositive(Column::kGeneration)) {
    r.push_back({Column::kGeneration, false, "G (optical generation)", kColourEv, "1"});
  }
  if (t.hasPositive(Column::kRecombination)) {
    r.push_back({Column::kRecombination, false, "R (net recombination)", kColourEfn, "1"});
  }
  if (t.hasNegative(Column::kRecombination)) {
    r.push_back({Column::kRecombination, true, "-R (net thermal generation)", kColourEfp, "3"});
  }
  rates.script =
      logFigureScript(rates, file, "Rates " + thermalEquiState(f), "Rate (cm^{-3} s^{-1})", r);
  if (!rates.script.empty()) figures.push_back(rates);
}

Figure qeFigure(const ResultFolder& f) {
  Figure fig{"qe", "External quantum efficiency",
             "Collected electrons per incident photon at short circuit, against the wavelength.",
             ""};
  double largest = 0.0;
  for (const auto& [nm, qe] : *f.qe) largest = std::max(largest, qe);
  std::ostringstream s = cNumberStream(kScriptDigits);
  s << preamble(fig.name, fig.scriptFile(), kPanelWidth, kPanelHeight)
    << "set datafile separator \",\"\n"
    << "set title \"External quantum efficiency at short circuit\"\n"
    << "set xlabel \"Wavelength λ (nm)\"\nset ylabel \"EQE (%)\"\n"
    << (largest <= 1.0 ? "set yrange [0:100]\n" : "") << "set key top right box opaque\n"
    << "plot \"QE.csv\" skip 1 using 1:($2*100) with linespoints lw 2 pt 7 ps 0.5 lc rgb \""
    << kColourEc << "\" title \"EQE\"\n";
  fig.script = s.str();
  return fig;
}

// The voltages of CV.csv or CF.csv in file order, each once, and the rows per voltage; nothing
// when the file is absent or has no row.
struct SmallSignalTable {
  std::vector<double> voltages;
  int perVoltage = 0;
  double smallestC = HUGE_VAL, largestC = 0.0;  // nF/cm^2, of the positive capacitances
};

std::optional<SmallSignalTable> readSmallSignalTable(const std::filesystem::path& file) {
  if (!isRegularFile(file)) return std::nullopt;
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  SmallSignalTable t;
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream cell(line);
    cell.imbue(std::locale::classic());
    double v = 0.0;
    if (!(cell >> v)) break;
    if (t.voltages.empty() || t.voltages.back() != v) t.voltages.push_back(v);
    ++rows;
    // C is the third column (V, f, C, ...).
    std::string frequency;
    double c = 0.0;
    cell.ignore(1);
    if (std::getline(cell, frequency, ',') && cell >> c && c > 0.0) {
      t.smallestC = std::min(t.smallestC, c);
      t.largestC = std::max(t.largestC, c);
    }
  }
  if (t.voltages.empty()) return std::nullopt;
  t.perVoltage = rows / static_cast<int>(t.voltages.size());
  return t;
}

// One panel over the columns of CV.csv: V against column `column`.
Figure cvPanel(const std::string& name, const std::string& heading, const std::string& caption,
               const std::string& ylabel, int column, const std::string& label) {
  Figure fig{name, heading, caption, ""};
  std::ostringstream s = cNumberStream(kScriptDigits);
  s << preamble(fig.name, fig.scriptFile(), kPanelWidth, kPanelHeight)
    << "set datafile separator \",\"\n"
    << "set title \"" << heading << "\"\n"
    << "set xlabel \"Voltage V (V)\"\nset ylabel \"" << ylabel << "\"\n"
    << "unset key\n"
    << label << "plot \"CV.csv\" skip 1 using 1:" << column
    << " with linespoints lw 2 pt 7 ps 0.5 lc rgb \"" << kColourEc << "\" notitle\n";
  fig.script = s.str();
  return fig;
}

// The Mott-Schottky fit of summary.json as a label, and its line over the fitted range (drawn
// dashed with the measured points; older summaries without the line get the label alone).
std::string mottSchottkyLabel(const ResultFolder& f) {
  if (!f.summary || !f.summary->is_object() || !f.summary->contains("small_signal")) return "";
  const auto& smallSignal = (*f.summary)["small_signal"];
  if (!smallSignal.is_object() || !smallSignal.contains("mott_schottky")) return "";
  const auto& fit = smallSignal["mott_schottky"];
  // A hand-edited summary.json may lack a number: the label (and the line) are then left out.
  const auto number = [&fit](const char* key) {
    return fit.contains(key) && fit[key].is_number() && std::isfinite(fit[key].get<double>());
  };
  if (!fit.is_object() || !number("doping_per_cm3") || !number("built_in_V")) return "";
  std::ostringstream s = cNumberStream(kScriptDigits);
  s.precision(4);
  s << "set label 1 \"N = " << fit["doping_per_cm3"].get<double>()
    << " cm^{-3}\\nV_{bi} = " << fit["built_in_V"].get<double>()
    << " V\" at graph 0.96, graph 0.9 right front\n";
  if (number("slope_cm4_per_F2_V") && number("intercept_cm4_per_F2") && fit.contains("range_V") &&
      fit["range_V"].is_array() && fit["range_V"].size() == 2 && fit["range_V"][0].is_number() &&
      fit["range_V"][1].is_number()) {
    s.precision(17);
    s << "fitLine(v) = " << fit["slope_cm4_per_F2_V"].get<double>() << " * v + "
      << fit["intercept_cm4_per_F2"].get<double>() << "\n"
      << "set arrow 1 from " << fit["range_V"][0].get<double>() << ", fitLine("
      << fit["range_V"][0].get<double>() << ") to " << fit["range_V"][1].get<double>()
      << ", fitLine(" << fit["range_V"][1].get<double>()
      << ") nohead dt 2 lw 1.5 lc rgb \"#d62728\""
      << " front\n";
  }
  return s.str();
}

Figure cfFigure(const SmallSignalTable& t) {
  Figure fig{"cf", "Capacitance–frequency",
             "Capacitance against frequency at each voltage (log axis): a step marks trap states "
             "whose response time crosses 1/(2 pi f); it lies near f = 2 e_n/(2 pi) of their "
             "emission rate e_n.",
             ""};
  std::ostringstream s = cNumberStream(kScriptDigits);
  s << preamble(fig.name, fig.scriptFile(), kPanelWidth, kPanelHeight)
    << "set datafile separator \",\"\nset logscale x\nset format x \"10^{%L}\"\n"
    << "set title \"Capacitance–frequency\"\n"
    << "set xlabel \"Frequency f (Hz)\"\nset ylabel \"Capacitance C (nF/cm^2)\"\n"
    // Forward bias can raise C tenfold over the reverse-bias curves: a logarithmic axis keeps
    // their steps visible beside it.
    << (t.largestC > 3.0 * t.smallestC ? "set logscale y\n" : "")
    << "set key outside right box opaque\nplot ";
  for (std::size_t k = 0; k < t.voltages.size(); ++k) {
    const int first = static_cast<int>(k) * t.perVoltage;
    s << (k == 0 ? "" : ", \\\n     ") << "\"CF.csv\" skip 1 every ::" << first
      << "::" << first + t.perVoltage - 1
      << " using 2:3 with linespoints lw 2 pt 7 ps 0.4 title \"V = " << t.voltages[k] << " V\"";
  }
  s << "\n";
  fig.script = s.str();
  return fig;
}

void addSmallSignalFigures(const ResultFolder& f, std::vector<Figure>& figures) {
  if (readSmallSignalTable(f.path / kCvFileName)) {
    figures.push_back(cvPanel("cv", "Capacitance–voltage",
                              "Small-signal capacitance against the applied voltage, at the "
                              "frequency of the C-V analysis.",
                              "Capacitance C (nF/cm^2)", 3, ""));
    figures.push_back(cvPanel("mott-schottky", "Mott–Schottky plot",
                              "1/C^2 against the voltage: a straight line for a uniformly doped "
                              "depletion region, with the slope -2/(q eps N) and the intercept "
                              "V_bi - kT/q (the fit of summary.json).",
                              "1/C^2 (cm^4/F^2)", 6, mottSchottkyLabel(f)));
  }
  if (const auto cf = readSmallSignalTable(f.path / kCfFileName)) figures.push_back(cfFigure(*cf));
}

std::string profileHeading(const ProfileFile& p) {
  std::ostringstream t = cNumberStream(kScriptDigits);
  t.precision(6);
  t << "Band diagram at ";
  if (p.voltage) t << "V = " << *p.voltage << " V";
  if (p.stem == "mpp") t << " (maximum power point)";
  if (p.stem == "voc") t << " (sweep point nearest open circuit)";
  if (!p.voltage && p.stem != "mpp" && p.stem != "voc") t << p.stem;
  return t.str();
}

}  // namespace

std::string jvDataBlock(const ResultFolder& f) {
  std::ostringstream out = cNumberStream(kScriptDigits);
  const int sign = generationPositiveSign(f);
  for (std::size_t k = 0; k < f.iv->v.size(); ++k) {
    double j = sign * f.iv->j[k];
    if (j == 0.0) j = 0.0;  // no "-0" in the data
    out << f.iv->v[k] << " " << j << " ";
    if (j != 0.0 && std::isfinite(j)) {
      out << std::fabs(j);
    } else {
      out << "NaN";
    }
    out << "\n";
  }
  return out.str();
}

std::vector<Figure> planFigures(const ResultFolder& f) {
  std::vector<Figure> figures;
  if (f.iv && !f.iv->v.empty()) figures.push_back(jvFigure(f));
  if (f.thermalEqui && !f.thermalEqui->rows.empty()) {
    figures.push_back(
        bandsFigure(f, "bands", kThermalEquiFileName, "Band diagram " + thermalEquiState(f)));
    addProfileFigures(f, *f.thermalEqui, kThermalEquiFileName, figures);
  }
  if (f.qe && !f.qe->empty()) figures.push_back(qeFigure(f));
  addSmallSignalFigures(f, figures);
  for (const ProfileFile& p : f.profiles) {
    if (p.table.rows.empty()) continue;
    const std::string heading = profileHeading(p);
    figures.push_back(bandsFigure(
        f, "bands-" + p.stem, std::string(kProfilesFolderName) + "/" + p.stem + ".csv", heading));
  }
  return figures;
}

}  // namespace pvstack::report
