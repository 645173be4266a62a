// SPDX-License-Identifier: MIT
#include "app/result_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "run_pvstack.h"

namespace pvstack {
namespace {

using testing::readText;
using testing::ScratchDir;

// A Profile whose every value names its column and node, so that misplaced columns show.
Profile numberedProfile(int nodes) {
  Profile s;
  for (int i = 0; i < nodes; ++i) {
    const double b = 100.0 * i;
    s.x.push_back(b + 1);
    s.ec.push_back(b + 2);
    s.ev.push_back(b + 3);
    s.efn.push_back(b + 4);
    s.efp.push_back(b + 5);
    s.n.push_back(b + 6);
    s.p.push_back(b + 7);
    s.acceptorLikeCharge.push_back(b + 8);
    s.donorLikeCharge.push_back(b + 9);
    s.nt.push_back(b + 10);
    s.pt.push_back(b + 11);
    s.jn.push_back(b + 12);
    s.jp.push_back(b + 13);
    s.recombination.push_back(b + 15);
    s.generation.push_back(b + 16);
  }
  return s;
}

TEST(ResultFiles, DarkRunLayout) {
  ScratchDir dir("results-dark");
  const std::string folder = (dir.path() / "output" / "dark_cell").string();
  const std::vector<Profile> results{numberedProfile(3), numberedProfile(5)};
  ASSERT_TRUE(writeResultFiles(folder, results, CellResult{}, {-1.5e-9, 2.25e-3}, {0.0, 0.1},
                               false, false));
  EXPECT_EQ(readText(folder + "/IV.csv"),
            "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,0\nmax_point,0\nV(v),I(mA/cm2)\n"
            "0,-1.5e-09\n0.1,0.00225\n");
  // The first Profile only; 16 values per row, each followed by a comma; J total = jn + jp.
  EXPECT_EQ(readText(folder + "/thermalEqui.csv"),
            std::string(kThermalEquiHeader) + "\n" +
                "1,2,3,4,5,6,7,8,9,10,11,12,13,25,15,16,\n"
                "101,102,103,104,105,106,107,108,109,110,111,112,113,225,115,116,\n"
                "201,202,203,204,205,206,207,208,209,210,211,212,213,425,215,216,\n");
  EXPECT_FALSE(std::filesystem::exists(folder + "/QE.csv"));
}

TEST(ResultFiles, LightRunWithQuantumEfficiency) {
  ScratchDir dir("results-light");
  const std::string folder = (dir.path() / "run").string();
  CellResult cell;
  cell.voc = 0.654321;
  cell.jsc = 35.25;
  cell.fillFactor = 80.1234567;
  cell.efficiency = 18.5;
  cell.maxPowerIndex = 3;
  for (int k = 0; k < 20; ++k) cell.qe.push_back(0.05 * k);
  ASSERT_TRUE(writeResultFiles(folder, {numberedProfile(1)}, cell, {35.25}, {0}, true, true));
  const std::string iv = readText(folder + "/IV.csv");
  EXPECT_EQ(iv.substr(0, iv.find("V(v)")),
            "Voc,Jsc,FF,Efficiency\n0.654321,35.25,80.1235,18.5\nlight,1\nmax_point,3\n");
  const std::string qe = readText(folder + "/QE.csv");
  EXPECT_EQ(qe.substr(0, 38), "WaveLength(nm),QE\n300,0\n320,0.05\n340,0");
  EXPECT_NE(qe.find("\n680,0.95\n"), std::string::npos);  // a scan that ended at 700 nm
  EXPECT_EQ(std::count(qe.begin(), qe.end(), '\n'), 21);
}

TEST(ResultFiles, NoProfileGivesTheHeaderAlone) {
  ScratchDir dir("results-empty");
  const std::string folder = (dir.path() / "x").string();
  ASSERT_TRUE(writeResultFiles(folder, {}, CellResult{}, {}, {}, true, false));
  EXPECT_EQ(readText(folder + "/thermalEqui.csv"), std::string(kThermalEquiHeader) + "\n");
}

TEST(ResultFiles, CreatesEveryMissingLevelAndOverwrites) {
  ScratchDir dir("results-nested");
  const std::string folder = (dir.path() / "output" / "runs" / "today" / "sun_cell").string();
  ASSERT_TRUE(writeResultFiles(folder, {numberedProfile(2)}, CellResult{}, {1, 2}, {0, 1}, false,
                               false));
  ASSERT_TRUE(writeResultFiles(folder, {numberedProfile(1)}, CellResult{}, {}, {}, false, false));
  EXPECT_EQ(readText(folder + "/IV.csv"),
            "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,0\nmax_point,0\nV(v),I(mA/cm2)\n");
}

TEST(ResultFiles, ReportsAFileThatCannotBeWritten) {
  ScratchDir dir("results-blocked");
  // A plain file where the folder should be: nothing can be created below it.
  testing::writeText(dir.path() / "blocked", "not a folder");
  const std::string folder = (dir.path() / "blocked" / "run").string();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writeResultFiles(folder, {}, CellResult{}, {}, {}, false, false));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thermalEqui.csv: the result file cannot be written"), std::string::npos);
}

}  // namespace
}  // namespace pvstack
