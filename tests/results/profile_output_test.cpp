// SPDX-License-Identifier: MIT
// --profiles: the list, the checks against the ambient file, and the band diagrams written.
#include "results/profile_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../app/run_pvstack.h"
#include "../app/test_devices.h"
#include "results/result_files.h"

namespace pvstack {
namespace {

using testing::csvRows;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

// The current of a steady state is the same through the whole device; the J total column of a
// profile holds it at every node to the solver's tolerance.
constexpr double kCurrentRel = 1e-3;

struct ListCase {
  const char* list;
  std::vector<double> voltages;
  bool maxPower, openCircuit;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.list; }

class ProfileList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ProfileList, ReadsVoltagesAndWords) {
  std::string problem;
  const auto r = parseProfileList(GetParam().list, problem);
  ASSERT_TRUE(r) << problem;
  std::vector<double> v;
  for (const auto& item : r->voltages) v.push_back(item.value);
  EXPECT_EQ(v, GetParam().voltages);
  EXPECT_EQ(r->maxPower, GetParam().maxPower);
  EXPECT_EQ(r->openCircuit, GetParam().openCircuit);
}

INSTANTIATE_TEST_SUITE_P(Lists, ProfileList,
                         ::testing::Values(ListCase{"0", {0.0}, false, false},
                                           ListCase{"0,0.5,mpp,voc", {0.0, 0.5}, true, true},
                                           ListCase{
                                               " -0.1 , +0.2,1e-1", {-0.1, 0.2, 0.1}, false, false},
                                           ListCase{"voc", {}, false, true}));

class BadProfileList : public ::testing::TestWithParam<const char*> {};

TEST_P(BadProfileList, IsRefusedWithTheItemNamed) {
  std::string problem;
  EXPECT_FALSE(parseProfileList(GetParam(), problem));
  EXPECT_FALSE(problem.empty());
}

INSTANTIATE_TEST_SUITE_P(Lists, BadProfileList,
                         ::testing::Values("", "0,,0.1", "0,", "abc", "0.5V", "nan", "inf", "MPP",
                                           "1e999"));

// A light run of the n+/p junction with 17 points, 0 to 0.8 V.
class LightProfiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("profiles-light");
    writeText(dir_->path() / "sun.spe", "500 300\n600 100\n");
    std::ostringstream voltages;
    for (int k = 0; k <= 16; ++k) voltages << 0.05 * k << "\n";
    writeText(dir_->path() / "light.amb",
              "1\nsun.spe\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n" + voltages.str());
    writeText(dir_->path() / "pn.dev", testing::junctionDevice());
    run_ = new testing::RunResult(
        runPvstack(dir_->path(), {"--profiles", "0,0.10,mpp,voc", "light.amb", "pn.dev"}));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete dir_;
  }
  static std::filesystem::path folder() { return dir_->path() / "output" / "light_pn"; }
  static std::vector<std::vector<double>> iv() { return csvRows(readText(folder() / "IV.csv"), 5); }
  // The J total column (A/cm^2) in the middle of the device, in mA/cm^2.
  static double middleCurrent(const std::string& file) {
    const auto rows = csvRows(readText(folder() / "profiles" / file), 1);
    return rows[rows.size() / 2][13] * 1e3;
  }
  static ScratchDir* dir_;
  static testing::RunResult* run_;
};
ScratchDir* LightProfiles::dir_ = nullptr;
testing::RunResult* LightProfiles::run_ = nullptr;

TEST_F(LightProfiles, AreWrittenInTheLayoutOfThermalEqui) {
  ASSERT_EQ(run_->status, 0) << run_->out << run_->err;
  const auto reference = csvRows(readText(folder() / "thermalEqui.csv"), 1);
  for (const char* file : {"0.csv", "0.1.csv", "mpp.csv", "voc.csv"}) {
    const std::string text = readText(folder() / "profiles" / file);
    ASSERT_TRUE(text.starts_with(std::string(kThermalEquiHeader) + "\n")) << file;
    const auto rows = csvRows(text, 1);
    ASSERT_EQ(rows.size(), reference.size()) << file;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 16u) << file << " row " << i;
      EXPECT_EQ(rows[i][0], reference[i][0]) << file << ": the same mesh";
    }
    // Every data row ends with a comma, as in thermalEqui.csv.
    EXPECT_EQ(text.find("\n", text.find("\n") + 1) - 1, text.find(",\n")) << file;
  }
  // The first sweep point is 0 V: thermalEqui.csv holds the same state.
  EXPECT_EQ(readText(folder() / "profiles" / "0.csv"), readText(folder() / "thermalEqui.csv"));
}

TEST_F(LightProfiles, HoldTheStateOfTheirSweepPoint) {
  ASSERT_EQ(run_->status, 0) << run_->out << run_->err;
  const auto points = iv();
  // The list wrote 0.10; the file is named as IV.csv writes the voltage.
  EXPECT_NEAR(std::fabs(middleCurrent("0.1.csv")), std::fabs(points[2][1]),
              kCurrentRel * std::fabs(points[2][1]));
  const auto s = nlohmann::json::parse(readText(folder() / "summary.json"));
  // mpp: the point of largest power, whose current is Jmp.
  const double jmp = s["figures_of_merit"]["Jmp_mA_per_cm2"];
  EXPECT_NEAR(std::fabs(middleCurrent("mpp.csv")), jmp, kCurrentRel * jmp);
  // voc: the sweep point nearest Voc, the 0.05 V grid point within 0.025 V of it.
  const double voc = s["figures_of_merit"]["Voc_V"];
  double vocPointV = 0.0;
  for (const auto& p : s["profiles"]) {
    if (p["request"] == "voc") vocPointV = p["voltage_V"];
  }
  EXPECT_LE(std::fabs(vocPointV - voc), 0.025 + 1e-9);
  const auto nearest = std::find_if(points.begin(), points.end(), [&](const auto& row) {
    return std::fabs(row[0] - vocPointV) < 1e-9;
  });
  ASSERT_NE(nearest, points.end());
  EXPECT_NEAR(std::fabs(middleCurrent("voc.csv")), std::fabs((*nearest)[1]),
              kCurrentRel * std::fabs((*nearest)[1]) + 1e-6);
  // The summary lists the four files with the voltages they hold.
  ASSERT_EQ(s["profiles"].size(), 4u);
  EXPECT_EQ(s["profiles"][1]["request"], "0.10");
  EXPECT_EQ(s["profiles"][1]["file"], "profiles/0.1.csv");
}

TEST(Profiles, DarkSweepVoltagesAndStaleFilesOfAnEarlierRun) {
  ScratchDir dir("profiles-dark");
  writeText(dir.path() / "iv.amb", std::string(testing::kDarkAmbient) + "0\n-0.1\n0.3\n");
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  const auto r = runPvstack(dir.path(), {"iv.amb", "pn.dev", "--profiles=0.3,-0.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto profiles = dir.path() / "output" / "iv_pn" / "profiles";
  EXPECT_TRUE(std::filesystem::exists(profiles / "0.3.csv"));
  EXPECT_TRUE(std::filesystem::exists(profiles / "-0.1.csv"));
  // A run without --profiles into the same folder leaves none of them behind.
  ASSERT_EQ(runPvstack(dir.path(), {"iv.amb", "pn.dev"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(profiles / "0.3.csv"));
  EXPECT_FALSE(std::filesystem::exists(profiles / "-0.1.csv"));
}

TEST(Profiles, APointTheSweepDoesNotReachIsNotedAndNotWritten) {
  ScratchDir dir("profiles-unreached");
  writeText(dir.path() / "iv.amb", std::string(testing::kDarkAmbient) + "0\n0.4\n");
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  writeText(dir.path() / "s.txt", "0 1\n");  // one iteration: the sweep stops before 0.4 V
  const auto r = runPvstack(dir.path(), {"--profiles", "0,0.4", "iv.amb", "pn.dev", "s.txt"});
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  const auto profiles = dir.path() / "output" / "iv_pn" / "profiles";
  EXPECT_TRUE(std::filesystem::exists(profiles / "0.csv"));
  EXPECT_FALSE(std::filesystem::exists(profiles / "0.4.csv"));
  EXPECT_NE(r.err.find("pvstack: note: --profiles 0.4: the sweep did not solve this point"),
            std::string::npos)
      << r.err;
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* phrase;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedProfiles : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedProfiles, EndWithStatusOneBeforeSolving) {
  const RefusedCase& c = GetParam();
  ScratchDir dir(std::string("profiles-refused-") + c.name);
  writeText(dir.path() / "iv.amb", std::string(testing::kDarkAmbient) + "0\n0.3\n");
  writeText(dir.path() / "eq.amb", testing::kDarkAmbient);
  writeText(dir.path() / "pn.dev", testing::junctionDevice());
  const auto r = runPvstack(dir.path(), c.args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("pvstack: error: --profiles"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.phrase), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "output")) << "nothing may be solved";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedProfiles,
    ::testing::Values(
        RefusedCase{"not_in_sweep",
                    {"iv.amb", "pn.dev", "--profiles", "0.33"},
                    "0.33 V is not one of the voltages listed in iv.amb"},
        RefusedCase{"mpp_in_the_dark",
                    {"iv.amb", "pn.dev", "--profiles", "0,mpp"},
                    "mpp needs an illuminated run"},
        RefusedCase{"no_sweep", {"eq.amb", "pn.dev", "--profiles", "0"}, "lists no voltage"},
        RefusedCase{"not_a_number", {"iv.amb", "pn.dev", "--profiles", "zero"}, "\"zero\""},
        RefusedCase{"voltage_twice",
                    {"iv.amb", "pn.dev", "--profiles", "0.3,0,0.3"},
                    "\"0.3\" names the same file as \"0.3\" before it in the list \"0.3,0,0.3\""},
        RefusedCase{"voltage_twice_written_differently",
                    {"iv.amb", "pn.dev", "--profiles", "0,3e-1,0.30"},
                    "\"0.30\" names the same file as \"3e-1\""},
        RefusedCase{"word_twice",
                    {"iv.amb", "pn.dev", "--profiles", "voc,0,voc"},
                    "\"voc\" names the same file as \"voc\""},
        RefusedCase{
            "missing_list", {"iv.amb", "pn.dev", "--profiles"}, "needs a list of voltages"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack
