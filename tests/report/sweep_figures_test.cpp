// SPDX-License-Identifier: MIT
// pvstack plot SWEEP_FOLDER: the curves and maps of a sweep table written by the sweep's own
// writers, read back from the SVG files gnuplot draws.
#include "report/sweep_figures.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstring>
#include <set>

#include "../app/test_devices.h"
#include "report/report.h"
#include "report_run.h"
#include "sweep/plan.h"
#include "sweep/sweep_folder.h"
#include "sweep/sweep_table.h"

namespace pvstack::report {
namespace {

namespace fs = std::filesystem;
using pvstack::testing::onPath;
using pvstack::testing::readText;
using pvstack::testing::runPvstack;
using pvstack::testing::ScratchDir;

// Writes plan.json, sweep.csv and sweep.json of a sweep over axes into dir/sweep as pvstack
// sweep does; the points in failed are failed, the others solved with figures of merit that
// grow with the point index. The points in noVoc are solved with Voc and FF written as 0, as a
// run writes them when its current does not change sign within the voltage list.
// The points in qeFailed are failed in their quantum-efficiency scan only: they keep the
// figures of merit, as the table reader keeps them from such a run's summary.
fs::path writeSweepFolder(const fs::path& dir, const std::vector<Axis>& axes, CombineMode mode,
                          const std::set<std::size_t>& failed,
                          const std::set<std::size_t>& noVoc = {},
                          const std::set<std::size_t>& qeFailed = {}) {
  SweepFile sweep;
  sweep.file = dir / "scan.toml";
  sweep.ambient = dir / "light.amb";
  sweep.device = dir / "cell.dev";
  sweep.outputFolder = dir / "sweep";
  sweep.mode = mode;
  sweep.axes = axes;
  const std::vector<SweepPoint> points = planPoints(sweep);
  std::vector<PointResult> rows;
  for (const SweepPoint& p : points) {
    PointResult r;
    r.point = p;
    r.folder = pointFolder(sweep.outputFolder, p.index, points.size())
                   .lexically_relative(sweep.outputFolder)
                   .generic_string();
    r.solved = !failed.contains(p.index) && !qeFailed.contains(p.index);
    if (r.solved || qeFailed.contains(p.index)) {
      const double k = static_cast<double>(p.index);
      r.vocV = 0.8 + 0.01 * k;
      r.jscMilliampPerCm2 = 20.0 + k;
      r.fillFactorPercent = 70.0 + 0.5 * k;
      r.pmaxMilliwattPerCm2 = 10.0 + k;
      r.efficiencyPercent = 10.0 + k;
      if (noVoc.contains(p.index)) r.vocV = r.fillFactorPercent = 0.0;
    }
    if (qeFailed.contains(p.index)) {
      r.reason = "qe_scan: failed: the quantum-efficiency scan stopped at 700 nm";
      r.failedStage = "qe_scan";
    } else if (!r.solved) {
      r.reason = "light_sweep: failed: no convergence";
      r.failedStage = "light_sweep";
    }
    rows.push_back(r);
  }
  EXPECT_TRUE(writePlanFile(sweep));
  EXPECT_TRUE(writeSweepTable(sweep, rows));
  return sweep.outputFolder;
}

// What the plot group of a gnuplot SVG holds: point symbols (<use>) and filled cells
// (<polygon fill=...>, as gnuplot draws a filled box).
struct PlotGroup {
  int symbols = 0;
  int filledCells = 0;
};

// The first plot (the groups gnuplot_plot_1 of an SVG file: an opaque key is drawn again in a
// second group of that id); problem set when the file is not XML or has no such group.
PlotGroup firstPlotGroup(const fs::path& svg, std::string& problem) {
  // The document owns every element the two stacks point to, so it has to outlive both walks. Only
  // the counts leave the function.
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(svg.c_str()) != tinyxml2::XML_SUCCESS) {
    problem = svg.string() + ": " + doc.ErrorStr();
    return {};
  }
  PlotGroup g;
  bool found = false;
  std::vector<const tinyxml2::XMLElement*> stack{doc.RootElement()};
  while (!stack.empty()) {
    const tinyxml2::XMLElement* e = stack.back();
    stack.pop_back();
    // Children are pushed before the id is tested, so the continue below skips the counting for
    // this element but not the search beneath it. The order of the walk does not matter, since the
    // result is a sum.
    for (auto* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
      stack.push_back(c);
    }
    const char* id = e->Attribute("id");
    // The null test comes first because building a string_view from a null pointer is undefined.
    if (id == nullptr || std::string_view(id) != "gnuplot_plot_1") continue;
    found = true;
    // Walks everything below the matching group, however deeply nested. The counts add up over all
    // groups with this id, so symbols redrawn with the key are included.
    std::vector<const tinyxml2::XMLElement*> inner{e};
    while (!inner.empty()) {
      const tinyxml2::XMLElement* p = inner.back();
      inner.pop_back();
      for (auto* c = p->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        inner.push_back(c);
      }
      if (std::string_view(p->Name()) == "use") ++g.symbols;
      // A polygon without a fill attribute is not taken for a map cell.
      if (std::string_view(p->Name()) == "polygon" && p->Attribute("fill") != nullptr) {
        ++g.filledCells;
      }
    }
  }
  // On success problem is left untouched, so the caller has to pass in an empty string for its
  // emptiness to mean success.
  if (!found) problem = svg.string() + ": no plot group gnuplot_plot_1";
  return g;
}

constexpr const char* kMeritFiles[] = {"sweep_efficiency.svg", "sweep_voc.svg", "sweep_jsc.svg",
                                       "sweep_ff.svg"};

// One run of the plot command and what it should draw. In each case drawn equals the planned
// points less the failed ones, for example 5 values with one failure give 4. The name becomes part
// of the test name, so it may hold only letters, digits and underscores.
struct SweepCase {
  const char* name;
  std::vector<Axis> axes;
  CombineMode mode;
  std::set<std::size_t> failed;
  bool map;         // drawn as maps (cells) rather than curves (point symbols)
  int drawn;        // solved points: symbols of a curve, cells of a map
  bool logX, logY;  // the axes drawn on a log scale
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class SweepPlots : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  }
};

TEST_P(SweepPlots, DrawEveryFigureOfMeritWithTheSolvedPointsOnly) {
  const SweepCase& c = GetParam();
  ScratchDir dir(std::string("sweep-plot-") + c.name);
  const fs::path folder = writeSweepFolder(dir.path(), c.axes, c.mode, c.failed);
  const auto r = runPvstack(dir.path(), {"plot", "sweep"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* file : kMeritFiles) {
    std::string problem;
    const PlotGroup g = firstPlotGroup(folder / file, problem);
    // Checked before the counts, since an unreadable file gives zero symbols and cells and would
    // otherwise look like an empty plot.
    ASSERT_TRUE(problem.empty()) << problem;
    if (c.map) {
      // No extra one here, unlike for curves, whose key holds a sample symbol. Nine planned points
      // with one failed leave eight cells and a gap.
      EXPECT_EQ(g.filledCells, c.drawn) << file << ": one cell per solved point";
    } else {
      EXPECT_EQ(g.symbols, c.drawn + 1) << file << ": one symbol per solved point and the key's";
    }
    const std::string svg = readText(folder / file);
    EXPECT_NE(svg.find(c.axes[0].key), std::string::npos) << file << ": x axis label";
    if (c.map) {
      EXPECT_NE(svg.find(c.axes[1].key), std::string::npos) << file << ": y axis label";
    }
  }
  // Units of the figures of merit on their axes (the colour bar of a map).
  EXPECT_NE(readText(folder / "sweep_voc.svg").find("(V)"), std::string::npos);
  // The text stops before the exponent, so the test does not depend on how the superscript is
  // marked up.
  EXPECT_NE(readText(folder / "sweep_jsc.svg").find("mA/cm"), std::string::npos);
  EXPECT_NE(readText(folder / "sweep_efficiency.svg").find("Efficiency (%)"), std::string::npos);
  // The log scale is read from the gnuplot script, where it is a plain command. Comparing with the
  // expected flag also catches a log axis that should be linear.
  const std::string script = readText(folder / "plots" / "sweep_efficiency.gp");
  EXPECT_EQ(script.find("set logscale x") != std::string::npos, c.logX);
  EXPECT_EQ(script.find("set logscale y") != std::string::npos, c.logY);

  // One self-contained page: the four figures as data and one table row per point.
  const std::string html = readText(folder / kReportFileName);
  std::size_t images = 0;
  const std::string embedded = "src=\"data:image/svg+xml;base64,";
  for (auto at = html.find(embedded); at != std::string::npos; at = html.find(embedded, at + 1)) {
    ++images;
  }
  EXPECT_EQ(images, 4u);
  // The prefix matches https addresses too.
  EXPECT_EQ(html.find("src=\"http"), std::string::npos);
  std::size_t failedRows = 0;
  std::size_t solvedRows = 0;
  for (auto at = html.find("<tr class=\"failed\">"); at != std::string::npos;
       at = html.find("<tr class=\"failed\">", at + 1)) {
    ++failedRows;
  }
  for (auto at = html.find("<tr class=\"solved\">"); at != std::string::npos;
       at = html.find("<tr class=\"solved\">", at + 1)) {
    ++solvedRows;
  }
  // Failed points are missing from the plots but keep their row in the table.
  EXPECT_EQ(failedRows, c.failed.size());
  EXPECT_EQ(solvedRows, static_cast<std::size_t>(c.drawn));
}

// The zipped case pairs its values by position, giving 3 points rather than 9, and is drawn as a
// curve. In the 3 by 3 map, point 4 is the centre cell whichever axis varies fastest. A product
// with a single value on one axis is still a map, here of 1 by 2 cells.
INSTANTIATE_TEST_SUITE_P(
    Cases, SweepPlots,
    ::testing::Values(SweepCase{"one_axis_linear",
                                {{"absorber.thickness", {"1", "2", "3", "4", "6"}}},
                                CombineMode::kProduct,
                                {2},
                                false,
                                4,
                                false,
                                false},
                      SweepCase{"one_axis_log",
                                {{"layer3.acceptors", {"1e13", "1e14", "1e15", "1e16"}}},
                                CombineMode::kProduct,
                                {},
                                false,
                                4,
                                true,
                                false},
                      SweepCase{"zipped_axes_as_curve",
                                {{"ambient.temperature", {"280", "300", "320"}},
                                 {"layer1.thickness", {"0.1", "0.2", "0.3"}}},
                                CombineMode::kZip,
                                {0},
                                false,
                                2,
                                false,
                                false},
                      SweepCase{"two_axes_map",
                                {{"CdTe.thickness", {"1", "2", "4"}},
                                 {"CdTe.acceptors", {"1e13", "1e15", "1e17"}}},
                                CombineMode::kProduct,
                                {4},
                                true,
                                8,
                                false,
                                true},
                      SweepCase{
                          "two_axes_one_value_on_one",
                          {{"ambient.temperature", {"300"}}, {"layer2.thickness", {"0.5", "1"}}},
                          CombineMode::kProduct,
                          {},
                          true,
                          2,
                          false,
                          false}),
    [](const auto& info) { return std::string(info.param.name); });

// Point 2 of three has no Voc, so the Voc and fill factor curves hold 2 points and the others 3.
// The key adds one symbol to each count.
TEST(SweepPlot, LeavesOutVocAndFfWrittenAsZeroButDrawsThePointsOtherFigures) {
  if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  ScratchDir dir("sweep-plot-no-voc");
  const fs::path folder = writeSweepFolder(
      dir.path(), {{"layer3.acceptors", {"1e15", "1e16", "1e17"}}}, CombineMode::kProduct, {}, {2});
  ASSERT_EQ(runPvstack(dir.path(), {"plot", "sweep"}).status, 0);
  const std::pair<const char*, int> symbols[] = {
      {"sweep_voc.svg", 2}, {"sweep_ff.svg", 2}, {"sweep_jsc.svg", 3}, {"sweep_efficiency.svg", 3}};
  for (const auto& [file, points] : symbols) {
    std::string problem;
    EXPECT_EQ(firstPlotGroup(folder / file, problem).symbols, points + 1) << file;
    EXPECT_TRUE(problem.empty()) << problem;
  }
}

// A point whose J-V curve solved but whose quantum-efficiency scan failed is drawn with its
// figures, and marked: ringed on a curve, a * after its value in a map; a point whose light
// sweep failed stays out.
TEST(SweepPlot, DrawsAndMarksPointsWhoseOnlyTheQuantumEfficiencyScanFailed) {
  if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  ScratchDir dir("sweep-plot-qe-failed");
  const fs::path curve =
      writeSweepFolder(dir.path() / "curve", {{"absorber.thickness", {"1", "2", "3", "4"}}},
                       CombineMode::kProduct, {2}, {}, {1});
  ASSERT_EQ(runPvstack(dir.path() / "curve", {"plot", "sweep"}).status, 0);
  for (const char* file : kMeritFiles) {
    std::string problem;
    EXPECT_EQ(firstPlotGroup(curve / file, problem).symbols, 3 + 1) << file;
    EXPECT_TRUE(problem.empty()) << problem;
    EXPECT_NE(readText(curve / file).find("QE scan failed"), std::string::npos) << file;
  }
  EXPECT_NE(readText(curve / kReportFileName).find("Ringed points solved their J-V curve"),
            std::string::npos);

  const fs::path map =
      writeSweepFolder(dir.path() / "map",
                       {{"absorber.thickness", {"1", "2"}}, {"layer3.acceptors", {"1e15", "1e16"}}},
                       CombineMode::kProduct, {2}, {}, {1});
  ASSERT_EQ(runPvstack(dir.path() / "map", {"plot", "sweep"}).status, 0);
  std::string problem;
  EXPECT_EQ(firstPlotGroup(map / "sweep_efficiency.svg", problem).filledCells, 3);
  EXPECT_TRUE(problem.empty()) << problem;
  const std::string svg = readText(map / "sweep_efficiency.svg");
  EXPECT_NE(svg.find(">11.0*<"), std::string::npos) << "point 1: efficiency 11 %, marked";
  EXPECT_EQ(svg.find(">10.0*<"), std::string::npos) << "point 0 solved whole";
  EXPECT_NE(readText(map / kReportFileName).find("Cells marked * solved their J-V curve"),
            std::string::npos);
}

// gnuplot refuses a figure without a single point ("x range is invalid"). A sweep whose points
// give no figure of merit, a real dark sweep of two points or a table whose every point failed,
// is drawn as report.html with its table only, with a note saying why; an SVG an earlier
// drawing left of the same sweep folder goes, and the command succeeds.
TEST(SweepPlot, WithNoFigureOfMeritWritesTheTableOnlyAndSaysWhy) {
  if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  for (const bool dark : {true, false}) {
    ScratchDir dir(dark ? "sweep-plot-dark" : "sweep-plot-all-failed");
    fs::path folder = dir.path() / "sweep";
    if (dark) {
      pvstack::testing::writeText(dir.path() / "dark.amb",
                                  std::string(pvstack::testing::kDarkAmbient) + "0\n0.2\n");
      pvstack::testing::writeText(dir.path() / "pn.dev", pvstack::testing::junctionDevice());
      pvstack::testing::writeText(dir.path() / "dark.toml",
                                  "ambient = \"dark.amb\"\ndevice = \"pn.dev\"\noutput = "
                                  "\"sweep\"\n[[axis]]\nkey = \"layer2.acceptors\"\n"
                                  "values = [1e15, 1e16]\n");
      const auto swept = runPvstack(dir.path(), {"sweep", "dark.toml", "-j", "2"});
      ASSERT_EQ(swept.status, 0) << swept.out << swept.err;
    } else {
      folder = writeSweepFolder(dir.path(), {{"layer3.acceptors", {"1e15", "1e16"}}},
                                CombineMode::kProduct, {0, 1});
    }
    pvstack::testing::writeText(folder / "sweep_efficiency.svg", "<svg/>");
    const auto r = runPvstack(dir.path(), {"plot", "sweep"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err,
              "pvstack: note: sweep/sweep.json: no point gives a figure of merit to draw "
              "(Voc, Jsc, FF and efficiency come from illuminated J-V sweeps; a dark sweep "
              "and failed points have none), so report.html holds the table only; pvstack "
              "plot on a point's folder draws its curves\n");
    for (const char* svg :
         {"sweep_efficiency.svg", "sweep_voc.svg", "sweep_jsc.svg", "sweep_ff.svg"}) {
      EXPECT_FALSE(fs::exists(folder / svg)) << svg;
    }
    const std::string page = readText(folder / kReportFileName);
    EXPECT_NE(page.find("No figure: no point gives a figure of merit"), std::string::npos);
    EXPECT_NE(page.find("<h2>Table</h2>"), std::string::npos);
  }
}

// The product has just 2 points, as two of the axes hold one value each. The refusal therefore
// depends on the number of axes, not on the number of points or of varying axes.
TEST(SweepPlot, RefusesThreeProductAxesWithStatusOne) {
  if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  ScratchDir dir("sweep-plot-three-axes");
  const fs::path folder = writeSweepFolder(
      dir.path(), {{"a.thickness", {"1", "2"}}, {"a.donors", {"1e15"}}, {"a.acceptors", {"1e16"}}},
      CombineMode::kProduct, {});
  const auto r = runPvstack(dir.path(), {"plot", "sweep"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("only one- and two-axis sweeps are drawn"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 axes"), std::string::npos) << r.err;
  // A refused sweep leaves neither a figure nor a page behind.
  EXPECT_FALSE(fs::exists(folder / "sweep_efficiency.svg"));
  EXPECT_FALSE(fs::exists(folder / kReportFileName));
}

struct LogAxisCase {
  std::vector<double> values;
  bool log;
};

class LogAxis : public ::testing::TestWithParam<LogAxisCase> {};

TEST_P(LogAxis, OnlyForPositiveValuesSpanningMoreThanAHundredfold) {
  EXPECT_EQ(wantsLogAxis(GetParam().values), GetParam().log);
}

// The ratio of largest to smallest decides, whatever the order: 1e17 to 1e13 is 10000 and gives a
// log axis, while 100 to 1 is exactly the limit and does not. Zero and negative values have no
// logarithm, so they rule it out however wide the span. A single value spans a ratio of 1, and an
// empty list has to give false as well.
INSTANTIATE_TEST_SUITE_P(Cases, LogAxis,
                         ::testing::Values(LogAxisCase{{1, 2, 3, 4, 6, 8}, false},
                                           LogAxisCase{{1e13, 1e14, 1e15, 1e16, 1e17}, true},
                                           LogAxisCase{{1e17, 1e13}, true},  // descending
                                           LogAxisCase{{1, 100}, false},     // exactly 100
                                           LogAxisCase{{1, 100.5}, true},
                                           LogAxisCase{{0, 1e5}, false},
                                           LogAxisCase{{-1, 1e5}, false}, LogAxisCase{{300}, false},
                                           LogAxisCase{{}, false}));

// Files of a sweep folder that plot writes, made links to outside files: the links are replaced
// by the folder's own files and their targets keep their text.
TEST(SweepPlot, ReplacesLinkedFilesInsteadOfWritingThroughThem) {
  if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  ScratchDir dir("sweep-linked-files");
  const fs::path folder =
      writeSweepFolder(dir.path(), {{"layer2.thickness", {"1", "2"}}}, CombineMode::kProduct, {});
  ASSERT_EQ(runPvstack(dir.path(), {"plot", "sweep"}).status, 0);
  const std::vector<std::string> linked = {"report.html", "sweep_voc.svg",
                                           "plots/sweep_efficiency.gp", "plots/gnuplot.log"};
  for (std::size_t k = 0; k < linked.size(); ++k) {
    const fs::path target = dir.path() / "elsewhere" / std::to_string(k);
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "keep me\n";
    fs::remove(folder / linked[k]);
    fs::create_symlink(target, folder / linked[k]);
  }
  const auto r = runPvstack(dir.path(), {"plot", "sweep"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (std::size_t k = 0; k < linked.size(); ++k) {
    EXPECT_TRUE(readText(dir.path() / "elsewhere" / std::to_string(k)) == "keep me\n")
        << linked[k] << " written through";
    EXPECT_FALSE(fs::is_symlink(folder / linked[k])) << linked[k];
  }
  EXPECT_NE(readText(folder / "sweep_voc.svg").find("<svg"), std::string::npos);
}

// A sweep key as a downloaded sweep.json may hold it, in the axis labels of curves and maps:
// drawn as plain text, or refused when it holds a line break, which would end a line of the
// script; no command runs either way.
struct HostileKey {
  const char* name;
  std::string key;
  bool drawn;
};

void PrintTo(const HostileKey& c, std::ostream* os) { *os << c.name; }

class HostileKeys : public ::testing::TestWithParam<HostileKey> {
 protected:
  void SetUp() override {
    if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  }
};

TEST_P(HostileKeys, RunNoCommandInCurvesOrMaps) {
  const HostileKey& c = GetParam();
  for (const bool map : {false, true}) {
    ScratchDir dir(std::string("sweep-hostile-") + c.name + (map ? "-map" : "-curve"));
    std::vector<Axis> axes = {{c.key, {"1", "2"}}};
    if (map) axes.push_back({"layer2.thickness", {"1", "3"}});
    const fs::path folder = writeSweepFolder(dir.path(), axes, CombineMode::kProduct, {});
    const auto r = runPvstack(dir.path(), {"plot", "sweep"});
    EXPECT_FALSE(fs::exists(folder / "MARK")) << "a command ran";
    EXPECT_FALSE(fs::exists(dir.path() / "MARK")) << "a command ran";
    if (c.drawn) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(readText(folder / "sweep_efficiency.svg").find("touch MARK"), std::string::npos)
          << "the key is the axis label as it is";
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("sweep/sweep.json: the axis key \"base\\n!touch MARK\\n\" holds a "
                           "line break"),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(fs::exists(folder / kReportFileName));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileKeys,
    ::testing::Values(HostileKey{"backquote", "base.`touch MARK`", true},
                      HostileKey{"double_quote_system", "base.x\"; system(\"touch MARK\"); \"",
                                 true},
                      HostileKey{"single_quote_system", "base.x'; system('touch MARK'); '", true},
                      HostileKey{"line_break_and_bang", "base\n!touch MARK\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack::report
