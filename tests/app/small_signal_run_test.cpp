// SPDX-License-Identifier: MIT
// The C-V and C-f options run end to end: the real executable on the Schottky diode example,
// its CV.csv, CF.csv and summary.json read back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "run_pvstack.h"

namespace pvstack {
namespace {

using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

constexpr double kVacuumPermittivity = 8.8541878128e-14;  // F/cm

const std::filesystem::path kDevice =
    std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples" / "schottky" / "diode.dev";

// Rows of a table whose undefined cells are empty (read as NaN), header skipped.
std::vector<std::vector<double>> tableRows(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::istringstream cells(line + ",");
    std::string cell;
    while (std::getline(cells, cell, ',')) row.push_back(cell.empty() ? NAN : std::stod(cell));
    rows.push_back(row);
  }
  return rows;
}

// Dark, 300 K, barriers Ec - EF = 0.7 eV (Schottky) and 0.2055 eV (ohmic on 1e16 donors,
// kT ln(Nc/Nd)), thermionic velocities, reverse bias from -1 V to 0 and one forward point.
std::string ambientText() {
  std::string text = "0\n300\n0\n1\n0.7 0.2055\n1e7 1e7 0\n1e7 1e7 0\n";
  for (int k = -10; k <= 2; ++k) text += std::to_string(0.1 * k) + "\n";
  return text;
}

// Without the deep level the diode is the textbook Schottky contact: the Mott-Schottky fit in
// summary.json gives the 1e16 donors (within 1e-3) and Vbi = 0.7 - 0.2055 V (within 5 mV);
// CV.csv has a row per voltage and CF.csv one per voltage and frequency, with a conservation
// spread far below the limit.
TEST(SmallSignalRun, SchottkyDiodeTablesAndMottSchottkyFit) {
  ScratchDir dir("small-signal");
  writeText(dir.path() / "dark.amb", ambientText());
  const testing::RunResult r =
      runPvstack(dir.path(), {"dark.amb", kDevice.string(), "-o", "out", "--cv-freq", "1e5", "--cf",
                              "1e3:1e6:2", "--set", "layer1.defect1.density=0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto cv = tableRows(readText(dir.path() / "out" / "CV.csv"));
  ASSERT_EQ(cv.size(), 13u);
  for (const auto& row : cv) {
    ASSERT_EQ(row.size(), 12u);
    EXPECT_EQ(row[1], 1e5);
    EXPECT_LT(row[11], 1e-8);
  }
  EXPECT_EQ(tableRows(readText(dir.path() / "out" / "CF.csv")).size(), 13u * 7u);
  const auto summary = nlohmann::json::parse(readText(dir.path() / "out" / "summary.json"));
  const auto& fit = summary["small_signal"]["mott_schottky"];
  EXPECT_NEAR(fit["doping_per_cm3"].get<double>() / 1e16, 1.0, 1e-3);
  EXPECT_NEAR(fit["built_in_V"].get<double>(), 0.7 - 0.2055, 5e-3);
  EXPECT_EQ(fit["points"].get<int>(), 11);
  EXPECT_EQ(summary["small_signal"]["capacitance_steps"].size(), 13u);
  // The diode's thermionic conductance and its capacitance are resolved at every point.
  for (const char* table : {"cv", "cf"}) {
    const auto& below = summary["small_signal"]["below_resolution"][table];
    EXPECT_EQ(below["conductance"].get<int>(), 0) << table;
    EXPECT_EQ(below["capacitance"].get<int>(), 0) << table;
    EXPECT_TRUE(below["largest_resolution_S_per_cm2"].is_null()) << table;
  }
}

// The diode with a 50 nm front layer of the same silicon but eps 4 (no deep level): the free
// carriers are fewest there, by the metal, but the depletion edge moves in the substrate behind
// it. With D = q N (W - x) through both layers, 1/C = d/eps_front + (W - d)/eps_substrate and
// d(1/C^2)/dV = -2/(q eps_substrate N) exactly: the Mott-Schottky line gives the 1e16 donors
// with the substrate's permittivity (the front layer's would read 2.9 times as many), and
// summary.json names that layer. The diode of 1e13 donors is depleted through (C = eps/L):
// its fit is flagged, in summary.json and with a warning, and the run still succeeds.
TEST(SmallSignalRun, MottSchottkyRestsOnTheLayerWhereTheDepletionEdgeMoves) {
  ScratchDir dir("small-signal-layers");
  std::string device = readText(kDevice);
  const std::size_t from = device.find("  <Material");
  const std::size_t to = device.find("</Material>") + std::string("</Material>\n").size();
  std::string front = device.substr(from, to - from);
  front.replace(front.find("name=\"substrate\" thickness=\"2\""),
                std::string("name=\"substrate\" thickness=\"2\"").size(),
                "name=\"front\" thickness=\"0.05\"");
  front.replace(front.find("<EpsR>11.7</EpsR>"), std::string("<EpsR>11.7</EpsR>").size(),
                "<EpsR>4</EpsR>");
  device.insert(from, front);
  device.replace(device.find("layers=\"1\""), std::string("layers=\"1\"").size(), "layers=\"2\"");
  writeText(dir.path() / "layered.dev", device);
  writeText(dir.path() / "dark.amb", ambientText());
  const testing::RunResult r =
      runPvstack(dir.path(), {"dark.amb", "layered.dev", "-o", "out", "--cv-freq", "1e5", "--set",
                              "layer1.defect1.density=0", "--set", "layer2.defect1.density=0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  const auto summary = nlohmann::json::parse(readText(dir.path() / "out" / "summary.json"));
  const auto& fit = summary["small_signal"]["mott_schottky"];
  EXPECT_NEAR(fit["doping_per_cm3"].get<double>() / 1e16, 1.0, 1e-2);
  EXPECT_EQ(fit["permittivity"]["layer"], 2);
  EXPECT_EQ(fit["permittivity"]["layer_name"], "substrate");
  EXPECT_NEAR(fit["permittivity"]["relative"].get<double>(), 11.7, 1e-9);
  EXPECT_TRUE(fit["depletion_line"].get<bool>());
  EXPECT_GT(fit["r_squared"].get<double>(), 0.999);
  // Every row's W = eps/C is the substrate's.
  const auto cv = tableRows(readText(dir.path() / "out" / "CV.csv"));
  for (const auto& row : cv) {
    EXPECT_NEAR(row[6], 11.7 * kVacuumPermittivity / (row[2] * 1e-9) * 1e4, 1e-4 * row[6]);
  }

  // Depleted through: the back barrier of 1e13 donors, kT ln(Nc/Nd) = 0.384 eV.
  std::string text = ambientText();
  text.replace(text.find("0.7 0.2055"), std::string("0.7 0.2055").size(), "0.7 0.384");
  writeText(dir.path() / "depleted.amb", text);
  const testing::RunResult d = runPvstack(
      dir.path(), {"depleted.amb", kDevice.string(), "-o", "depleted", "--cv-freq", "1e5", "--set",
                   "layer1.defect1.density=0", "--set", "layer1.donors=1e13"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.err.find("pvstack: warning: the Mott-Schottky fit over -1 to 0 V is no depletion "
                       "line"),
            std::string::npos)
      << d.err;
  const auto depleted = nlohmann::json::parse(readText(dir.path() / "depleted" / "summary.json"));
  EXPECT_FALSE(depleted["small_signal"]["mott_schottky"]["depletion_line"].get<bool>());
}

// Heavily doped (5e18), the diode's field passes 5e5 V/cm where the deep level sits: its
// capture is field-enhanced, and the analysis linearises that capture like the rest, at every
// point of the sweep, with the total current conserved (spread far below the limit).
TEST(SmallSignalRun, FieldEnhancedCaptureIsAnalysedAtEveryPoint) {
  ScratchDir dir("small-signal-field-enhanced");
  writeText(dir.path() / "dark.amb", ambientText());
  const testing::RunResult r =
      runPvstack(dir.path(), {"dark.amb", kDevice.string(), "-o", "out", "--cv-freq", "1e6",
                              "--set", "layer1.donors=5e18"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto cv = tableRows(readText(dir.path() / "out" / "CV.csv"));
  ASSERT_EQ(cv.size(), 13u);
  for (const auto& row : cv) {
    EXPECT_GT(row[2], 0.0);
    EXPECT_LT(row.back(), 1e-9);
  }
}

// Values whose tables cannot be finite (a capacitance that underflows to 0 behind a 1e300 ohm
// cm2 series resistance, a conductance over an angular frequency that underflows): the run
// fails (status 2) naming the first value that is not a number, and writes no table.
TEST(SmallSignalRun, ExtremeRequestsWriteNoTableThatIsNotFinite) {
  ScratchDir dir("small-signal-extreme");
  writeText(dir.path() / "dark.amb", ambientText());
  struct Case {
    std::vector<std::string> options;
    const char* table;
    const char* value;
  };
  for (const Case& c : {Case{{"--cv-freq", "1e-320"}, "CV.csv", "G/w (nF/cm2) at -1 V, "},
                        Case{{"--cv-freq", "1e6", "--ac-series", "1e300"},
                             "CV.csv",
                             "1/C^2 (cm4/F2) at -1 V, 1e+06 Hz is inf"},
                        Case{{"--cf-list", "1e-320,1e3"}, "CF.csv", "G/w (nF/cm2) at -1 V, "}}) {
    std::vector<std::string> args = {"dark.amb", kDevice.string(), "-o", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const testing::RunResult r = runPvstack(dir.path(), args);
    EXPECT_EQ(r.status, 2) << c.value;
    EXPECT_NE(r.err.find(std::string("pvstack: error: out/") + c.table + ": " + c.value),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the table is not written"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / c.table)) << c.value;
  }
}

// The CdTe example under light: its thin CdS window (1.1e18 donors on a nanometre mesh)
// carries node balances whose terms reach 1e15 A/cm^3 per eV, and their round-off adds up along
// the layer to a few 1e-4 of the admittance. The conservation check allows for that
// accumulation and still passes every point; the capacitance falls with frequency as the
// deep states stop following.
TEST(SmallSignalRun, CdTeCellUnderLightPassesTheConservationCheck) {
  ScratchDir dir("small-signal-cdte");
  // The ambient file names the spectrum as ../am15g.spe: the example's layout, rebuilt.
  const std::filesystem::path examples = std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples";
  std::filesystem::create_directories(dir.path() / "cdte");
  std::filesystem::copy_file(examples / "am15g.spe", dir.path() / "am15g.spe");
  for (const char* file : {"light.amb", "cell.dev"}) {
    std::filesystem::copy_file(examples / "cdte" / file, dir.path() / "cdte" / file);
  }
  const testing::RunResult r =
      runPvstack(dir.path() / "cdte", {"light.amb", "cell.dev", "-o", "../out", "--cf-list",
                                       "1e2,1e4,1e6", "--set", "ambient.voltages=0,0.4"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto cf = tableRows(readText(dir.path() / "out" / "CF.csv"));
  ASSERT_EQ(cf.size(), 6u);
  for (std::size_t k = 0; k < cf.size(); ++k) {
    EXPECT_LT(cf[k][11], 1e-6);
    EXPECT_GT(cf[k][2], 0.0);
    if (k % 3 != 0) {
      EXPECT_LT(cf[k][2], cf[k - 1][2]);
    }
  }
}

TEST(SmallSignalRun, UnusableRequestsAreInputErrors) {
  ScratchDir dir("small-signal-errors");
  writeText(dir.path() / "dark.amb", ambientText());
  writeText(dir.path() / "mode1.txt", "1\n");
  writeText(dir.path() / "novoltage.amb", "0\n300\n0\n1\n0.7 0.2055\n1e7 1e7 0\n1e7 1e7 0\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c :
       {Case{{"dark.amb", kDevice.string(), "mode1.txt", "--cv-freq", "1e5"},
             "--cv-freq: the small-signal analysis linearises the coupled solver; it needs solver "
             "mode 0 (the settings file chooses mode 1)"},
        Case{{"novoltage.amb", kDevice.string(), "--cf-list", "1e3"},
             "--cf: the ambient file novoltage.amb lists no voltage to analyse"},
        Case{{"dark.amb", kDevice.string(), "--cv-freq", "-5"},
             "--cv-freq \"-5\": give one frequency > 0 Hz, e.g. --cv-freq 1e5"},
        Case{{"dark.amb", kDevice.string(), "--cv-freq", "1e100"},
             "--cv-freq \"1e100\": above 1e15 Hz (optical frequencies)"},
        Case{{"dark.amb", kDevice.string(), "--cf-list", "1e3,2e15"},
             "--cf-list \"2e15\": above 1e15 Hz"},
        Case{{"dark.amb", kDevice.string(), "--cf", "1e3:1e300:2"},
             "--cf \"1e3:1e300:2\": above 1e15 Hz"},
        Case{{"dark.amb", kDevice.string(), "--ac-shunt", "0", "--cv-freq", "1"},
             "--ac-shunt \"0\": give a resistance in ohm cm2, > 0"}}) {
    const testing::RunResult r = runPvstack(dir.path(), c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(std::string("pvstack: error: ") + c.message), std::string::npos) << r.err;
  }
}

// The bundled Schottky example's figures held to 1e-6 (CV.csv's printed cells to 1e-5), so a
// change of any number of the small-signal analysis shows; a change of a pin is recorded in
// CHANGES.md with its before and after.
TEST(SmallSignalRun, SchottkyExamplePinned) {
  ScratchDir dir("small-signal-example");
  const std::filesystem::path source =
      std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples" / "schottky";
  std::filesystem::copy_file(source / "cv.amb", dir.path() / "cv.amb");
  std::filesystem::copy_file(source / "diode.dev", dir.path() / "diode.dev");
  const testing::RunResult r =
      runPvstack(dir.path(), {"-q", "-o", "out", "--cv-freq", "1e6", "cv.amb", "diode.dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto summary = nlohmann::json::parse(readText(dir.path() / "out" / "summary.json"));
  const auto& fit = summary["small_signal"]["mott_schottky"];
  EXPECT_NEAR(fit["doping_per_cm3"].get<double>(), 7738285264159525.0, 1e-6 * 7.74e15);
  EXPECT_NEAR(fit["built_in_V"].get<double>(), 0.6344184934235173, 1e-6 * 0.634);
  EXPECT_NEAR(fit["r_squared"].get<double>(), 0.9996047342817983, 1e-9);
  const auto cv = tableRows(readText(dir.path() / "out" / "CV.csv"));
  ASSERT_FALSE(cv.empty());
  EXPECT_EQ(cv.front()[0], -1.0);
  EXPECT_NEAR(cv.front()[2], 20.0378, 1e-5 * 20.0378);        // C, nF/cm^2
  EXPECT_NEAR(cv.front()[3], 0.00142607, 1e-5 * 0.00142607);  // G, S/cm^2
}

}  // namespace
}  // namespace pvstack
