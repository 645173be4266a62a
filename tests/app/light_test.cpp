// SPDX-License-Identifier: MIT
// Illuminated runs of the executable, checked against physics computed from its own output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "device/mesh.h"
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

// An n+/p silicon cell with a long diffusion length (Nt 1e11 cm^-3: about 1 ms) and
// selective contacts: minority carriers meet only 10 cm/s at each contact.
std::string longLifetimeCell() {
  const std::string defects =
      "<D><T>0</T><K>0</K><N>1e11</N><E>0.56</E><W>0</W><S>1e-15</S><S>1e-15</S></D>";
  return testing::deviceXml(testing::layerXml("0.2", "1e18", "0", "1", "10", 1, defects) +
                                testing::layerXml("8", "0", "1e16", "1", "100", 1, defects),
                            "2");
}

// Front electrons 1e7, holes 10; back electrons 10, holes 1e7; no reflections.
const char* kContacts = "1e7 10 0 10 1e7 0\n";

// A small spectrum: the fluxes of three wavelengths that the layer table absorbs.
const char* kSpectrum = "# three lines\n500 100\n600 150\n700 150\n";

std::string voltageList(double step, double last) {
  std::ostringstream out;
  for (double v = 0.0; v <= last + 1e-9; v += step) out << v << "\n";
  return out.str();
}

struct Iv {
  double voc, jsc, ff, efficiency;
  int maxPoint;
  std::vector<double> v, j;
};

Iv readIv(const std::filesystem::path& file) {
  std::istringstream in(readText(file));
  std::string line;
  Iv iv{};
  std::getline(in, line);
  std::getline(in, line);
  std::replace(line.begin(), line.end(), ',', ' ');
  std::istringstream(line) >> iv.voc >> iv.jsc >> iv.ff >> iv.efficiency;
  std::getline(in, line);
  std::getline(in, line);
  iv.maxPoint = std::stoi(line.substr(line.find(',') + 1));
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::size_t comma = line.find(',');
    iv.v.push_back(std::stod(line.substr(0, comma)));
    iv.j.push_back(std::stod(line.substr(comma + 1)));
  }
  return iv;
}

TEST(LightRun, SolarCellFiguresMatchGenerationAndDarkCurve) {
  ScratchDir dir("light-cell");
  writeText(dir.path() / "cell.dev", longLifetimeCell());
  writeText(dir.path() / "sun.spe", kSpectrum);
  writeText(dir.path() / "light.amb",
            std::string("1\nsun.spe\n300\n0\n0\n") + kContacts + voltageList(0.02, 0.8));
  writeText(dir.path() / "dark.amb",
            std::string("0\n300\n0\n0\n") + kContacts + voltageList(0.005, 0.8));
  const auto light = runPvstack(dir.path(), {"light.amb", "cell.dev"});
  ASSERT_EQ(light.status, 0) << light.out << light.err;
  EXPECT_EQ(light.out.rfind("start solve output/light_cell\nFunction:Light Condition\n"
                            "Calculating Jsc ",
                            0),
            0u);
  const auto dark = runPvstack(dir.path(), {"dark.amb", "cell.dev"});
  ASSERT_EQ(dark.status, 0) << dark.out << dark.err;

  const Iv iv = readIv(dir.path() / "output" / "light_cell" / "IV.csv");
  // Jsc against the collected generation: q times the integral of G, from the Generation
  // column of the first sweep point (0 V).
  const auto rows = csvRows(readText(dir.path() / "output" / "light_cell" / "thermalEqui.csv"), 1);
  double generated = 0.0;  // cm^-2 s^-1
  for (std::size_t k = 1; k < rows.size(); ++k) {
    const double dx = (rows[k][0] - rows[k - 1][0]) * kCmPerMicron;
    generated += 0.5 * (rows[k][15] + rows[k - 1][15]) * dx;
  }
  const double collectable = kElementaryChargeC * generated * kMilliampPerAmp;
  EXPECT_NEAR(iv.jsc, collectable, 0.03 * collectable);
  EXPECT_GT(iv.jsc, 5.0);

  // Superposition: Voc is where the dark current reaches Jsc.
  const Iv darkIv = readIv(dir.path() / "output" / "dark_cell" / "IV.csv");
  double vDark = 0.0;
  for (std::size_t k = 1; k < darkIv.j.size(); ++k) {
    const double a = std::fabs(darkIv.j[k - 1]);
    const double b = std::fabs(darkIv.j[k]);
    if (a < iv.jsc && b >= iv.jsc) {
      vDark = darkIv.v[k - 1] +
              (darkIv.v[k] - darkIv.v[k - 1]) * std::log(iv.jsc / a) / std::log(b / a);
    }
  }
  ASSERT_GT(vDark, 0.0);
  EXPECT_NEAR(iv.voc, vDark, 0.010);

  EXPECT_GT(iv.ff, 70.0);
  EXPECT_LT(iv.ff, 90.0);
  // The efficiency is the largest power density, at the point named max_point.
  double best = 0.0;
  for (std::size_t k = 0; k < iv.v.size(); ++k) best = std::max(best, iv.v[k] * iv.j[k]);
  // (The file holds six significant digits.)
  EXPECT_NEAR(iv.efficiency, iv.v[iv.maxPoint] * iv.j[iv.maxPoint], 1e-5 * best);
  EXPECT_NEAR(iv.efficiency, best, 1e-4 * best);
  EXPECT_NEAR(iv.ff, 100 * best / (iv.jsc * iv.voc), 1e-3);
}

TEST(LightRun, GenerationProfileFileDrivesTheCell) {
  // The same cell lit by a generation profile: a uniform 1e20 cm^-3 s^-1 over the whole
  // device, given on a table half as deep (it is stretched to the device thickness).
  ScratchDir dir("light-gen");
  writeText(dir.path() / "cell.dev", longLifetimeCell());
  writeText(dir.path() / "g.gen", "0 1e20\n2.05 1e20\n4.1 1e20\n");
  writeText(dir.path() / "gen.amb", std::string("1\ng.gen\n300\n0\n0\n") + kContacts + "0\n0.3\n");
  const auto r = runPvstack(dir.path(), {"gen.amb", "cell.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Iv iv = readIv(dir.path() / "output" / "gen_cell" / "IV.csv");
  const double collectable = kElementaryChargeC * 1e20 * 8.2 * kCmPerMicron * kMilliampPerAmp;
  EXPECT_NEAR(iv.jsc, collectable, 0.03 * collectable);
  EXPECT_EQ(iv.v.size(), 2u);
  EXPECT_EQ(iv.voc, 0.0);  // no crossing within 0.3 V
  EXPECT_EQ(iv.ff, 0.0);   // written as 0, not as an undefined number
  EXPECT_NE(r.err.find("does not change sign"), std::string::npos);
}

TEST(LightRun, QuantumEfficiencyScan) {
  ScratchDir dir("light-qe");
  writeText(dir.path() / "cell.dev", longLifetimeCell());
  // Dark run with the scan: the quantum-efficiency flag is followed by one ignored word.
  writeText(dir.path() / "qe.amb", std::string("0\n300\n1 scan\n0\n") + kContacts);
  const auto r = runPvstack(dir.path(), {"qe.amb", "cell.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Function: Quantum Efficiency\n\nwavelength:300 nm: "), std::string::npos);
  const auto rows = csvRows(readText(dir.path() / "output" / "qe_cell" / "QE.csv"), 1);
  ASSERT_EQ(rows.size(), 56u);
  EXPECT_EQ(rows.front()[0], 300);
  EXPECT_EQ(rows.back()[0], 1400);
  for (const auto& row : rows) {
    EXPECT_GE(row[1], 0.0);
    EXPECT_LE(row[1], 1.0);
  }
  // Strongly absorbed light near the junction of a long-lifetime cell with selective contacts
  // and no reflection: nearly every photon is collected. Beyond the absorption table the
  // layers are transparent.
  EXPECT_GT(rows[10][1], 0.9);   // 500 nm
  EXPECT_LT(rows[50][1], 1e-3);  // 1300 nm
}

// The scan after a light sweep past Voc starts from thermal equilibrium: the quasi-Fermi levels
// the sweep left at 0.96 V, on the equilibrium vacuum level, were no state at all, and from
// there the 300 nm point of this CdTe cell (heavily doped and defective) did not converge.
TEST(LightRun, QuantumEfficiencyScanAfterASweepPastVocStartsFromEquilibrium) {
  ScratchDir dir("light-qe-after-sweep");
  const std::filesystem::path examples = std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples";
  writeText(dir.path() / "cell.dev", readText(examples / "cdte" / "cell.dev"));
  writeText(dir.path() / "am15g.spe", readText(examples / "am15g.spe"));
  std::string voltages;
  for (int k = 0; k <= 48; ++k) voltages += std::to_string(0.02 * k) + "\n";
  writeText(dir.path() / "qe.amb", std::string("1\nam15g.spe\n300\n1 QE\n1\n0.1 1.1\n") +
                                       "1e7 1e7 0.1 1e7 1e7 0.8\n" + voltages);
  const auto r =
      runPvstack(dir.path(), {"--set", "CdTe.acceptors=1e16", "--set", "CdTe.defect1.density=1e17",
                              "--set", "CdTe.thickness=4", "qe.amb", "cell.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto rows = csvRows(readText(dir.path() / "output" / "qe_cell" / "QE.csv"), 1);
  EXPECT_EQ(rows.size(), 56u);
}

}  // namespace
}  // namespace pvstack
