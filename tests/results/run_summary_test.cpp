// SPDX-License-Identifier: MIT
// summary.json of real runs, checked against what the same run prints and writes.
#include "results/run_summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "../app/run_pvstack.h"
#include "../app/test_devices.h"

namespace pvstack {
namespace {

using nlohmann::json;
using testing::csvRows;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

// Console and result files carry six significant digits.
constexpr double kPrintedRel = 5e-6;
constexpr double kTightRel = 1e-9;

// A p+ front on an n base: the mirror of testing::junctionDevice(), whose front is n+.
std::string pOnNDevice() {
  return testing::deviceXml(testing::layerXml("0.2", "0", "1e18", "1", "10") +
                                testing::layerXml("1", "1e16", "0", "1", "20"),
                            "2");
}

// 0, 0.05, ..., 0.8 V: past the open-circuit voltage of the n+/p cell under kSpectrum.
std::string lightVoltages() {
  std::ostringstream out;
  for (int k = 0; k <= 16; ++k) out << 0.05 * k << "\n";
  return out.str();
}

// Two wavelengths that the layer table absorbs, 300 and 100 W/m^2: 40 mW/cm^2 in all.
const char* kSpectrum = "500 300\n600 100\n";
constexpr double kSpectrumMwPerCm2 = 40.0;

json readSummary(const std::filesystem::path& folder) {
  return json::parse(readText(folder / kSummaryFileName));
}

// Voc, Jsc, FF and the efficiency from the console line "Voc:..v Jsc:..mA/cm2 FF:..% Effi:..%".
std::vector<double> consoleFigures(const std::string& out) {
  const std::size_t at = out.find("Voc:");
  double voc = 0, jsc = 0, ff = 0, eff = 0;
  EXPECT_EQ(std::sscanf(out.c_str() + at, "Voc:%lfv Jsc:%lfmA/cm2 FF:%lf%% Effi:%lf%%", &voc, &jsc,
                        &ff, &eff),
            4)
      << out;
  return {voc, jsc, ff, eff};
}

void expectNear(double actual, double expected, double rel, const char* what) {
  EXPECT_NEAR(actual, expected, rel * std::fabs(expected) + 1e-12) << what;
}

TEST(RunSummary, LightRunHoldsTheConsoleFiguresThePowerOfTheSpectrumAndTheTrueEfficiency) {
  ScratchDir dir("summary-light");
  writeText(dir.path() / "sun.spe", kSpectrum);
  writeText(dir.path() / "light.amb",
            "1\nsun.spe\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n" + lightVoltages());
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  const auto r = runPvstack(dir.path(), {"light.amb", "pn.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto folder = dir.path() / "output" / "light_pn";
  const json s = readSummary(folder);

  EXPECT_EQ(s["status"], "solved");
  EXPECT_EQ(s["exit_status"], 0);
  EXPECT_EQ(s["program"]["version"], kProgramVersion);
  EXPECT_EQ(s["inputs"]["ambient"], "light.amb");
  EXPECT_EQ(s["inputs"]["device"], "pn.dev");
  EXPECT_TRUE(s["inputs"]["settings"].is_null());
  EXPECT_EQ(s["solver_settings"]["max_iterations"], 300);
  EXPECT_EQ(s["conditions"]["light"], "spectrum");
  EXPECT_TRUE(s["result_files_written"].get<bool>());
  // thermalEqui.csv has one row per node of the shared-node mesh.
  const auto profile = csvRows(readText(folder / "thermalEqui.csv"), 1);
  EXPECT_EQ(s["device"]["node_count"], profile.size());
  const auto boundaries = s["device"]["layer_boundaries_um"].get<std::vector<double>>();
  ASSERT_EQ(boundaries.size(), 3u);
  EXPECT_NEAR(boundaries[0], 0.0, 1e-12);
  EXPECT_NEAR(boundaries[1], 0.2, 1e-9);
  EXPECT_NEAR(boundaries[2], profile.back()[0], 1e-5);

  // The figures equal the console's and IV.csv's (six digits there).
  const auto printed = consoleFigures(r.out);
  const json& fom = s["figures_of_merit"];
  expectNear(fom["Voc_V"], printed[0], kPrintedRel, "Voc");
  expectNear(fom["Jsc_mA_per_cm2"], printed[1], kPrintedRel, "Jsc");
  expectNear(fom["FF_percent"], printed[2], kPrintedRel, "FF");
  expectNear(fom["Pmax_mW_per_cm2"], printed[3], kPrintedRel, "Pmax");
  expectNear(fom["efficiency_at_100_mW_per_cm2_percent"], printed[3], kPrintedRel, "Effi");
  const auto iv = csvRows(readText(folder / "IV.csv"), 5);
  // max_point is the fourth line: "max_point,<k>".
  const std::string ivText = readText(folder / "IV.csv");
  const int k = std::stoi(ivText.substr(ivText.find("max_point,") + 10));
  expectNear(fom["Vmp_V"], iv[k][0], kPrintedRel, "Vmp");
  expectNear(fom["Jmp_mA_per_cm2"], iv[k][1], kPrintedRel, "Jmp");
  expectNear(fom["Pmax_mW_per_cm2"], iv[k][0] * iv[k][1], 2 * kPrintedRel, "Vmp Jmp");
  // Pin from the spectrum's own powers; the efficiency is Pmax / Pin.
  expectNear(fom["Pin_mW_per_cm2"], kSpectrumMwPerCm2, kTightRel, "Pin");
  expectNear(fom["efficiency_percent"],
             fom["Pmax_mW_per_cm2"].get<double>() / kSpectrumMwPerCm2 * 100, kTightRel,
             "efficiency");
  // 40 mW/cm^2 is not one sun: the console figure is noted on stderr.
  EXPECT_NE(r.err.find("pvstack: note: the spectrum carries 40 mW/cm2, not 100"), std::string::npos)
      << r.err;

  ASSERT_EQ(s["stages"].size(), 3u);
  EXPECT_EQ(s["stages"][0]["name"], "equilibrium");
  EXPECT_EQ(s["stages"][1]["name"], "short_circuit");
  EXPECT_EQ(s["stages"][2]["name"], "light_sweep");
  for (const auto& stage : s["stages"]) EXPECT_EQ(stage["status"], "solved") << stage;
  EXPECT_EQ(s["stages"][2]["points_solved"], iv.size());
  EXPECT_EQ(s["stages"][2]["points_requested"], iv.size());
  EXPECT_GE(s["bias_point_solves"].get<int>(), static_cast<int>(iv.size()) + 1);
  // Every solve takes at least one Newton iteration, a sweep point seldom more than a handful.
  EXPECT_GE(s["newton_iterations"].get<long>(), s["bias_point_solves"].get<long>());
  EXPECT_LE(s["newton_iterations"].get<long>(), 10 * s["bias_point_solves"].get<long>());
  EXPECT_GT(s["run_seconds"].get<double>(), 0.0);
}

TEST(RunSummary, BundledSunCarriesOneHundredMilliwattsAndGetsNoNote) {
  ScratchDir dir("summary-am15");
  const std::string spectrum = std::string(PVSTACK_SOURCE_DIR) + "/examples/am15g.spe";
  writeText(dir.path() / "light.amb",
            "1\n" + spectrum + "\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n" + lightVoltages());
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  const auto r = runPvstack(dir.path(), {"light.amb", "pn.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const json s = readSummary(dir.path() / "output" / "light_pn");
  // The file's header: its powers add up to 1000.37 W/m^2.
  EXPECT_NEAR(s["figures_of_merit"]["Pin_mW_per_cm2"].get<double>(), 100.037, 0.001);
  EXPECT_EQ(r.err.find("pvstack: note: the spectrum carries"), std::string::npos) << r.err;
}

TEST(RunSummary, GenerationTableHasNoIncidentPowerAndNoTrueEfficiency) {
  ScratchDir dir("summary-gen");
  writeText(dir.path() / "g.gen", "0 1e21\n1 1e20\n");
  writeText(dir.path() / "light.amb",
            "1\ng.gen\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n" + lightVoltages());
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  const auto r = runPvstack(dir.path(), {"light.amb", "pn.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const json s = readSummary(dir.path() / "output" / "light_pn");
  EXPECT_EQ(s["conditions"]["light"], "generation_table");
  EXPECT_TRUE(s["figures_of_merit"]["Pin_mW_per_cm2"].is_null());
  EXPECT_TRUE(s["figures_of_merit"]["efficiency_percent"].is_null());
  EXPECT_GT(s["figures_of_merit"]["Pmax_mW_per_cm2"].get<double>(), 0.0);
  EXPECT_NE(r.err.find("pvstack: note: the light comes from a generation table"), std::string::npos)
      << r.err;
}

// Dark runs: no figures of merit, and the factor that turns the stored currents into the
// generation-positive convention makes the forward current negative whichever contact is n-type.
struct DarkCase {
  const char* name;
  std::string (*device)();
  int expectedSign;  // n-front: the solver's sign is already that convention
};

void PrintTo(const DarkCase& c, std::ostream* os) { *os << c.name; }

class DarkSummary : public ::testing::TestWithParam<DarkCase> {};

TEST_P(DarkSummary, ForwardCurrentIsNegativeInTheGenerationPositiveConvention) {
  const DarkCase& c = GetParam();
  ScratchDir dir(std::string("summary-dark-") + c.name);
  writeText(dir.path() / "iv.amb", std::string(testing::kDarkAmbient) + "0\n0.3\n0.5\n");
  writeText(dir.path() / "cell.dev", c.device());
  const auto r = runPvstack(dir.path(), {"iv.amb", "cell.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto folder = dir.path() / "output" / "iv_cell";
  const json s = readSummary(folder);
  EXPECT_TRUE(s["figures_of_merit"].is_null());
  EXPECT_EQ(s["conditions"]["light"], "none");
  EXPECT_EQ(s["stages"][1]["name"], "dark_sweep");
  EXPECT_EQ(s["stages"][1]["status"], "solved");
  const int sign = s["current_sign_generation_positive"];
  EXPECT_EQ(sign, c.expectedSign);
  const auto iv = csvRows(readText(folder / "IV.csv"), 5);
  ASSERT_EQ(iv.size(), 3u);
  EXPECT_LT(sign * iv[2][1], 0.0) << "forward current at 0.5 V: " << iv[2][1];
}

INSTANTIATE_TEST_SUITE_P(Contacts, DarkSummary,
                         ::testing::Values(DarkCase{"n_front", testing::junctionDevice, 1},
                                           DarkCase{"p_front", pOnNDevice, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs whose stages fail or are skipped still leave summary.json, with the status of each stage.
struct FailureCase {
  const char* name;
  const char* ambient;
  const char* settings;
  int exitStatus;
  std::vector<std::pair<std::string, std::string>> stages;  // name, status
  const char* failedStage;                                  // its message is the stderr text
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedRunSummary : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedRunSummary, RecordsEveryStageWithItsStatus) {
  const FailureCase& c = GetParam();
  ScratchDir dir(std::string("summary-failed-") + c.name);
  writeText(dir.path() / "sun.spe", kSpectrum);
  writeText(dir.path() / "run.amb", c.ambient);
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  writeText(dir.path() / "s.txt", c.settings);
  const auto r = runPvstack(dir.path(), {"run.amb", "pn.dev", "s.txt"});
  ASSERT_EQ(r.status, c.exitStatus) << r.out << r.err;
  const json s = readSummary(dir.path() / "output" / "run_pn");
  EXPECT_EQ(s["exit_status"], c.exitStatus);
  EXPECT_EQ(s["status"], c.exitStatus == 0 ? "solved" : "failed");
  EXPECT_EQ(s["inputs"]["settings"], "s.txt");
  ASSERT_EQ(s["stages"].size(), c.stages.size()) << s["stages"];
  for (std::size_t k = 0; k < c.stages.size(); ++k) {
    EXPECT_EQ(s["stages"][k]["name"], c.stages[k].first);
    EXPECT_EQ(s["stages"][k]["status"], c.stages[k].second) << s["stages"][k];
    if (c.stages[k].first == c.failedStage) {
      // The stderr report is "pvstack: error: <folder>: <message>".
      EXPECT_NE(r.err.find(": " + s["stages"][k]["message"].get<std::string>() + "\n"),
                std::string::npos)
          << r.err;
    }
  }
}

const FailureCase kFailureCases[] = {
    // One iteration is not enough for 0.4 V: the sweep stops after its first point.
    {"dark_sweep",
     "0\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n0\n0.4\n",
     "0 1\n",
     2,
     {{"equilibrium", "solved"}, {"dark_sweep", "failed"}},
     "dark_sweep"},
    // The short circuit fails: no result files, but the summary says so.
    {"short_circuit",
     "1\nsun.spe\n300\n1 x\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n0\n0.4\n",
     "0 1\n",
     2,
     {{"equilibrium", "solved"},
      {"short_circuit", "failed"},
      {"light_sweep", "skipped"},
      {"qe_scan", "skipped"}},
     "short_circuit"},
    // Solver mode 2 computes no sweep point.
    {"mode_two",
     "0\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n0\n0.4\n",
     "2\n",
     0,
     {{"equilibrium", "solved"}, {"dark_sweep", "skipped"}},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Stages, FailedRunSummary, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every --set value is recorded as given, in order (a later one of the same key won), and the
// settings recorded are those in force after them; a run without any records an empty list.
TEST(RunSummary, RecordsEveryOverrideAsGivenAndTheSettingsInForce) {
  ScratchDir dir("summary-overrides");
  writeText(dir.path() / "iv.amb", std::string(testing::kDarkAmbient) + "0\n0.1\n");
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  const auto r = runPvstack(dir.path(), {"--set", "layer2.acceptors=2e16", "--set",
                                         "settings.tolerance=1e-6", "--set=layer2.acceptors= 3e16",
                                         "--set", "ambient.temperature=310", "iv.amb", "pn.dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json s = readSummary(dir.path() / "output" / "iv_pn");
  EXPECT_EQ(s["overrides"], json::parse(R"([{"key":"layer2.acceptors","value":"2e16"},
                                             {"key":"settings.tolerance","value":"1e-6"},
                                             {"key":"layer2.acceptors","value":"3e16"},
                                             {"key":"ambient.temperature","value":"310"}])"));
  EXPECT_EQ(s["solver_settings"]["tolerance_eV"], 1e-6);
  EXPECT_EQ(s["conditions"]["temperature_K"], 310.0);

  ASSERT_EQ(runPvstack(dir.path(), {"-o", "plain", "iv.amb", "pn.dev"}).status, 0);
  const json plain = readSummary(dir.path() / "plain");
  EXPECT_TRUE(plain["overrides"].is_array());
  EXPECT_TRUE(plain["overrides"].empty());
}

TEST(RunSummary, DarkSweepFailureCountsThePointsBeforeIt) {
  ScratchDir dir("summary-dark-count");
  writeText(dir.path() / "iv.amb", std::string(testing::kDarkAmbient) + "0\n0.4\n");
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  writeText(dir.path() / "s.txt", "0 1\n");
  const auto r = runPvstack(dir.path(), {"iv.amb", "pn.dev", "s.txt"});
  ASSERT_EQ(r.status, 2);
  const json s = readSummary(dir.path() / "output" / "iv_pn");
  EXPECT_EQ(s["stages"][1]["points_solved"], 1);
  EXPECT_EQ(s["stages"][1]["points_requested"], 2);
  EXPECT_TRUE(s["result_files_written"].get<bool>());
}

// The light intensity is written among the conditions only when it is not 1, so that a run at
// the file's own light keeps its summary as it was.
TEST(RunSummary, ConditionsNameTheLightIntensityOnlyWhenItIsNotOne) {
  RunSummary s;
  s.illuminated = true;
  EXPECT_FALSE(json::parse(summaryJson(s))["conditions"].contains("light_intensity"));
  s.lightIntensity = 0.25;
  const json conditions = json::parse(summaryJson(s))["conditions"];
  EXPECT_EQ(conditions["light_intensity"], 0.25);
  EXPECT_EQ(conditions["light"], "spectrum");
}

TEST(RunSummary, NoteOnlyWhenTheSpectrumIsMoreThanOnePercentOffOneSun) {
  RunSummary s;
  s.illuminated = true;
  s.figures = FiguresOfMerit{0.6, 30.0, 80.0, 14.4, 0.5, 28.8};
  for (const auto& [pin, noted] :
       {std::pair{100.0, false}, std::pair{100.99, false}, std::pair{99.01, false},
        std::pair{101.1, true}, std::pair{50.0, true}}) {
    s.incidentPowerMwPerCm2 = pin;
    EXPECT_EQ(efficiencyNote(s).has_value(), noted) << pin;
  }
  s.incidentPowerMwPerCm2 = 50.0;
  EXPECT_NEAR(*trueEfficiencyPercent(s), 28.8, 1e-12);
  s.figures.reset();
  EXPECT_FALSE(efficiencyNote(s).has_value()) << "no figures, no note";
}

}  // namespace
}  // namespace pvstack
