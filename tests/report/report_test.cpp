// SPDX-License-Identifier: MIT
// pvstack plot and --plot through the executable: the SVG files gnuplot draws and report.html.
#include "report/report.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <map>
#include <set>

#include "report_run.h"

namespace pvstack::report {
namespace {

using pvstack::testing::onPath;
using pvstack::testing::readText;
using pvstack::testing::runPvstack;
using pvstack::testing::ScratchDir;
using pvstack::testing::shellQuote;
using pvstack::testing::writeText;

// The curves of a gnuplot SVG: the title of each plot group and the number of points of its
// paths (the legend sample included).
std::map<std::string, int> curvesOf(const std::filesystem::path& svg, std::string& problem) {
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(svg.c_str()) != tinyxml2::XML_SUCCESS) {
    problem = svg.string() + ": " + doc.ErrorStr();
    return {};
  }
  std::map<std::string, int> curves;
  // Depth-first walk over every element.
  std::vector<const tinyxml2::XMLElement*> stack{doc.RootElement()};
  while (!stack.empty()) {
    const tinyxml2::XMLElement* e = stack.back();
    stack.pop_back();
    for (auto* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
      stack.push_back(c);
    }
    const char* id = e->Attribute("id");
    if (id == nullptr || !std::string_view(id).starts_with("gnuplot_plot_")) continue;
    const auto* title = e->FirstChildElement("title");
    if (title == nullptr || title->GetText() == nullptr) continue;
    int points = 0;
    std::vector<const tinyxml2::XMLElement*> inner{e};
    while (!inner.empty()) {
      const tinyxml2::XMLElement* p = inner.back();
      inner.pop_back();
      for (auto* c = p->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        inner.push_back(c);
      }
      if (const char* d = p->Attribute("d")) {
        points += static_cast<int>(std::count(d, d + std::strlen(d), ','));
      }
      if (std::string_view(p->Name()) == "use") ++points;  // a point symbol
    }
    curves[title->GetText()] += points;
  }
  return curves;
}

class PlottedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("report-plot");
    pvstack::testing::writeLightRunInputs(dir_->path());
    run_ = new pvstack::testing::RunResult(
        runPvstack(dir_->path(), {"--profiles", "0.1,mpp", "light.amb", "pn.dev"}));
    plot_ = new pvstack::testing::RunResult(runPvstack(dir_->path(), {"plot", "output/light_pn"}));
  }
  static void TearDownTestSuite() {
    delete plot_;
    delete run_;
    delete dir_;
  }
  void SetUp() override {
    if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
    ASSERT_EQ(run_->status, 0) << run_->out << run_->err;
    ASSERT_EQ(plot_->status, 0) << plot_->out << plot_->err;
  }
  static std::filesystem::path folder() { return dir_->path() / "output" / "light_pn"; }
  static ScratchDir* dir_;
  static pvstack::testing::RunResult* run_;
  static pvstack::testing::RunResult* plot_;
};
ScratchDir* PlottedRun::dir_ = nullptr;
pvstack::testing::RunResult* PlottedRun::run_ = nullptr;
pvstack::testing::RunResult* PlottedRun::plot_ = nullptr;

// Each figure with the curves it must carry. 17 sweep points, 56 wavelengths, and a mesh of
// about a hundred nodes: every curve has at least ten points.
struct FigureCase {
  const char* svg;
  std::vector<std::string> curves;
};

constexpr int kFewestPoints = 10;

TEST_F(PlottedRun, FiguresAreSvgDocumentsCarryingTheirCurves) {
  const FigureCase figures[] = {
      {"jv.svg", {"light"}},
      {"bands.svg", {"Ec", "Ev", "EFn", "EFp"}},
      {"carriers.svg", {"n", "p"}},  // gnuplot titles drop the markup of sub- and superscripts
      {"rates.svg", {"G (optical generation)"}},
      {"qe.svg", {"EQE"}},
      {"bands-mpp.svg", {"Ec", "Ev", "EFn", "EFp"}},
      {"bands-0.1.svg", {"Ec", "Ev", "EFn", "EFp"}},
  };
  for (const FigureCase& fig : figures) {
    std::string problem;
    const auto curves = curvesOf(folder() / fig.svg, problem);
    ASSERT_TRUE(problem.empty()) << problem;
    for (const std::string& name : fig.curves) {
      ASSERT_TRUE(curves.contains(name)) << fig.svg << " has no curve " << name;
      EXPECT_GE(curves.at(name), kFewestPoints) << fig.svg << ": " << name;
    }
  }
  // Axis labels with units.
  const std::string jv = readText(folder() / "jv.svg");
  EXPECT_NE(jv.find("Voltage V (V)"), std::string::npos);
  EXPECT_NE(jv.find("mA/cm"), std::string::npos);
  EXPECT_NE(readText(folder() / "bands.svg").find("Depth x (µm)"), std::string::npos);
  EXPECT_NE(readText(folder() / "qe.svg").find("Wavelength λ (nm)"), std::string::npos);
}

TEST_F(PlottedRun, ReportIsOnePageHoldingFiguresSummaryAndInputs) {
  const std::string html = readText(folder() / kReportFileName);
  // Every figure embedded as data: the page needs nothing beside it.
  const std::string embedded = "src=\"data:image/svg+xml;base64,";
  std::size_t images = 0;
  for (std::size_t at = html.find(embedded); at != std::string::npos;
       at = html.find(embedded, at + 1)) {
    ++images;
  }
  EXPECT_EQ(images, 7u);
  EXPECT_EQ(html.find("src=\"http"), std::string::npos);
  EXPECT_EQ(html.find("href="), std::string::npos);
  // The figures of merit as the console printed them, and the input names.
  const std::string voc = run_->out.substr(run_->out.find("Voc:") + 4);
  EXPECT_NE(html.find("<td>" + voc.substr(0, voc.find('v')) + "</td>"), std::string::npos);
  EXPECT_NE(html.find("<code>light.amb</code>"), std::string::npos);
  EXPECT_NE(html.find("<code>pn.dev</code>"), std::string::npos);
  EXPECT_NE(html.find("Pmax/Pin"), std::string::npos);
  EXPECT_NE(html.find("<td>qe_scan</td><td>solved</td>"), std::string::npos);
  // The scripts stay beside the figures, to be edited and run again.
  EXPECT_TRUE(std::filesystem::exists(folder() / "plots" / "jv.gp"));
}

TEST_F(PlottedRun, ANewRunIntoTheFolderRemovesTheEarlierFigures) {
  ScratchDir dir("report-stale");
  pvstack::testing::writeLightRunInputs(dir.path());
  ASSERT_EQ(runPvstack(dir.path(), {"--plot", "light.amb", "pn.dev"}).status, 0);
  const auto folder = dir.path() / "output" / "light_pn";
  ASSERT_TRUE(std::filesystem::exists(folder / kReportFileName));
  ASSERT_EQ(runPvstack(dir.path(), {"light.amb", "pn.dev"}).status, 0);
  for (const char* name : {"report.html", "jv.svg", "bands.svg", "qe.svg", "plots"}) {
    EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  }
}

// Runs pvstack with PATH holding no gnuplot.
pvstack::testing::RunResult runWithoutGnuplot(const std::filesystem::path& dir,
                                              const std::string& args) {
  std::string command = "cd ";
  command += shellQuote(dir.string());
  command += " && PATH=/nonexistent ";
  command += shellQuote(PVSTACK_EXECUTABLE);
  command += " " + args + " >.stdout 2>.stderr";
  pvstack::testing::RunResult r;
  const int raw = std::system(command.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = readText(dir / ".stdout");
  r.err = readText(dir / ".stderr");
  return r;
}

// The --set values of a run stand in its report as given, escaped (a layer name may hold any
// character); a run without any says so.
TEST(Plot, ReportListsTheSetValuesOfTheRun) {
  if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  ScratchDir dir("report-overrides");
  writeText(dir.path() / "iv.amb", std::string(pvstack::testing::kDarkAmbient) + "0\n0.1\n");
  std::string device = pvstack::testing::junctionDevice();
  device.replace(device.rfind("name=\"layer\""), 12, "name=\"a&lt;b&amp;&quot;c\"");
  writeText(dir.path() / "pn.dev", device);
  ASSERT_EQ(runPvstack(dir.path(), {"--set", "a<b&\"c.acceptors=2e16", "--set",
                                    "settings.tolerance=1e-6", "-o", "set", "iv.amb", "pn.dev"})
                .status,
            0);
  ASSERT_EQ(runPvstack(dir.path(), {"-o", "plain", "iv.amb", "pn.dev"}).status, 0);
  for (const char* folder : {"set", "plain"}) {
    ASSERT_EQ(runPvstack(dir.path(), {"plot", folder}).status, 0) << folder;
  }
  EXPECT_NE(readText(dir.path() / "set" / kReportFileName)
                .find("<tr><th>--set values</th><td>a&lt;b&amp;&quot;c.acceptors=2e16; "
                      "settings.tolerance=1e-6</td></tr>"),
            std::string::npos);
  EXPECT_NE(readText(dir.path() / "plain" / kReportFileName)
                .find("<tr><th>--set values</th><td>none (the input files as they are)</td></tr>"),
            std::string::npos);
}

TEST(Plot, WithoutGnuplotEndsWithStatusOneAndSaysWhatToInstall) {
  ScratchDir dir("report-no-gnuplot");
  pvstack::testing::writeLightRunInputs(dir.path());
  const auto before = runWithoutGnuplot(dir.path(), "--plot light.amb pn.dev");
  EXPECT_EQ(before.status, 1);
  EXPECT_NE(before.err.find("pvstack: error: --plot: gnuplot is needed"), std::string::npos)
      << before.err;
  EXPECT_NE(before.err.find("gnuplot-nox"), std::string::npos) << before.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "output")) << "refused before solving";

  ASSERT_EQ(runPvstack(dir.path(), {"light.amb", "pn.dev"}).status, 0);
  const auto after = runWithoutGnuplot(dir.path(), "plot output/light_pn");
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("gnuplot-nox"), std::string::npos) << after.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "output" / "light_pn" / kReportFileName));
}

struct PlotMistake {
  const char* name;
  std::vector<std::string> args;
  const char* phrase;
};

void PrintTo(const PlotMistake& c, std::ostream* os) { *os << c.name; }

class PlotMistakes : public ::testing::TestWithParam<PlotMistake> {};

TEST_P(PlotMistakes, EndWithStatusOneNamingTheProblem) {
  const PlotMistake& c = GetParam();
  ScratchDir dir(std::string("report-mistake-") + c.name);
  writeText(dir.path() / "notes" / "a.txt", "not a result\n");
  const auto r = runPvstack(dir.path(), c.args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(c.phrase), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlotMistakes,
    ::testing::Values(
        PlotMistake{"missing_folder", {"plot", "nowhere"}, "nowhere: no such result folder"},
        PlotMistake{"not_a_result", {"plot", "notes"}, "notes: holds neither IV.csv"},
        PlotMistake{"no_folder", {"plot"}, "plot takes one result folder"},
        PlotMistake{"two_folders", {"plot", "a", "b"}, "plot takes one result folder"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack::report
