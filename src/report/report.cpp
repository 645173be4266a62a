// SPDX-License-Identifier: MIT
#include "report/report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <system_error>
#include <vector>

#include "io/c_number.h"
#include "io/regular_file.h"
#include "io/safe_names.h"
#include "io/whole_file.h"
#include "report/figures.h"
#include "report/fit_figures.h"
#include "report/result_folder.h"
#include "report/sweep_figures.h"

namespace pvstack::report {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kGnuplotLogName = "gnuplot.log";
// The SVG files of the fixed figures; band diagrams of --profiles are bands-<name>.svg.
constexpr const char* kFixedFigureNames[] = {"jv", "bands", "carriers", "rates", "qe"};

std::string readWhole(const fs::path& path) {
  if (!isRegularFile(path)) return std::string();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes a symbolic link standing at path (not its target), so that what is written there next
// is a file of the folder itself rather than the link's target, which may lie anywhere.
void removeLink(const fs::path& path) {
  std::error_code error;
  if (fs::is_symlink(path, error)) fs::remove(path, error);
}

std::string base64(const std::string& data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(data[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += n > 1 ? kDigits[(v >> 6) & 63] : '=';
    out += n > 2 ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A JSON value as table text: numbers as the result files write them, null as a dash.
std::string cell(const Json& v) {
  if (v.is_null()) return "–";
  if (v.is_number()) return numberText(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

const Json& at(const Json& object, const char* key) {
  static const Json null;
  return object.is_object() && object.contains(key) ? object[key] : null;
}

// Runs gnuplot on one script from the folder; what it prints goes to the log. True when it
// exited with status 0.
bool runGnuplot(const std::string& gnuplot, const fs::path& folder, const std::string& script,
                const fs::path& log) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (::chdir(folder.c_str()) != 0) _exit(126);
    ::execl(gnuplot.c_str(), "gnuplot", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string row(const std::string& name, const std::string& value) {
  return "<tr><th>" + escaped(name) + "</th><td>" + escaped(value) + "</td></tr>\n";
}

std::string figuresTable(const ResultFolder& f) {
  std::string t = "<table class=\"figures\">\n";
  if (f.summary) {
    const Json& s = *f.summary;
    const Json& fom = at(s, "figures_of_merit");
    t += row("Run status",
             cell(at(s, "status")) + " (exit status " + cell(at(s, "exit_status")) + ")");
    if (fom.is_object()) {
      t += row("Voc (V)", cell(at(fom, "Voc_V")));
      t += row("Jsc (mA/cm²)", cell(at(fom, "Jsc_mA_per_cm2")));
      t += row("FF (%)", cell(at(fom, "FF_percent")));
      t += row("Pmax (mW/cm²)", cell(at(fom, "Pmax_mW_per_cm2")));
      t += row("Vmp (V)", cell(at(fom, "Vmp_V")));
      t += row("Jmp (mA/cm²)", cell(at(fom, "Jmp_mA_per_cm2")));
      t += row("Pin (mW/cm²)", cell(at(fom, "Pin_mW_per_cm2")));
      t += row("Efficiency Pmax/Pin (%)", cell(at(fom, "efficiency_percent")));
      t += row("Efficiency against 100 mW/cm² (%, as in IV.csv)",
               cell(at(fom, "efficiency_at_100_mW_per_cm2_percent")));
    }
    const Json& conditions = at(s, "conditions");
    t += row("Light", cell(at(conditions, "light")));
    t += row("Temperature (K)", cell(at(conditions, "temperature_K")));
    t += row("Mesh nodes", cell(at(at(s, "device"), "node_count")));
    const Json& settings = at(s, "solver_settings");
    t += row("Solver settings", "mode " + cell(at(settings, "solver_mode")) + ", max. iterations " +
                                    cell(at(settings, "max_iterations")) + ", tolerance " +
                                    cell(at(settings, "tolerance_eV")) + " eV, step limit " +
                                    cell(at(settings, "step_limit_eV")) + " eV, field scale " +
                                    cell(at(settings, "field_scale_V_per_cm")) + " V/cm");
    // Summaries written before the overrides were recorded have no such key.
    if (const Json& overrides = at(s, "overrides"); overrides.is_array()) {
      std::string given;
      for (const Json& o : overrides) {
        if (!given.empty()) given += "; ";
        given += cell(at(o, "key")) + "=" + cell(at(o, "value"));
      }
      t += row("--set values", given.empty() ? "none (the input files as they are)" : given);
    }
    t += row("Bias-point solves", cell(at(s, "bias_point_solves")));
    t += row("Newton iterations", cell(at(s, "newton_iterations")));
    t += row("Run time (s)", cell(at(s, "run_seconds")));
    t += row("Program", "pvstack " + cell(at(at(s, "program"), "version")));
  } else if (f.iv) {
    t += row("Voc (V)", numberText(f.iv->voc));
    t += row("Jsc (mA/cm²)", numberText(f.iv->jsc));
    t += row("FF (%)", numberText(f.iv->fillFactor));
    t += row("Efficiency against 100 mW/cm² (%)", numberText(f.iv->efficiency));
    t += row("Light", f.iv->light ? "yes" : "no");
  }
  return t + "</table>\n";
}

std::string stagesTable(const Json& summary) {
  const Json& stages = at(summary, "stages");
  if (!stages.is_array() || stages.empty()) return "";
  std::string t =
      "<table class=\"stages\">\n<tr><th>stage</th><th>status</th><th>points</th>"
      "<th>message</th></tr>\n";
  for (const Json& s : stages) {
    const std::string status = cell(at(s, "status"));
    const std::string points = s.contains("points_solved") ? cell(at(s, "points_solved")) + " of " +
                                                                 cell(at(s, "points_requested"))
                                                           : "";
    t += "<tr class=\"" + escaped(status) + "\"><td>" + escaped(cell(at(s, "name"))) + "</td><td>" +
         escaped(status) + "</td><td>" + escaped(points) + "</td><td>" +
         escaped(at(s, "message").is_null() ? "" : cell(at(s, "message"))) + "</td></tr>\n";
  }
  return t + "</table>\n";
}

std::string inputsList(const ResultFolder& f) {
  std::string t = "<p class=\"inputs\">Result folder <code>" + escaped(f.path.string()) + "</code>";
  if (f.summary) {
    const Json& in = at(*f.summary, "inputs");
    t += "; ambient file <code>" + escaped(cell(at(in, "ambient"))) +
         "</code>, device file <code>" + escaped(cell(at(in, "device"))) + "</code>";
    if (!at(in, "settings").is_null()) {
      t += ", settings file <code>" + escaped(cell(at(in, "settings"))) + "</code>";
    }
  }
  return t + ".</p>\n";
}

constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:2em auto;max-width:1150px;color:#222;padding:0 1em}"
    "h1{font-size:1.6em;margin-bottom:.2em}h2{font-size:1.2em;margin-top:1.6em}"
    "table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ccc;padding:.25em .6em;"
    "text-align:left;vertical-align:top}table.figures th{background:#f3f3f3;font-weight:normal}"
    "tr.failed td{background:#fde2e2}tr.skipped td{background:#fff4d6}"
    "figure{margin:1em 0}figure img{max-width:100%;height:auto;border:1px solid #ddd}"
    "figcaption{color:#555;font-size:.92em;max-width:860px}code{background:#f4f4f4;padding:0 .2em}"
    ".note{color:#555;font-size:.92em}";

std::string figureSections(const fs::path& root, const std::vector<Figure>& figures) {
  std::string page;
  for (const Figure& fig : figures) {
    page += "<h2>" + escaped(fig.heading) + "</h2>\n<figure><img alt=\"" + escaped(fig.heading) +
            "\" src=\"data:image/svg+xml;base64," + base64(readWhole(root / fig.svgFile())) +
            "\"><figcaption>" + escaped(fig.caption) + " (<code>" + escaped(fig.svgFile()) +
            "</code>, drawn by <code>" + escaped(fig.scriptFile()) +
            "</code>)</figcaption></figure>\n";
  }
  return page;
}

std::string html(const ResultFolder& f, const std::vector<Figure>& figures) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>pvstack "
      "report: " +
      escaped(f.path.filename().string()) + "</title>\n<style>" + kStyle +
      "</style>\n</head>\n<body>\n<h1>pvstack report: " + escaped(f.path.filename().string()) +
      "</h1>\n" + inputsList(f) + "<h2>Summary</h2>\n" + figuresTable(f);
  if (f.summary) page += stagesTable(*f.summary);
  if (!f.summaryProblem.empty())
    page += "<p class=\"note\">" + escaped(f.summaryProblem) + "</p>\n";
  page +=
      "<p class=\"note\">Sign convention of the figures: the generation (photo) current is "
      "positive, forward dark current negative. IV.csv keeps the sign it was written with: "
      "sign-corrected (Jsc positive) under light, the solvers' sign in the dark.</p>\n";
  page += figureSections(f.path, figures);
  if (figures.empty()) page += "<p>The folder holds nothing to draw.</p>\n";
  return page + "</body>\n</html>\n";
}

// Writes each figure's script to <root>/plots/ and runs gnuplot on it from root. False, with
// problem set, when a script cannot be written or gnuplot draws no SVG.
bool drawFigures(const std::string& gnuplot, const fs::path& root,
                 const std::vector<Figure>& figures, std::string& problem) {
  const fs::path log = root / kPlotsFolderName / kGnuplotLogName;
  removeLink(log);
  for (const Figure& fig : figures) {
    removeLink(root / fig.svgFile());  // gnuplot would write through it
    if (!writeWholeFile(root / fig.scriptFile(), fig.script).empty()) {
      problem = (root / fig.scriptFile()).string() + ": cannot be written";
      return false;
    }
    if (!runGnuplot(gnuplot, root, fig.scriptFile(), log) || !fs::exists(root / fig.svgFile())) {
      problem = (root / fig.scriptFile()).string() + ": gnuplot did not draw " + fig.svgFile() +
                " (its messages are in " + log.string() + ")";
      return false;
    }
  }
  return true;
}

std::string optionalCell(const std::optional<double>& v) { return v ? numberText(*v) : "–"; }

std::string sweepTableHtml(const SweepTable& t) {
  std::string h = "<table class=\"stages\">\n<tr><th>point</th>";
  for (const SweepAxisValues& a : t.axes) h += "<th>" + escaped(a.key) + "</th>";
  h += "<th>status</th><th>Voc (V)</th><th>Jsc (mA/cm²)</th><th>FF (%)</th>"
       "<th>Pmax (mW/cm²)</th><th>Efficiency (%)</th><th>reason</th></tr>\n";
  for (const SweepRow& r : t.rows) {
    const std::string status = r.solved ? "solved" : "failed";
    h += "<tr class=\"" + status + "\"><td>" + std::to_string(r.index) + "</td>";
    for (double v : r.axisValues) h += "<td>" + numberText(v) + "</td>";
    h += "<td>" + status + "</td>";
    for (const auto& v : {r.vocV, r.jscMilliampPerCm2, r.fillFactorPercent, r.pmaxMilliwattPerCm2,
                          r.efficiencyPercent}) {
      h += "<td>" + optionalCell(v) + "</td>";
    }
    h += "<td>" + escaped(r.reason) + "</td></tr>\n";
  }
  return h + "</table>\n";
}

std::string sweepHtml(const fs::path& root, const SweepTable& t,
                      const std::vector<Figure>& figures) {
  const std::string name = escaped(root.filename().string());
  std::size_t failed = 0;
  for (const SweepRow& r : t.rows) failed += r.solved ? 0 : 1;
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>pvstack sweep report: " +
      name + "</title>\n<style>" + kStyle +
      "</style>\n</head>\n<body>\n<h1>pvstack sweep report: " + name +
      "</h1>\n<p class=\"inputs\">Sweep folder <code>" + escaped(root.string()) +
      "</code>: " + std::to_string(t.rows.size()) + " points, " + std::to_string(failed) +
      " failed; " + (t.zipped ? "zipped" : "product of") + " the axes";
  for (std::size_t k = 0; k < t.axes.size(); ++k) {
    page += (k ? ", <code>" : " <code>") + escaped(t.axes[k].key) + "</code>";
  }
  page += ".</p>\n" + figureSections(root, figures);
  if (figures.empty()) {
    page +=
        "<p>No figure: no point gives a figure of merit (Voc, Jsc, FF and efficiency come "
        "from illuminated J-V sweeps).</p>\n";
  }
  page += "<h2>Table</h2>\n" + sweepTableHtml(t);
  return page + "</body>\n</html>\n";
}

// True, with the problem set, when the folder's plots/ is a symbolic link: the scripts written
// and removed there would land in the link's target.
bool linkedPlotsFolder(const fs::path& root, std::string& problem) {
  const std::optional<std::string> linked = linkedSubfolderProblem(root, {kPlotsFolderName});
  if (linked) problem = *linked;
  return linked.has_value();
}

}  // namespace

bool isSweepFolder(const std::string& folder) {
  std::error_code error;
  return fs::is_regular_file(fs::path(folder) / kSweepTableName, error);
}

// After "pvstack: note: <folder>/sweep.json".
constexpr const char* kNoSweepFigureText =
    ": no point gives a figure of merit to draw (Voc, Jsc, FF and efficiency come from "
    "illuminated J-V sweeps; a dark sweep and failed points have none), so report.html holds "
    "the table only; pvstack plot on a point's folder draws its curves";

Outcome writeSweepReport(const std::string& folderName, std::string& problem) {
  const std::optional<SweepTable> table = readSweepTable(folderName, problem);
  if (!table) return Outcome::kNotAResultFolder;
  const std::optional<std::vector<Figure>> figures = planSweepFigures(*table, problem);
  if (!figures) return Outcome::kNotAResultFolder;
  const std::optional<std::string> gnuplot = findGnuplot();
  if (!gnuplot) {
    problem = kGnuplotMissingText;
    return Outcome::kGnuplotMissing;
  }
  const fs::path root(folderName);
  if (linkedPlotsFolder(root, problem)) return Outcome::kNotAResultFolder;
  std::error_code error;
  // Every figure an earlier drawing may have left, with its script: a figure now left out
  // must not stay behind from a table that gave it.
  for (const std::string& name : sweepFigureNames()) {
    fs::remove(root / (name + ".svg"), error);
    fs::remove(root / kPlotsFolderName / (name + ".gp"), error);
  }
  if (figures->empty()) {
    std::cerr << "pvstack: note: " << (root / kSweepTableName).string() << kNoSweepFigureText
              << '\n';
  }
  fs::create_directories(root / kPlotsFolderName, error);
  if (!drawFigures(*gnuplot, root, *figures, problem)) return Outcome::kDrawingFailed;
  if (!writeWholeFile(root / kReportFileName, sweepHtml(root, *table, *figures)).empty()) {
    problem = (root / kReportFileName).string() + ": cannot be written";
    return Outcome::kDrawingFailed;
  }
  return Outcome::kWritten;
}

std::optional<std::string> findGnuplot() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/gnuplot";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

void removeReportFiles(const std::string& folder) {
  const fs::path root(folder);
  std::error_code ignored;
  fs::remove(root / kReportFileName, ignored);
  for (const char* name : kFixedFigureNames)
    fs::remove(root / (std::string(name) + ".svg"), ignored);
  std::error_code error;
  for (fs::directory_iterator entry(root, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with("bands-") && name.ends_with(".svg")) fs::remove(entry->path(), ignored);
  }
  const fs::path plots = root / kPlotsFolderName;
  if (fs::is_symlink(plots, error)) return;  // never the files of a link's target
  for (fs::directory_iterator entry(plots, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string ext = entry->path().extension().string();
    if (ext == ".gp" || entry->path().filename() == kGnuplotLogName) {
      fs::remove(entry->path(), ignored);
    }
  }
  fs::remove(plots, ignored);  // only when empty
}

Outcome writeReport(const std::string& folderName, std::string& problem) {
  const std::optional<ResultFolder> folder = readResultFolder(folderName, problem);
  if (!folder) return Outcome::kNotAResultFolder;
  const std::optional<std::string> gnuplot = findGnuplot();
  if (!gnuplot) {
    problem = kGnuplotMissingText;
    return Outcome::kGnuplotMissing;
  }
  if (linkedPlotsFolder(folderName, problem)) return Outcome::kNotAResultFolder;
  removeReportFiles(folderName);
  const fs::path root(folderName);
  std::error_code error;
  fs::create_directories(root / kPlotsFolderName, error);
  const std::vector<Figure> figures = planFigures(*folder);
  if (!drawFigures(*gnuplot, root, figures, problem)) return Outcome::kDrawingFailed;
  if (!writeWholeFile(root / kReportFileName, html(*folder, figures)).empty()) {
    problem = (root / kReportFileName).string() + ": cannot be written";
    return Outcome::kDrawingFailed;
  }
  return Outcome::kWritten;
}

bool isFitFolder(const std::string& folder) {
  std::error_code error;
  return fs::is_regular_file(fs::path(folder) / "fit.json", error);
}

Outcome writeFitFigure(const std::string& folder, std::string& problem) {
  const fs::path root(folder);
  std::ifstream in;
  if (isRegularFile(root / "fit.json")) in.open(root / "fit.json");
  const Json fit = Json::parse(in, nullptr, false);
  if (!in.is_open() || fit.is_discarded()) {
    problem = (root / "fit.json").string() + ": missing or not valid JSON";
    return Outcome::kNotAResultFolder;
  }
  const std::optional<std::string> gnuplot = findGnuplot();
  if (!gnuplot) {
    problem = kGnuplotMissingText;
    return Outcome::kGnuplotMissing;
  }
  const std::optional<Figure> figure = planFitFigure(nlohmann::json(fit), problem);
  if (!figure) {
    problem = (root / "fit.json").string() + ": " + problem;
    return Outcome::kNotAResultFolder;
  }
  if (linkedPlotsFolder(root, problem)) return Outcome::kNotAResultFolder;
  std::error_code error;
  fs::create_directories(root / kPlotsFolderName, error);
  return drawFigures(*gnuplot, root, {*figure}, problem) ? Outcome::kWritten
                                                         : Outcome::kDrawingFailed;
}

}  // namespace pvstack::report
