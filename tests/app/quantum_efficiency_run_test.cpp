// SPDX-License-Identifier: MIT
// The quantum-efficiency scan through the executable: under bias light on the CIGS example, as
// it always was without the options, and the options' bad values.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "io/ambient.h"
#include "run/quantum_efficiency.h"
#include "run_pvstack.h"

namespace pvstack {
namespace {

using nlohmann::json;
using testing::csvRows;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

const std::filesystem::path kExamples = std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples";

// An example's light ambient with the scan asked for (QE flag 1).
std::string scanAmbient(const char* example) {
  std::string text = readText(kExamples / example / "light.amb");
  const std::string spectrum = "../am15g.spe\n300\n0\n";
  const std::size_t at = text.find(spectrum);
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, spectrum.size(), (kExamples / "am15g.spe").string() + "\n300\n1 qe\n");
}

class CigsScan : public ::testing::Test {
 protected:
  void SetUp() override {
    writeText(dir_.path() / "light.amb", scanAmbient("cigs"));
    writeText(dir_.path() / "dark.amb", "0\n300\n1 qe\n0\n1e7 1e7 0.05 1e7 1e7 0.8\n0\n");
  }
  std::string device() const { return (kExamples / "cigs" / "cell.dev").string(); }
  json summary(const std::string& folder) const {
    return json::parse(readText(dir_.path() / folder / "summary.json"));
  }
  ScratchDir dir_{"qe-cigs"};
};

TEST_F(CigsScan, UnderBiasLightTheQuantumEfficiencyTimesTheSpectrumGivesTheJsc) {
  const auto r =
      runPvstack(dir_.path(), {"-q", "-o", "bias", "--qe-bias", "light", "light.amb", device()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("note"), std::string::npos) << r.err;
  const std::vector<std::vector<double>> rows = csvRows(readText(dir_.path() / "bias/QE.csv"), 1);
  std::vector<double> wavelengths, qe;
  for (const auto& row : rows) {
    wavelengths.push_back(row.at(0));
    qe.push_back(row.at(1));
  }
  ASSERT_EQ(wavelengths, defaultQeWavelengthsNm());
  Ambient a;
  std::ostringstream dropped;
  Console console(dropped);
  Diagnostics diagnostics(dropped);
  ASSERT_TRUE(readAmbientFile((dir_.path() / "light.amb").string(), a, console, diagnostics));
  const json s = summary("bias");
  const double jsc = s["figures_of_merit"]["Jsc_mA_per_cm2"];
  EXPECT_NEAR(collectedCurrentMaCm2(wavelengths, qe, a.spectrumX, a.spectrumY), jsc, 0.02 * jsc);
  const json& c = s["conditions"]["quantum_efficiency_conditions"];
  EXPECT_EQ(c["bias_light"], "light");
  EXPECT_EQ(c["voltage_V"], 0.0);
  EXPECT_EQ(c["wavelengths_nm"]["step"], 20.0);
}

TEST_F(CigsScan, WithoutTheOptionsTheScanIsTheProbeAloneAtZeroVolts) {
  const auto r = runPvstack(dir_.path(), {"-q", "-o", "plain", "light.amb", device()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Values of the dark scan as the program has always written them.
  const std::string text = readText(dir_.path() / "plain/QE.csv");
  for (const char* line : {"WaveLength(nm),QE\n300,0.202232\n", "\n700,0.905662\n",
                           "\n760,0.704613\n", "\n1060,0.401855\n", "\n1400,0.00011041\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(csvRows(text, 1).size(), 56u);
  EXPECT_FALSE(summary("plain")["conditions"].contains("quantum_efficiency_conditions"));
}

// Every wavelength is solved at 0 V applied through the external circuit: with the device at
// Vd = -J Rs (microvolts for the probe's current) the shunt takes Vd / Rsh, so the terminal
// current is the device's times Rsh / (Rs + Rsh) (silicon: a response linear in the light). The
// scan meets the applied voltage to 1e-4 of the solver tolerance: at the tolerance itself the
// shunt's share of the remaining voltage error (5e-9 A/cm2 through 200 ohm cm2) would be 3e-5
// in QE, 5 % of the values beyond 1100 nm.
TEST(QuantumEfficiencyScan, ThroughSeriesAndShuntResistanceItReadsTheDividedCurrent) {
  ScratchDir dir("qe-circuit");
  writeText(dir.path() / "light.amb", scanAmbient("silicon"));
  const std::string device = (kExamples / "silicon" / "cell.dev").string();
  ASSERT_EQ(runPvstack(dir.path(), {"-q", "-o", "plain", "light.amb", device}).status, 0);
  const auto r =
      runPvstack(dir.path(), {"-q", "-o", "circuit", "--set", "ambient.seriesResistance=5", "--set",
                              "ambient.shuntResistance=200", "light.amb", device});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto plain = csvRows(readText(dir.path() / "plain/QE.csv"), 1);
  const auto circuit = csvRows(readText(dir.path() / "circuit/QE.csv"), 1);
  ASSERT_EQ(plain.size(), circuit.size());
  for (std::size_t k = 0; k < plain.size(); ++k) {
    EXPECT_NEAR(circuit[k][1], plain[k][1] * 200.0 / 205.0, 2e-4 * plain[k][1] + 1e-7)
        << plain[k][0] << " nm";
  }
}

TEST_F(CigsScan, BadOptionValuesEndTheRunBeforeItSolves) {
  struct Case {
    std::vector<std::string> options;
    const char* ambient;
    const char* says;
  };
  const Case cases[] = {
      {{"--qe-bias", "sun"}, "light.amb", "--qe-bias \"sun\": give light"},
      {{"--qe-voltage", "half"}, "light.amb", "--qe-voltage \"half\": give the applied voltage"},
      {{"--qe-range=300:1400"}, "light.amb", "--qe-range \"300:1400\": give FIRST:LAST:STEP"},
      {{"--qe-range", "900:300:10"}, "light.amb", "FIRST <= LAST"},
      {{"--qe-range"}, "light.amb", "the option --qe-range needs a value"},
      {{"--qe-bias", "light"}, "dark.amb", "dark.amb is dark; bias light needs an illuminated"},
      {{"--qe-voltage", "0.3", "--set", "ambient.voltages=0"},
       "noscan.amb",
       "--qe-voltage: the ambient file noscan.amb does not ask for the quantum-efficiency scan"},
  };
  writeText(dir_.path() / "noscan.amb", readText(kExamples / "cigs" / "light.amb"));
  for (const Case& c : cases) {
    // The options after the file names: the last one then has no value to take.
    std::vector<std::string> args{"-o", "bad", c.ambient, device()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = runPvstack(dir_.path(), args);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "bad" / "summary.json")) << c.says;
  }
}

}  // namespace
}  // namespace pvstack
