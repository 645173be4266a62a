// SPDX-License-Identifier: MIT
#include "report/result_folder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../app/run_pvstack.h"
#include "report/figures.h"

namespace pvstack::report {
namespace {

using pvstack::testing::ScratchDir;
using pvstack::testing::writeText;

const char* kHeader =
    "x,Ec,Ev,Efn,Efp,n,p,acceptor-like charges,donor-like charges,nt,pt,Jn,Jp,J total,"
    "Recombination,Generation\n";

// IV.csv of a run with the given light flag and points "V,I" (one per line).
std::string ivCsv(bool light, const std::string& points) {
  return std::string("Voc,Jsc,FF,Efficiency\n0.5,20,80,8\nlight,") + (light ? "1" : "0") +
         "\nmax_point,1\nV(v),I(mA/cm2)\n" + points;
}

TEST(ResultFolder, ReadsTheResultFilesAsTheRunWritesThem) {
  ScratchDir dir("report-read");
  writeText(dir.path() / "IV.csv", ivCsv(true, "0,20\n0.4,18.5\n0.6,-3e+01\n"));
  writeText(dir.path() / "thermalEqui.csv",
            std::string(kHeader) +
                "0,1,-0.1,0.5,0,1e+10,2,3,4,5,6,7,8,15,-1e+05,1e+21,\n"
                "1.5,1,-0.1,0.5,0,1e+10,2,3,4,5,6,7,8,15,2e+05,0,\n");
  writeText(dir.path() / "QE.csv", "WaveLength(nm),QE\n300,0.5\n320,0.75\n");
  writeText(dir.path() / "profiles" / "0.4.csv", kHeader);
  std::string problem;
  const auto f = readResultFolder(dir.path(), problem);
  ASSERT_TRUE(f) << problem;
  ASSERT_TRUE(f->iv);
  EXPECT_TRUE(f->iv->light);
  EXPECT_EQ(f->iv->maxPoint, 1);
  EXPECT_EQ(f->iv->v, (std::vector<double>{0, 0.4, 0.6}));
  EXPECT_EQ(f->iv->j, (std::vector<double>{20, 18.5, -30}));
  ASSERT_TRUE(f->thermalEqui);
  ASSERT_EQ(f->thermalEqui->rows.size(), 2u);
  EXPECT_EQ(f->thermalEqui->rows[1][ProfileTable::kX], 1.5);
  EXPECT_EQ(f->thermalEqui->rows[0][ProfileTable::kGeneration], 1e21);
  EXPECT_TRUE(f->thermalEqui->hasNegative(ProfileTable::kRecombination));
  EXPECT_TRUE(f->thermalEqui->hasPositive(ProfileTable::kRecombination));
  EXPECT_FALSE(f->thermalEqui->hasNegative(ProfileTable::kGeneration));
  ASSERT_TRUE(f->qe);
  EXPECT_EQ(f->qe->size(), 2u);
  ASSERT_EQ(f->profiles.size(), 1u);
  EXPECT_EQ(f->profiles[0].stem, "0.4");
  ASSERT_TRUE(f->profiles[0].voltage);
  EXPECT_EQ(*f->profiles[0].voltage, 0.4);
  EXPECT_FALSE(f->summary) << "no summary.json in this folder";
}

struct BadFolder {
  const char* name;
  const char* file;  // written with the text below; nullptr: the folder stays empty
  const char* text;
  const char* phrase;
};

void PrintTo(const BadFolder& c, std::ostream* os) { *os << c.name; }

class BadResultFolder : public ::testing::TestWithParam<BadFolder> {};

TEST_P(BadResultFolder, IsRefusedNamingTheFolderOrFile) {
  const BadFolder& c = GetParam();
  ScratchDir dir(std::string("report-bad-") + c.name);
  if (c.file != nullptr) writeText(dir.path() / c.file, c.text);
  std::string problem;
  EXPECT_FALSE(readResultFolder(dir.path() / "result", problem));
  EXPECT_NE(problem.find(c.phrase), std::string::npos) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadResultFolder,
    ::testing::Values(BadFolder{"missing", nullptr, "", "no such result folder"},
                      BadFolder{"empty", "result/notes.txt", "x", "holds neither IV.csv"},
                      BadFolder{"iv_cut", "result/IV.csv", "Voc,Jsc,FF,Efficiency\n", "IV.csv"},
                      BadFolder{"iv_text", "result/IV.csv",
                                "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,0\nmax_point,0\n"
                                "V(v),I(mA/cm2)\n0,abc\n",
                                "IV.csv"},
                      BadFolder{"profile_columns", "result/thermalEqui.csv",
                                "x,Ec,Ev,Efn\n0,1,2,3,\n", "thermalEqui.csv"}),
    [](const auto& info) { return std::string(info.param.name); });

// The sign that puts the generation current positive and forward dark current negative.
struct SignCase {
  const char* name;
  bool light;
  const char* points;
  const char* summary;  // nullptr: no summary.json
  int sign;
};

void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class GenerationPositive : public ::testing::TestWithParam<SignCase> {};

TEST_P(GenerationPositive, MakesForwardDarkCurrentNegative) {
  const SignCase& c = GetParam();
  ScratchDir dir(std::string("report-sign-") + c.name);
  writeText(dir.path() / "IV.csv", ivCsv(c.light, c.points));
  if (c.summary != nullptr) writeText(dir.path() / "summary.json", c.summary);
  std::string problem;
  const auto f = readResultFolder(dir.path(), problem);
  ASSERT_TRUE(f) << problem;
  EXPECT_EQ(generationPositiveSign(*f), c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GenerationPositive,
    ::testing::Values(SignCase{"light_run", true, "0,20\n0.6,-5\n", nullptr, 1},
                      SignCase{"dark_forward_positive", false, "0,0\n0.5,24.6\n", nullptr, -1},
                      SignCase{"dark_forward_negative", false, "0,0\n0.5,-56\n", nullptr, 1},
                      SignCase{"dark_reverse_only", false, "0,0\n-0.5,0.01\n", nullptr, 1},
                      SignCase{"summary_decides", false, "0,0\n0.5,-56\n",
                               "{\"current_sign_generation_positive\": -1}", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Figures, JvPointsCarryTheSignedCurrentAndItsMagnitudeForTheLogAxis) {
  ScratchDir dir("report-jv");
  writeText(dir.path() / "IV.csv", ivCsv(false, "0,0\n0.3,0.0115\n0.5,24.6\n"));
  std::string problem;
  const auto f = readResultFolder(dir.path(), problem);
  ASSERT_TRUE(f) << problem;
  // A zero current has no place on a log axis: NaN, which gnuplot leaves out.
  EXPECT_EQ(jvDataBlock(*f), "0 0 NaN\n0.3 -0.0115 0.0115\n0.5 -24.6 24.6\n");
}

TEST(Figures, PlanFollowsTheFilesOfTheFolder) {
  ScratchDir dir("report-plan");
  writeText(dir.path() / "thermalEqui.csv", std::string(kHeader) +
                                                "0,1,-0.1,0,0,1e+10,1e+06,0,0,0,0,0,0,0,0,0,\n"
                                                "1,1,-0.1,0,0,1e+10,1e+06,0,0,0,0,0,0,0,0,0,\n");
  writeText(dir.path() / "IV.csv", ivCsv(false, ""));
  std::string problem;
  auto f = readResultFolder(dir.path(), problem);
  ASSERT_TRUE(f) << problem;
  std::vector<std::string> names;
  for (const Figure& fig : planFigures(*f)) names.push_back(fig.name);
  // No sweep point: no J-V figure. Rates all zero: nothing a log axis can show.
  EXPECT_EQ(names, (std::vector<std::string>{"bands", "carriers"}));
}

// CV.csv brings the C-V and Mott-Schottky figures, CF.csv the C-f figure with one curve per
// voltage, drawn from that voltage's block of rows.
TEST(Figures, SmallSignalTablesBringTheirFigures) {
  ScratchDir dir("report-small-signal");
  writeText(dir.path() / "IV.csv", ivCsv(false, "-1,-1e-3\n0,0\n"));
  const std::string header =
      "V (V),f (Hz),C (nF/cm2),G (S/cm2),G/w (nF/cm2),1/C^2 (cm4/F2),W (um),N (cm-3),"
      "-w dC/dw (nF/cm2),|Z| (ohm cm2),phase (deg),spread\n";
  writeText(dir.path() / "CV.csv", header +
                                       "-1,1e5,20,1e-6,1,2.5e15,0.5,1e16,,80,-89,1e-12\n"
                                       "0,1e5,30,1e-6,1,1.1e15,0.3,1e16,,50,-89,1e-12\n");
  // At 0 V the capacitance is four times that at -1 V: the C-f axis turns logarithmic.
  std::string cf = header;
  for (const char* v : {"-1", "0"}) {
    for (const char* f : {"1e3", "1e4", "1e5"}) {
      cf += std::string(v) + "," + f + (v[0] == '0' ? ",80" : ",20") +
            ",1e-6,1,2.5e15,0.5,,0.1,80,-89,1e-12\n";
    }
  }
  writeText(dir.path() / "CF.csv", cf);
  writeText(dir.path() / "summary.json",
            R"({"small_signal": {"mott_schottky": {"doping_per_cm3": 1e16, "built_in_V": 0.7,
                "range_V": [-1, 0], "points": 2, "slope_cm4_per_F2_V": -1.4e15,
                "intercept_cm4_per_F2": 1.1e15}}})");
  std::string problem;
  const auto folder = readResultFolder(dir.path(), problem);
  ASSERT_TRUE(folder) << problem;
  std::vector<std::string> names;
  std::string cfScript, mottSchottkyScript;
  for (const Figure& f : planFigures(*folder)) {
    names.push_back(f.name);
    if (f.name == "cf") cfScript = f.script;
    if (f.name == "mott-schottky") mottSchottkyScript = f.script;
  }
  // The fitted line of summary.json is drawn over its range.
  EXPECT_NE(mottSchottkyScript.find("fitLine(v) = -1400000000000000 * v + 1100000000000000"),
            std::string::npos)
      << mottSchottkyScript;
  EXPECT_NE(mottSchottkyScript.find("set arrow 1 from -1, fitLine(-1) to 0, fitLine(0)"),
            std::string::npos)
      << mottSchottkyScript;
  EXPECT_NE(cfScript.find("set logscale y"), std::string::npos) << cfScript;
  EXPECT_EQ(names, (std::vector<std::string>{"jv", "cv", "mott-schottky", "cf"}));
  EXPECT_NE(cfScript.find("every ::0::2 using 2:3"), std::string::npos) << cfScript;
  EXPECT_NE(cfScript.find("every ::3::5 using 2:3"), std::string::npos) << cfScript;
  EXPECT_NE(cfScript.find("title \"V = 0 V\""), std::string::npos) << cfScript;
}

// A hand-edited summary.json whose Mott-Schottky entry has the wrong type or shape: the C-V
// figures are planned without its label and line, and no exception ends the command.
struct DamagedSummary {
  const char* name;
  const char* summary;
};

void PrintTo(const DamagedSummary& c, std::ostream* os) { *os << c.name; }

class DamagedSummaries : public ::testing::TestWithParam<DamagedSummary> {};

TEST_P(DamagedSummaries, LeaveOutTheMottSchottkyLabelTheyCannotGive) {
  ScratchDir dir(std::string("report-damaged-") + GetParam().name);
  writeText(dir.path() / "IV.csv", ivCsv(false, "-1,-1e-3\n0,0\n"));
  writeText(dir.path() / "CV.csv",
            "V (V),f (Hz),C (nF/cm2),G (S/cm2),G/w (nF/cm2),1/C^2 (cm4/F2),W (um),N (cm-3),"
            "-w dC/dw (nF/cm2),|Z| (ohm cm2),phase (deg),spread\n"
            "-1,1e5,20,1e-6,1,2.5e15,0.5,1e16,,80,-89,1e-12\n"
            "0,1e5,30,1e-6,1,1.1e15,0.3,1e16,,50,-89,1e-12\n");
  writeText(dir.path() / "summary.json", GetParam().summary);
  std::string problem;
  const auto folder = readResultFolder(dir.path(), problem);
  ASSERT_TRUE(folder) << problem;
  std::string script;
  for (const Figure& f : planFigures(*folder)) {
    if (f.name == "mott-schottky") script = f.script;
  }
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script.find("set label 1"), std::string::npos) << script;
  EXPECT_EQ(script.find("fitLine"), std::string::npos) << script;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedSummaries,
    ::testing::Values(DamagedSummary{"summary_list", "[1, 2]"},
                      DamagedSummary{"small_signal_number", R"({"small_signal": 5})"},
                      DamagedSummary{"no_mott_schottky", R"({"small_signal": {}})"},
                      DamagedSummary{"empty_fit", R"({"small_signal": {"mott_schottky": {}}})"},
                      DamagedSummary{
                          "doping_text",
                          R"({"small_signal": {"mott_schottky": {"doping_per_cm3": "high",
                           "built_in_V": 0.7}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack::report
