// SPDX-License-Identifier: MIT
// A reported bias point belongs to its voltage alone: neither the path of voltages that led to
// it nor where the Newton iteration happened to stop may show in the written current.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

using testing::csvRows;
using testing::layerXml;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

// Agreement asked of two runs at the same voltage (relative), where |J| is above the floor.
// The files carry six significant digits, so 1e-5 is a few units of the last one.
constexpr double kSameCurrentRel = 1e-5;
constexpr double kCurrentFloorMaPerCm2 = 1e-3;

const char* kContacts = "1e7 1e7 0.1 1e7 1e7 0.9\n";
const char* kSpectrum = "400 100\n500 150\n600 150\n700 150\n800 150\n900 100\n1000 100\n1100 50\n";

// Silicon-like n+/p, with low mobilities in the emitter.
std::string slowEmitterCell() {
  auto layer = [](const char* thickness, const char* mobilities, const char* doping,
                  const char* defectDensity, const char* meshMax) {
    return std::string("  <Material name=\"m\" thickness=\"") + thickness +
           "\">\n    <Basic><E>11.7</E><G>1.12</G><A>4.05</A><Nc>2.8e19</Nc><Nv>1.04e19</Nv>" +
           mobilities + doping + "</Basic>\n    <Defects count=\"1\"><D><T>0</T><K>0</K><N>" +
           defectDensity +
           "</N><E>0.56</E><W>0</W><S>1e-15</S><S>1e-15</S></D><States tails=\"0\"/></Defects>\n"
           "    <Optics><a/><b/><Table><p wl=\"300\">1e8</p><p wl=\"600\">4e5</p>"
           "<p wl=\"1000\">1e4</p><p wl=\"1100\">3e2</p></Table></Optics>\n"
           "    <MeshMin>1</MeshMin><MeshMax>" +
           meshMax + "</MeshMax>\n  </Material>\n";
  };
  return testing::deviceXml(
      layer("0.2", "<Mn>100</Mn><Mp>50</Mp>", "<Nd>1e18</Nd><Na>0</Na>", "1e14", "10") +
          layer("2", "<Mn>1000</Mn><Mp>400</Mp>", "<Nd>0</Nd><Na>1e16</Na>", "1e12", "50"),
      "2");
}
const std::string kDefect =
    "<D><T>0</T><K>0</K><N>1e14</N><E>0.56</E><W>0</W><S>1e-15</S><S>1e-15</S></D>";

std::string voltageList(const std::vector<double>& v) {
  std::ostringstream out;
  for (double x : v) out << x << "\n";
  return out.str();
}

// The (V, J) rows of a run's IV.csv.
std::vector<std::vector<double>> ivPoints(const std::filesystem::path& dir,
                                          const std::string& name) {
  return csvRows(readText(dir / "output" / (name + "_cell") / "IV.csv"), 5);
}

double currentAt(const std::vector<std::vector<double>>& points, double v) {
  for (const auto& p : points) {
    if (std::fabs(p.at(0) - v) < 1e-9) return p.at(1);
  }
  ADD_FAILURE() << "no point at " << v << " V";
  return 0.0;
}

struct PathCase {
  const char* name;
  std::string device;
  bool illuminated;
  double voltage;                    // the last voltage of both paths
  std::vector<double> jumps, steps;  // large and small steps to it from 0 V
  // The large step does not converge: the sweep must reach the point through smaller steps,
  // say so on stderr, and show no failure on the console.
  bool jumpNeedsSmallerSteps;
};

const PathCase kPathCases[] = {
    // An n+/p cell with a slow emitter under light at 0.5 V, past its maximum-power point,
    // reached straight from the short circuit or in 0.1 V steps. Before the state's own currents
    // were written, the direct path gave -13.19 mA/cm2 against -13.607.
    {"LightNPlusP",
     slowEmitterCell(),
     true,
     0.5,
     {0.5, 0.6},
     {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6},
     false},
    // A p-i-n diode in the dark at 0.65 V, high injection in the intrinsic layer, where the
    // coupled solver does not converge in one step from 0 V.
    {"DarkPIN",
     testing::deviceXml(layerXml("0.1", "0", "1e18", "1", "5", 1, kDefect) +
                            layerXml("0.8", "1e13", "0", "1", "20", 1, kDefect) +
                            layerXml("0.1", "1e18", "0", "1", "5", 1, kDefect),
                        "3"),
     false,
     0.65,
     {0, 0.65},
     {0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65},
     true},
};

class PathIndependence : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathIndependence, CurrentAtAVoltageDoesNotDependOnTheVoltagesBeforeIt) {
  const PathCase& c = GetParam();
  ScratchDir dir(std::string("path-") + c.name);
  writeText(dir.path() / "cell.dev", c.device);
  writeText(dir.path() / "sun.spe", kSpectrum);
  const std::string head =
      c.illuminated ? std::string("1\nsun.spe\n300\n0\n0\n") : std::string("0\n300\n0\n0\n");
  writeText(dir.path() / "jump.amb", head + kContacts + voltageList(c.jumps));
  writeText(dir.path() / "steps.amb", head + kContacts + voltageList(c.steps));
  for (const char* name : {"jump", "steps"}) {
    const testing::RunResult r = runPvstack(dir.path(), {std::string(name) + ".amb", "cell.dev"});
    ASSERT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("too many iterations"), std::string::npos) << name << "\n" << r.out;
    const bool retried = r.err.find("through smaller voltage steps") != std::string::npos;
    EXPECT_EQ(retried, c.jumpNeedsSmallerSteps && std::string(name) == "jump") << r.err;
  }
  const double jump = currentAt(ivPoints(dir.path(), "jump"), c.voltage);
  const double steps = currentAt(ivPoints(dir.path(), "steps"), c.voltage);
  ASSERT_GT(std::fabs(steps), kCurrentFloorMaPerCm2);
  EXPECT_NEAR(jump, steps, kSameCurrentRel * std::fabs(steps));
}

INSTANTIATE_TEST_SUITE_P(Sweeps, PathIndependence, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At the default tolerance every written point of an example's sweep (where |J| is above the
// floor) already equals the one of a run converged to 1e-10, and so do its figures of merit.
struct ExampleRun {
  const char* example;
  const char* ambient;  // file name without ".amb"; also the result folder's prefix
};

class SweepAccuracy : public ::testing::TestWithParam<ExampleRun> {};

TEST_P(SweepAccuracy, DefaultToleranceGivesTheCurveOfAFullyConvergedRun) {
  const ExampleRun& c = GetParam();
  ScratchDir dir(std::string("tolerance-") + c.example + "-" + c.ambient);
  const std::filesystem::path source = std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples";
  std::filesystem::copy(source / c.example, dir.path() / c.example);
  std::filesystem::copy(source / "am15g.spe", dir.path() / "am15g.spe");
  const std::filesystem::path run = dir.path() / c.example;
  writeText(run / "tight.txt", "0 300 1e-10\n");
  std::vector<std::vector<double>> curves[2];
  std::string figures[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> args{std::string(c.ambient) + ".amb", "cell.dev"};
    if (k == 1) args.push_back("tight.txt");
    const testing::RunResult r = runPvstack(run, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    curves[k] = ivPoints(run, c.ambient);
    const std::string iv = readText(run / "output" / (std::string(c.ambient) + "_cell") / "IV.csv");
    // The figures of merit head a light run's file; a dark run's file has none.
    const std::size_t table = iv.find(c.ambient);
    figures[k] = iv.substr(0, table == std::string::npos ? 0 : table);
  }
  ASSERT_EQ(curves[0].size(), curves[1].size());
  for (std::size_t i = 0; i < curves[0].size(); ++i) {
    const double tight = curves[1][i].at(1);
    if (std::fabs(tight) < kCurrentFloorMaPerCm2) continue;
    EXPECT_NEAR(curves[0][i].at(1), tight, kSameCurrentRel * std::fabs(tight))
        << "at " << curves[1][i].at(0) << " V";
  }
  EXPECT_EQ(figures[0], figures[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SweepAccuracy,
    ::testing::Values(ExampleRun{"silicon", "light"}, ExampleRun{"silicon", "dark-iv"},
                      ExampleRun{"cdte", "light"}, ExampleRun{"cdte", "dark-iv"},
                      ExampleRun{"cigs", "light"}, ExampleRun{"cigs", "dark-iv"},
                      ExampleRun{"asi", "light"}, ExampleRun{"asi", "dark-iv"}),
    [](const ::testing::TestParamInfo<ExampleRun>& info) {
      std::string name = std::string(info.param.example) + "_" + info.param.ambient;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace pvstack
