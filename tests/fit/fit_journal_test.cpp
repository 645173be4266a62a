// SPDX-License-Identifier: MIT
// The journal of a fit: a resumable step reads back exactly as written (the resumed fit goes
// on from the very same doubles), each way a journal can be damaged or belong to other inputs
// is recognised and said, and the inputs' identity changes with any byte of any input file.
#include "fit/fit_journal.h"

#include <gtest/gtest.h>

#include <functional>

#include "../sweep/sweep_fixtures.h"
#include "results/run_summary.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Scratch;

// Two parameters (one log, one linear) and three residuals; no files behind it.
FitModel smallModel() {
  FitModel model;
  model.fit.parameters = {{"CdTe.acceptors", 2e15, 1e12, 1e17, ParameterScale::kLog, 0.01},
                          {"CdTe.thickness", 3, 0.5, 6, ParameterScale::kLinear, 0.01}};
  model.fit.maxIterations = 30;
  model.residualCount = 3;
  return model;
}

const std::vector<InputFile> kInputs = {{"/fit/FIT.toml", "0123456789abcdef"},
                                        {"/fit/light.csv", "fedcba9876543210"}};

// A journal after accepted step 4, with numbers that need all 17 digits to read back.
FitJournal resumableJournal() {
  FitJournal j;
  j.inputs = kInputs;
  j.step.iteration = 4;
  j.step.cost = 12.345678901234567;
  j.step.scaled = {14.304531696747791, 0.1 + 0.2};
  j.step.trustRegionRadius = 3.0 / 7.0;
  j.step.residuals = {1.0 / 3.0, -2.5e-7, 7.0};
  j.step.jacobian = {{1.1, -2.2}, {1e-300, 4.4}, {5.5, 1.0 / 9.0}};
  j.runs = 21;
  j.failedRuns = 1;
  j.failedRunFolders = {"000013"};
  j.nextRunFolder = 22;
  j.seconds = 4.25;
  return j;
}

JournalReading readBack(const Scratch& scratch, const std::string& text) {
  return readJournal(scratch.write("fit-journal.json", text), smallModel(), kInputs);
}

TEST(FitJournal, AResumableStepReadsBackExactly) {
  Scratch scratch;
  const FitJournal written = resumableJournal();
  const JournalReading r = readBack(scratch, journalJson(smallModel(), written).dump(2));
  ASSERT_EQ(r.state, JournalState::kResumable) << r.why;
  const FitJournal& j = r.journal;
  EXPECT_EQ(j.programVersion, kProgramVersion);
  EXPECT_EQ(j.inputs, kInputs);
  EXPECT_EQ(j.step.iteration, 4);
  EXPECT_EQ(j.step.cost, written.step.cost);
  EXPECT_EQ(j.step.scaled, written.step.scaled);
  EXPECT_EQ(j.step.trustRegionRadius, written.step.trustRegionRadius);
  EXPECT_EQ(j.step.residuals, written.step.residuals);
  EXPECT_EQ(j.step.jacobian, written.step.jacobian);
  EXPECT_EQ(j.runs, 21u);
  EXPECT_EQ(j.failedRuns, 1u);
  EXPECT_EQ(j.failedRunFolders, written.failedRunFolders);
  EXPECT_EQ(j.nextRunFolder, 22u);
  EXPECT_EQ(j.seconds, 4.25);
}

TEST(FitJournal, TellsAMissingAFinishedAndAnAtStartJournalApart) {
  Scratch scratch;
  EXPECT_EQ(readJournal(scratch.path() / "none.json", smallModel(), kInputs).state,
            JournalState::kMissing);
  FitJournal finished = resumableJournal();
  finished.finished = true;
  EXPECT_EQ(readBack(scratch, journalJson(smallModel(), finished).dump()).state,
            JournalState::kFinished);
  FitJournal start;
  start.inputs = kInputs;
  start.step.scaled = {15.3, 0.5};
  const JournalReading r = readBack(scratch, journalJson(smallModel(), start).dump());
  EXPECT_EQ(r.state, JournalState::kAtStart) << r.why;
}

struct Damage {
  const char* name;
  std::function<void(json&)> change;
  JournalState state;
  std::string why;  // part of the reason
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class JournalDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(JournalDamage, IsRecognisedAndSaid) {
  Scratch scratch;
  json j = journalJson(smallModel(), resumableJournal());
  GetParam().change(j);
  const JournalReading r = readBack(scratch, j.dump(2));
  EXPECT_EQ(r.state, GetParam().state);
  EXPECT_NE(r.why.find(GetParam().why), std::string::npos) << r.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalDamage,
    ::testing::Values(
        Damage{"AnInputChanged", [](json& j) { j["inputs"][1]["fnv1a64"] = "0000000000000000"; },
               JournalState::kOtherInputs, "/fit/light.csv changed"},
        Damage{"AnInputLess", [](json& j) { j["inputs"].erase(1); }, JournalState::kOtherInputs,
               "/fit/light.csv changed"},
        Damage{"AnotherProgramVersion", [](json& j) { j["program"]["version"] = "0.0.9"; },
               JournalState::kOtherInputs, "written by pvstack 0.0.9"},
        Damage{"NoInputs", [](json& j) { j.erase("inputs"); }, JournalState::kDamaged,
               "no \"inputs\""},
        Damage{"NotAnObject",
               [](json& j) {
                 j = json::array({1, 2});
               },
               JournalState::kDamaged, "not a JSON object"},
        Damage{"AnotherParameter", [](json& j) { j["parameters"][1]["key"] = "CdTe.donors"; },
               JournalState::kDamaged, "parameter 2 is not CdTe.thickness"},
        Damage{"AParameterLess", [](json& j) { j["parameters"].erase(1); }, JournalState::kDamaged,
               "\"parameters\" is not a list of the fit's 2"},
        Damage{"AValueBeyondItsBound", [](json& j) { j["parameters"][1]["scaled"] = 1.5; },
               JournalState::kDamaged, "CdTe.thickness \"scaled\" lies beyond its bounds"},
        Damage{"AnIterationBeyondTheLimit", [](json& j) { j["iteration"] = 31; },
               JournalState::kDamaged, "\"iteration\""},
        Damage{"ANonFiniteCost", [](json& j) { j["cost"] = nullptr; }, JournalState::kDamaged,
               "\"cost\" is not a finite number"},
        Damage{"ANoTrustRegion", [](json& j) { j["trust_region_radius"] = 0.0; },
               JournalState::kDamaged, "the cost or the trust region is out of range"},
        Damage{"AResidualLess", [](json& j) { j["residuals"].erase(2); }, JournalState::kDamaged,
               "\"residuals\" is not a list of 3 numbers"},
        Damage{"AJacobianRowLess", [](json& j) { j["jacobian"].erase(2); }, JournalState::kDamaged,
               "\"jacobian\" does not have a row per residual"},
        Damage{"AJacobianRowShort", [](json& j) { j["jacobian"][0].erase(1); },
               JournalState::kDamaged, "a \"jacobian\" row is not a list of 2 numbers"},
        Damage{"MoreFailedRunsThanRuns", [](json& j) { j["failed_runs"] = 22; },
               JournalState::kDamaged, "the run counts or the time are out of range"},
        Damage{"AFailedRunFolderOutsideRuns",
               [](json& j) { j["failed_run_folders"] = json::array({"../best"}); },
               JournalState::kDamaged, "a name that is not a run folder's"},
        Damage{"NoRunCount", [](json& j) { j.erase("runs"); }, JournalState::kDamaged,
               "no \"runs\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitJournal, TextThatIsNotAWholeJournalIsDamaged) {
  Scratch scratch;
  const std::string text = journalJson(smallModel(), resumableJournal()).dump(2);
  for (const std::string& damaged : {text.substr(0, text.size() / 2), std::string(), text + "}"}) {
    const JournalReading r = readBack(scratch, damaged);
    EXPECT_EQ(r.state, JournalState::kDamaged) << damaged.size();
    EXPECT_EQ(r.why, "unreadable or not a JSON object");
  }
}

TEST(FitJournal, TheInputsIdentityFollowsEveryByteOfEachFileOnce) {
  Scratch scratch;
  FitModel model = smallModel();
  model.fit.file = scratch.write("FIT.toml", "device = \"cell.dev\"\n");
  model.fit.device = scratch.write("cell.dev", "device\n");
  model.ambients = {scratch.write("light.amb", "1\n"), scratch.path() / "gone.amb"};
  // Two data sets of one file: the file is listed once.
  for (int i = 0; i < 2; ++i) {
    FitDataSet set;
    set.entry.file = scratch.write("light.csv", "V (V), J (mA/cm2)\n0,23\n");
    model.sets.push_back(set);
  }
  const std::vector<InputFile> before = fitInputs(model);
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before[0].file, model.fit.file.string());
  EXPECT_EQ(before[4].file, model.sets[0].entry.file.string());
  EXPECT_EQ(before[3].hash, "unreadable");
  // 64-bit FNV-1a of "1\n": offset basis 0xcbf29ce484222325, prime 0x100000001b3.
  EXPECT_EQ(before[2].hash, "07f8bc07b4ba5002");
  scratch.write("light.csv", "V (V), J (mA/cm2)\n0,24\n");
  const std::vector<InputFile> after = fitInputs(model);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_NE(after[4].hash, before[4].hash);
}

}  // namespace
}  // namespace pvstack
