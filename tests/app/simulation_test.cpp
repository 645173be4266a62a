// SPDX-License-Identifier: MIT
// End-to-end runs of the executable on small devices and on the bundled examples.
#include "app/simulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "numerics/physical_constants.h"
#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

// Rows of a CSV file as numbers (header lines skipped by the caller).
std::vector<std::vector<double>> csvRows(const std::string& text, int skipLines) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < skipLines; ++i) std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) row.push_back(std::stod(cell));
    rows.push_back(row);
  }
  return rows;
}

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
  Device d;
  d.nodeCount = 3;
  d.x = {0.0, 1e-4, 4e-4};
  d.affinity = {4.0, 4.0, 4.1};
  d.bandGap = {1.1, 1.1, 1.5};
  d.nc = {1e19, 1e19, 1e19};
  d.nv = {1e19, 1e19, 1e19};
  d.donorDensity = {1e17, 0, 0};
  d.acceptorDensity = {0, 0, 1e15};
  d.eqVacuumLevel.assign(3, 0.0);
  const double kT = 0.025;
  writeEquilibriumStartGuess(d, kT);
  const double left = 4.0 + kT * std::log(1e19 / 1e17);
  const double right = 4.1 + kT * std::log(1e15 / 1e19) + 1.5;
  EXPECT_DOUBLE_EQ(d.eqVacuumLevel[0], left);
  EXPECT_DOUBLE_EQ(d.eqVacuumLevel[2], right);
  EXPECT_DOUBLE_EQ(d.eqVacuumLevel[1], left + (right - left) * 0.25);
}

}  // namespace
}  // namespace pvstack
