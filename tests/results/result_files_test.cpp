// SPDX-License-Identifier: MIT
#include "results/result_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "../app/run_pvstack.h"
#include "io/console.h"

namespace {
// The writers' console texts go to standard output, as in a run.
pvstack::Console console(std::cout);
}  // namespace

namespace pvstack {
namespace {

using testing::namesIn;
using testing::readText;
using testing::ScratchDir;
using testing::writeText;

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
  ASSERT_TRUE(writeResultFiles(folder, results, CellResult{}, {-1.5e-9, 2.25e-3}, {0.0, 0.1}, false,
                               false, console));
  EXPECT_EQ(readText(folder + "/IV.csv"),
            "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,0\nmax_point,0\nV(v),I(mA/cm2)\n"
            "0,-1.5e-09\n0.1,0.00225\n");
  // The first Profile only; 16 values per row, each followed by a comma; J total = jn + jp.
  EXPECT_EQ(readText(folder + "/thermalEqui.csv"),
            std::string(kThermalEquiHeader) + "\n" +
                "1,2,3,4,5,6,7,8,9,10,11,12,13,25,15,16,\n"
                "101,102,103,104,105,106,107,108,109,110,111,112,113,225,115,116,\n"
                "201,202,203,204,205,206,207,208,209,210,211,212,213,425,215,216,\n");
  // Nothing but the two files: no QE.csv, no temporary file.
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"IV.csv", "thermalEqui.csv"}));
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
  ASSERT_TRUE(
      writeResultFiles(folder, {numberedProfile(1)}, cell, {35.25}, {0}, true, true, console));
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
  ASSERT_TRUE(writeResultFiles(folder, {}, CellResult{}, {}, {}, true, false, console));
  EXPECT_EQ(readText(folder + "/thermalEqui.csv"), std::string(kThermalEquiHeader) + "\n");
}

TEST(ResultFiles, CreatesEveryMissingLevelAndReplacesTheEarlierSet) {
  ScratchDir dir("results-nested");
  const std::string folder = (dir.path() / "output" / "runs" / "today" / "sun_cell").string();
  CellResult scanned;
  scanned.qe = {0.5};
  ASSERT_TRUE(writeResultFiles(folder, {numberedProfile(2)}, scanned, {1, 2}, {0, 1}, false, true,
                               console));
  ASSERT_TRUE(
      writeResultFiles(folder, {numberedProfile(1)}, CellResult{}, {}, {}, false, false, console));
  EXPECT_EQ(readText(folder + "/IV.csv"),
            "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,0\nmax_point,0\nV(v),I(mA/cm2)\n");
  // The second run did not scan: the first run's QE.csv must not pass for its result.
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"IV.csv", "thermalEqui.csv"}));
}

TEST(ResultFiles, ReportsAFileThatCannotBeWritten) {
  ScratchDir dir("results-blocked");
  // A plain file where the folder should be: nothing can be created below it.
  testing::writeText(dir.path() / "blocked", "not a folder");
  const std::string folder = (dir.path() / "blocked" / "run").string();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writeResultFiles(folder, {}, CellResult{}, {}, {}, false, false, console));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thermalEqui.csv: the result file cannot be written"), std::string::npos);
}

TEST(ResultFiles, AFileThatCannotBeWrittenLeavesNoTemporaryAndTheOthersWhole) {
  ScratchDir dir("results-taken");
  const std::filesystem::path folder = dir.path() / "run";
  // A folder that is not empty holds the name IV.csv: it can be neither removed nor replaced.
  writeText(folder / "IV.csv" / "keep", "a file of the user's");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writeResultFiles(folder.string(), {numberedProfile(1)}, CellResult{}, {}, {}, false,
                                false, console));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string iv = (folder / "IV.csv").string();
  EXPECT_NE(err.find("pvstack: error: " + iv + ": the earlier result file cannot be removed\n"),
            std::string::npos);
  EXPECT_NE(
      err.find("pvstack: error: " + iv + ": the result file cannot be written (Is a directory)\n"),
      std::string::npos);
  EXPECT_EQ(readText(folder / "IV.csv" / "keep"), "a file of the user's");
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"IV.csv", "thermalEqui.csv"}));
  EXPECT_EQ(readText(folder / "thermalEqui.csv"),
            std::string(kThermalEquiHeader) + "\n1,2,3,4,5,6,7,8,9,10,11,12,13,25,15,16,\n");
}

TEST(ResultFiles, RemovesTheResultFilesAndTheTemporariesOfEndedProcesses) {
  ScratchDir dir("results-remove");
  const std::filesystem::path folder = dir.path() / "run";
  // No process can have an id above 2^22, the largest limit Linux allows.
  const std::string ended = std::to_string((1L << 22) + 1);
  const std::string running = std::to_string(::getpid());
  const std::vector<std::string> names{"thermalEqui.csv",
                                       "IV.csv",
                                       "QE.csv",
                                       "thermalEqui.csv." + ended + ".tmp",
                                       "QE.csv." + ended + ".tmp",
                                       "IV.csv." + running + ".tmp",
                                       "IV.csv.bak",
                                       "IV.csv.12x.tmp",
                                       "notes.csv." + ended + ".tmp",
                                       "notes.txt"};
  for (const std::string& name : names) writeText(folder / name, "x");
  EXPECT_EQ(temporaryResultPath((folder / "IV.csv").string(), ::getpid()),
            (folder / ("IV.csv." + running + ".tmp")).string());
  EXPECT_TRUE(removeResultFiles(folder.string()));
  // A running process may still rename its temporary file; other names are the user's.
  EXPECT_EQ(namesIn(folder),
            (std::set<std::string>{"IV.csv." + running + ".tmp", "IV.csv.bak", "IV.csv.12x.tmp",
                                   "notes.csv." + ended + ".tmp", "notes.txt"}));
  EXPECT_TRUE(removeResultFiles((dir.path() / "missing").string()));
}

}  // namespace
}  // namespace pvstack
