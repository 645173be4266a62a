// SPDX-License-Identifier: MIT
// End-to-end runs of the executable on small devices and on the bundled examples.
#include "app/simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "numerics/physical_constants.h"
#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

using testing::csvRows;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

// Columns of thermalEqui.csv.
enum Column { kX = 0, kEc, kEv, kEfn, kEfp, kN, kP };

TEST(Simulation, EquilibriumRunWritesTheBandDiagram) {
  ScratchDir dir("sim-junction");
  writeText(dir.path() / "dark.amb", testing::kDarkAmbient);
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  const auto r = runPvstack(dir.path(), {"dark.amb", "pn.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "start solve output/dark_pn\noutput folder is output/dark_pn\n");
  const std::string folder = (dir.path() / "output" / "dark_pn").string();
  EXPECT_EQ(readText(folder + "/IV.csv"),
            "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,0\nmax_point,0\nV(v),I(mA/cm2)\n");
  const auto rows = csvRows(readText(folder + "/thermalEqui.csv"), 1);
  // 0.2 µm with 1/10 nm steps and 1 µm with 1/20 nm steps; one shared boundary node.
  ASSERT_GT(rows.size(), 100u);
  EXPECT_DOUBLE_EQ(rows.front()[kX], 0.0);
  EXPECT_NEAR(rows.back()[kX], 1.2, 1e-5);
  const double kT = 300 * kBoltzmannEvPerK;
  const double ni = std::sqrt(2.8e19 * 1.04e19 * std::exp(-1.12 / kT));
  // The band bending across the junction equals the built-in potential kT ln(Na Nd / ni^2).
  const double bending = rows.front()[kEc] - rows.back()[kEc];
  EXPECT_NEAR(-bending, kT * std::log(1e18 * 1e16 / (ni * ni)), 2e-3);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 16u);
    EXPECT_EQ(row[kEfn], 0.0);
    EXPECT_EQ(row[kEfp], 0.0);
    EXPECT_NEAR(row[kEc] - row[kEv], 1.12, 1e-5);
    EXPECT_NEAR(row[kN] * row[kP] / (ni * ni), 1.0, 1e-4);  // mass action at equilibrium
  }
}

TEST(Simulation, StartGuessPutsTheContactsAtTheirNeutralLevels) {
  ScratchDir dir("sim-guess");
  // The guess only needs a device; build one through the readers' record types.
  const double kT = 0.025;
  Device d;
  d.kT = kT;
  d.nodeCount = 3;
  d.x = {0.0, 1e-4, 4e-4};
  d.affinity = {4.0, 4.0, 4.1};
  d.bandGap = {1.1, 1.1, 1.5};
  d.nc = {1e19, 1e19, 1e19};
  d.nv = {1e19, 1e19, 1e19};
  d.donorDensity = {1e17, 0, 0};
  d.acceptorDensity = {0, 0, 1e15};
  d.eqVacuumLevel.assign(3, 0.0);
  writeEquilibriumStartGuess(d);
  const double left = 4.0 + kT * std::log(1e19 / 1e17);
  const double right = 4.1 + kT * std::log(1e15 / 1e19) + 1.5;
  EXPECT_DOUBLE_EQ(d.eqVacuumLevel[0], left);
  EXPECT_DOUBLE_EQ(d.eqVacuumLevel[2], right);
  EXPECT_DOUBLE_EQ(d.eqVacuumLevel[1], left + (right - left) * 0.25);
}

TEST(Simulation, DarkSweepPrintsAndStoresTheSolverSign) {
  ScratchDir dir("sim-dark");
  writeText(dir.path() / "iv.amb", std::string(testing::kDarkAmbient) + "0\n0.4\n");
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  const auto r = runPvstack(dir.path(), {"iv.amb", "pn.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // n-type front contact, p-type back: 0.4 V forward is solved as -0.4 V at x = 0, and the
  // current keeps the solvers' sign (negative: electrons flow towards the front).
  std::istringstream out(r.out);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(out, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[1], "Function:Dark Condition");
  EXPECT_EQ(lines[2], "V=0v, J=0mA/cm2");
  EXPECT_EQ(lines[3].rfind("V=0.4v, J=-", 0), 0u);
  const auto rows = csvRows(readText(dir.path() / "output" / "iv_pn" / "IV.csv"), 5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], 0.0);
  EXPECT_EQ(rows[1][0], 0.4);
  EXPECT_LT(rows[1][1], -1e-6);
}

// A point that cannot be solved, even through smaller voltage steps (one Newton iteration
// allowed): the console shows the solver's failure text once, stderr says which stage stopped
// where, the exit status is 2, and what was solved before is written.
TEST(Simulation, FailedStagesAreReportedOnStandardErrorToo) {
  ScratchDir dir("sim-failures");
  writeText(dir.path() / "iv.amb", std::string(testing::kDarkAmbient) + "0\n0.4\n");
  writeText(dir.path() / "sun.spe", "500 100\n600 100\n");
  writeText(dir.path() / "light.amb", "1\nsun.spe\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n0\n0.4\n");
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  writeText(dir.path() / "s.txt", "0 1\n");

  const auto dark = runPvstack(dir.path(), {"iv.amb", "pn.dev", "s.txt"});
  EXPECT_EQ(dark.status, 2);
  const std::string failure = "too many iterations, failed in converging at -0.4 volt\n";
  EXPECT_NE(dark.out.find("V=0v, J=0mA/cm2\n" + failure), std::string::npos) << dark.out;
  EXPECT_EQ(dark.out.find(failure), dark.out.rfind(failure)) << dark.out;
  EXPECT_EQ(dark.err,
            "pvstack: error: output/iv_pn: the dark sweep stopped at 0.4 V: the bias point did "
            "not converge, also not through smaller voltage steps; the 1 points before it are "
            "written\n");
  EXPECT_EQ(csvRows(readText(dir.path() / "output" / "iv_pn" / "IV.csv"), 5).size(), 1u);

  const auto light = runPvstack(dir.path(), {"light.amb", "pn.dev", "s.txt"});
  EXPECT_EQ(light.status, 2);
  EXPECT_NE(light.out.find(kInitializationFailedText), std::string::npos) << light.out;
  EXPECT_EQ(light.err,
            "pvstack: error: output/light_pn: the short-circuit solve under light did not "
            "converge; the run ends without result files\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "output" / "light_pn" / "IV.csv"));
}

TEST(Simulation, SolverModeTwoComputesNoSweepPoint) {
  ScratchDir dir("sim-mode2");
  writeText(dir.path() / "iv.amb", std::string(testing::kDarkAmbient) + "0\n0.4\n");
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  writeText(dir.path() / "s.txt", "2\n");
  const auto r = runPvstack(dir.path(), {"iv.amb", "pn.dev", "s.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "start solve output/iv_pn\nFunction:Dark Condition\n"
            "output folder is output/iv_pn\n");
  EXPECT_EQ(readText(dir.path() / "output" / "iv_pn" / "IV.csv"),
            "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,0\nmax_point,0\nV(v),I(mA/cm2)\n");
  // No sweep point: the equilibrium file shows the equilibrium state.
  EXPECT_GT(csvRows(readText(dir.path() / "output" / "iv_pn" / "thermalEqui.csv"), 1).size(), 100u);
}

// Figures of one example in one solver mode, held so that any change of a number shows: the
// figures of merit from summary.json at full precision, and J-V points as IV.csv prints them.
// Mesh and tolerance errors of these runs are 1e-5..1e-4, so a pin tolerance of 1e-6 catches
// every real change and no last-bit noise. A change of a pin is a change of the program's
// numbers and is recorded in CHANGES.md with its before and after.
struct Pins {
  double voc;       // V
  double jsc;       // mA/cm^2
  double ff;        // %
  double pmax;      // mW/cm^2
  double light038;  // mA/cm^2, light J at 0.38 V
  double light054;  // mA/cm^2, light J at 0.54 V
  double dark035;   // mA/cm^2, dark J at 0.35 V
  double darkLast;  // mA/cm^2, dark J at the last voltage of dark-iv.amb
};
constexpr double kPinRel = 1e-6;      // full-precision figures
constexpr double kPrintedRel = 1e-5;  // IV.csv's six significant digits

// The bundled examples, run from a copy of their folder.
struct Example {
  const char* name;
  double gap;     // eV, of the absorber: the detailed-balance limits below belong to it
  double maxVoc;  // V
  double maxJsc;  // mA/cm^2
  Pins pins[2];   // solver modes 0 and 1
};

// A number of summary.json by its key (the keys are unique in the file).
double summaryNumber(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

// The current of an IV.csv at a voltage of its list (NaN when the voltage is not there).
double currentAt(const std::vector<std::vector<double>>& points, double v) {
  for (const auto& p : points) {
    if (std::fabs(p[0] - v) < 1e-9) return p[1];
  }
  return std::nan("");
}

void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

// Each example in both solver modes (the settings file names the mode).
class Examples : public ::testing::TestWithParam<std::tuple<Example, int>> {};

TEST_P(Examples, SolveToEquilibriumAndUnderTheSun) {
  const Example& e = std::get<0>(GetParam());
  const std::string mode = std::to_string(std::get<1>(GetParam()));
  ScratchDir dir(std::string("example-") + e.name + "-mode" + mode);
  const std::filesystem::path source = std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples";
  std::filesystem::copy(source / e.name, dir.path() / e.name);
  std::filesystem::copy(source / "am15g.spe", dir.path() / "am15g.spe");
  const std::filesystem::path run = dir.path() / e.name;
  std::filesystem::remove_all(run / "output");
  writeText(run / "mode.txt", mode + "\n");

  const auto dark = runPvstack(run, {"dark.amb", "cell.dev"});
  ASSERT_EQ(dark.status, 0) << dark.out << dark.err;
  const auto rows = csvRows(readText(run / "output" / "dark_cell" / "thermalEqui.csv"), 1);
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    EXPECT_EQ(row[kEfn], 0.0);  // one flat Fermi level at equilibrium
    EXPECT_EQ(row[kEfp], 0.0);
    EXPECT_LT(row[kEv], row[kEc]);
  }

  const auto darkIv = runPvstack(run, {"dark-iv.amb", "cell.dev", "mode.txt"});
  ASSERT_EQ(darkIv.status, 0) << darkIv.out << darkIv.err;
  const auto points = csvRows(readText(run / "output" / "dark-iv_cell" / "IV.csv"), 5);
  ASSERT_GT(points.size(), 10u);
  EXPECT_EQ(points.front()[0], 0.0);
  EXPECT_LT(std::fabs(points.front()[1]), 1e-6);  // no current without bias
  // Forward current grows with the voltage, in the sign the contacts give it.
  for (std::size_t k = points.size() / 2 + 1; k < points.size(); ++k) {
    EXPECT_GT(std::fabs(points[k][1]), std::fabs(points[k - 1][1])) << points[k][0] << " V";
  }
  const Pins& pin = e.pins[std::get<1>(GetParam())];
  EXPECT_NEAR(currentAt(points, 0.35), pin.dark035, kPrintedRel * std::fabs(pin.dark035));
  EXPECT_NEAR(points.back()[1], pin.darkLast, kPrintedRel * std::fabs(pin.darkLast));

  const auto light = runPvstack(run, {"light.amb", "cell.dev", "mode.txt"});
  ASSERT_EQ(light.status, 0) << light.out << light.err;
  std::istringstream iv(readText(run / "output" / "light_cell" / "IV.csv"));
  std::string line;
  std::getline(iv, line);
  std::getline(iv, line);
  std::replace(line.begin(), line.end(), ',', ' ');
  double voc = 0, jsc = 0, ff = 0, efficiency = 0;
  std::istringstream(line) >> voc >> jsc >> ff >> efficiency;
  // Below the detailed-balance limits of the absorber's gap, and a working cell.
  EXPECT_GT(voc, 0.5 * e.gap - 0.1);
  EXPECT_LT(voc, e.maxVoc);
  EXPECT_GT(jsc, 10.0);
  EXPECT_LT(jsc, e.maxJsc);
  EXPECT_GT(ff, 60.0);
  EXPECT_LT(ff, 90.0);
  EXPECT_NEAR(efficiency, voc * jsc * ff / 100, 1e-3 * efficiency);
  const std::string summary = readText(run / "output" / "light_cell" / "summary.json");
  const auto near = [](double value, double pinned, double rel) {
    return std::fabs(value - pinned) <= rel * std::fabs(pinned);
  };
  EXPECT_PRED3(near, summaryNumber(summary, "Voc_V"), pin.voc, kPinRel);
  EXPECT_PRED3(near, summaryNumber(summary, "Jsc_mA_per_cm2"), pin.jsc, kPinRel);
  EXPECT_PRED3(near, summaryNumber(summary, "FF_percent"), pin.ff, kPinRel);
  EXPECT_PRED3(near, summaryNumber(summary, "Pmax_mW_per_cm2"), pin.pmax, kPinRel);
  const auto lightPoints = csvRows(readText(run / "output" / "light_cell" / "IV.csv"), 5);
  EXPECT_PRED3(near, currentAt(lightPoints, 0.38), pin.light038, kPrintedRel);
  EXPECT_PRED3(near, currentAt(lightPoints, 0.54), pin.light054, kPrintedRel);
  // The collected current cannot exceed the generated one.
  const auto first = csvRows(readText(run / "output" / "light_cell" / "thermalEqui.csv"), 1);
  double generated = 0.0;
  for (std::size_t k = 1; k < first.size(); ++k) {
    generated +=
        0.5 * (first[k][15] + first[k - 1][15]) * (first[k][kX] - first[k - 1][kX]) * kCmPerMicron;
  }
  EXPECT_LE(jsc, kElementaryChargeC * generated * kMilliampPerAmp * 1.001);
}

TEST(SiliconExample, BuiltInPotentialAndIdealDiode) {
  ScratchDir dir("example-silicon-diode");
  const std::filesystem::path source = std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples";
  std::filesystem::copy(source / "silicon", dir.path() / "silicon");
  const std::filesystem::path run = dir.path() / "silicon";
  std::filesystem::remove_all(run / "output");
  ASSERT_EQ(runPvstack(run, {"dark.amb", "cell.dev"}).status, 0);
  ASSERT_EQ(runPvstack(run, {"dark-iv.amb", "cell.dev"}).status, 0);
  // Built-in potential kT ln(Na Nd / ni^2) of the 1e19 / 1e16 junction; the defect charge
  // (1e16 acceptor-like states in the emitter) moves it by well under a millivolt.
  const double kT = 300 * kBoltzmannEvPerK;
  const double ni2 = 2.8e19 * 1.04e19 * std::exp(-1.12 / kT);
  const auto rows = csvRows(readText(run / "output" / "dark_cell" / "thermalEqui.csv"), 1);
  EXPECT_NEAR(rows.back()[kEc] - rows.front()[kEc], kT * std::log(1e19 * 1e16 / ni2), 3e-3);
  // Diffusion current of a long-base diode: ideality factor between 1 and 2 at 0.5-0.6 V.
  const auto points = csvRows(readText(run / "output" / "dark-iv_cell" / "IV.csv"), 5);
  const auto at = [&](double v) {
    for (const auto& p : points) {
      if (std::fabs(p[0] - v) < 1e-9) return std::fabs(p[1]);
    }
    return 0.0;
  };
  const double ideality = 0.1 / kT / std::log(at(0.6) / at(0.5));
  EXPECT_GT(ideality, 1.0);
  EXPECT_LT(ideality, 2.0);
}

// Pinned figures: voc, jsc, ff, pmax, light J at 0.38 and 0.54 V, dark J at 0.35 V and at the end.
const Example kExamples[] = {
    {"silicon",
     1.12,
     0.877,
     43.8,
     {{0.6149335376882741, 29.676101734269086, 83.11074232328053, 15.166738264690366, 29.6597,
       28.0866, -0.00100749, -11795.5},
      {0.6149335003739097, 29.67609182829017, 83.11074007702943, 15.166731871747361, 29.6597,
       28.0865, -0.00100749, -11795.5}}},
    {"cdte",
     1.5,
     1.23,
     29.0,
     {{0.870312054463264, 23.80478959026717, 76.36370929674962, 15.820724274416138, 23.6233,
       23.4426, -0.00027625, -505.088},
      {0.8702542106459508, 23.756759706482338, 76.36273750479843, 15.787553201902663, 23.5755,
       23.3949, -0.00027625, -504.912}}},
    {"cigs",
     1.15,
     0.904,
     42.4,
     {{0.6406786575878282, 35.93616173250466, 77.54980811147685, 17.854704776084688, 34.8179,
       33.0459, -4.60155e-08, -0.000365244},
      {0.6406953323810894, 35.93206667485793, 77.39705461676446, 17.817968657054408, 34.8115,
       32.9962, -3.91479e-08, -0.000290287}}},
    {"asi",
     1.75,
     1.46,
     20.7,
     {{0.9586452253251355, 17.967726502061446, 75.95307081169854, 13.08266976780447, 17.8093,
       17.6623, 3.50278e-05, 699.441},
      {0.9586413308968555, 17.967970843920728, 75.95307732865106, 13.082795652511223, 17.8096,
       17.6625, 3.50284e-05, 699.656}}},
};

INSTANTIATE_TEST_SUITE_P(Bundled, Examples,
                         ::testing::Combine(::testing::ValuesIn(kExamples),
                                            ::testing::Values(0, 1)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "Mode" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace pvstack
