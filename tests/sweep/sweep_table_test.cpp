// SPDX-License-Identifier: MIT
#include "sweep/sweep_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sweep/sweep_folder.h"
#include "sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::Scratch;

// A run summary as a run writes it: the fields the table reads, the rest left out.
json summary(const std::string& status, const json& figures, const json& stages) {
  return {{"program", {{"name", "pvstack"}, {"version", "0.1.0"}}},
          {"status", status},
          {"exit_status", status == "solved" ? 0 : 2},
          {"stages", stages},
          {"figures_of_merit", figures}};
}

const json kFigures = {{"Voc_V", 0.6123456789012345},
                       {"Jsc_mA_per_cm2", 35.25},
                       {"FF_percent", 81.5},
                       {"Pmax_mW_per_cm2", 17.59},
                       {"Vmp_V", 0.52},
                       {"Jmp_mA_per_cm2", 33.8},
                       {"Pin_mW_per_cm2", 100.0},
                       {"efficiency_percent", 17.59},
                       {"efficiency_at_100_mW_per_cm2_percent", 17.59}};

class CollectTable : public ::testing::Test {
 protected:
  void SetUp() override {
    sweep_.file = scratch_.path() / "scan.toml";
    sweep_.ambient = scratch_.path() / "light.amb";
    sweep_.device = scratch_.path() / "cell.dev";
    sweep_.outputFolder = scratch_.path() / "scan";
    sweep_.axes = {{"layer1.thickness", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}};
    points_ = planPoints(sweep_);
  }
  fs::path folder(std::size_t i) const {
    return pointFolder(sweep_.outputFolder, i, points_.size());
  }
  void writePoint(std::size_t i, const json& record) const {
    fs::create_directories(folder(i));
    std::ofstream(folder(i) / kPointFileName) << record.dump();
  }
  void writeRun(std::size_t i, const std::string& summaryText) const {
    writePoint(i, pointRecord(sweep_, points_[i]));
    std::ofstream(folder(i) / kSummaryFileName) << summaryText;
  }

  Scratch scratch_;
  SweepFile sweep_;
  std::vector<SweepPoint> points_;
};

TEST_F(CollectTable, ReadsEveryKindOfPointFolder) {
  const json solvedStages =
      json::array({{{"name", "equilibrium"}, {"status", "solved"}, {"message", nullptr}}});
  // 0: solved under light
  writeRun(0, summary("solved", kFigures, solvedStages).dump());
  // 1: a stage failed
  writeRun(
      1, summary("failed", nullptr,
                 json::array({{{"name", "equilibrium"}, {"status", "solved"}, {"message", nullptr}},
                              {{"name", "light_sweep"},
                               {"status", "failed"},
                               {"message", "no convergence at 0.45 V"}}}))
             .dump());
  // 2: the process died before writing its summary
  writePoint(2, pointRecord(sweep_, points_[2]));
  std::ofstream(folder(2) / kRunLogName)
      << "pvstack: error: cell.dev: layer 1: thickness must be positive\n"
         "pvstack sweep: the point's process was ended by signal 11 (Segmentation fault)\n";
  // 3: never run (no folder)
  // 4: the folder holds another point's run
  writeRun(4, summary("solved", kFigures, solvedStages).dump());
  writePoint(4, pointRecord(sweep_, points_[5]));
  // 5: a summary cut short
  writeRun(5, summary("solved", kFigures, solvedStages).dump().substr(0, 40));
  // 6: a dark run: solved without figures of merit
  writeRun(6, summary("solved", nullptr, solvedStages).dump());
  // 7: a generation-profile run: no input power, so no efficiency
  json noPower = kFigures;
  noPower["efficiency_percent"] = nullptr;
  writeRun(7, summary("solved", noPower, solvedStages).dump());
  // 8: a hand-edited summary whose status and stages are not texts
  writeRun(8, R"({"status": 5, "stages": [5, {"name": 3, "status": []}]})");
  // 9: a FIFO in the place of point.json, which would block a reader for ever
  fs::create_directories(folder(9));
  ASSERT_EQ(::mkfifo((folder(9) / kPointFileName).c_str(), 0600), 0);

  const std::vector<PointResult> rows = collectResults(sweep_);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_TRUE(rows[0].solved);
  EXPECT_EQ(rows[0].vocV, 0.6123456789012345);
  EXPECT_EQ(rows[0].jscMilliampPerCm2, 35.25);
  EXPECT_EQ(rows[0].fillFactorPercent, 81.5);
  EXPECT_EQ(rows[0].pmaxMilliwattPerCm2, 17.59);
  EXPECT_EQ(rows[0].efficiencyPercent, 17.59);
  EXPECT_EQ(rows[0].folder, "points/0000");

  const std::vector<std::pair<std::size_t, std::string>> failures = {
      {1, "light_sweep: failed: no convergence at 0.45 V"},
      {2,
       "the run left no summary.json; the point's process was ended by signal 11 "
       "(Segmentation fault); pvstack: error: cell.dev: layer 1: thickness must be positive"},
      {3, "not run (no point.json)"},
      {4, "the folder holds the run of another point or sweep (point.json differs)"},
      {5, "summary.json is not valid JSON"},
      {8, "stage: failed"},
      {9, "not run (no point.json)"}};
  for (const auto& [i, reason] : failures) {
    EXPECT_FALSE(rows[i].solved) << i;
    EXPECT_EQ(rows[i].reason, reason) << i;
    EXPECT_FALSE(rows[i].vocV) << i;
  }
  EXPECT_TRUE(rows[6].solved);
  EXPECT_FALSE(rows[6].vocV);
  EXPECT_TRUE(rows[7].solved);
  EXPECT_EQ(rows[7].vocV, 0.6123456789012345);
  EXPECT_FALSE(rows[7].efficiencyPercent);
}

TEST_F(CollectTable, WritesCsvWithExactNumbersAndQuotedReasons) {
  writeRun(0, summary("solved", kFigures, json::array()).dump());
  writeRun(1, summary("failed", nullptr,
                      json::array({{{"name", "dark_sweep"},
                                    {"status", "failed"},
                                    {"message", "step 1, \"0.1 V\""}}}))
                  .dump());
  const std::vector<PointResult> rows = collectResults(sweep_);
  ASSERT_TRUE(writeSweepTable(sweep_, rows));
  const std::string csv = readFile(sweep_.outputFolder / "sweep.csv");
  std::istringstream lines(csv);
  std::string header, first, second, third;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(header,
            "index,layer1.thickness,status,Voc_V,Jsc_mA_per_cm2,FF_percent,Pmax_mW_per_cm2,"
            "efficiency_percent,reason");
  EXPECT_EQ(first, "0,1,solved,0.6123456789012345,35.25,81.5,17.59,17.59,");
  EXPECT_EQ(second, "1,2,failed,,,,,,\"dark_sweep: failed: step 1, \"\"0.1 V\"\"\"");
  EXPECT_EQ(third, "2,3,failed,,,,,,not run (no point.json)");
}

TEST_F(CollectTable, WritesJsonWithNumbersForNumericValuesAndNullsForMissingOnes) {
  sweep_.axes.push_back({"ambient.voltages", {"0:0.1:1"}});
  sweep_.axes[0].values = {"1e+15", "300"};
  points_ = planPoints(sweep_);
  writeRun(0, summary("solved", kFigures, json::array()).dump());
  ASSERT_TRUE(writeSweepTable(sweep_, collectResults(sweep_)));
  const json table = json::parse(readFile(sweep_.outputFolder / "sweep.json"));
  ASSERT_EQ(table.at("points").size(), 2u);
  const json& p0 = table["points"][0];
  EXPECT_EQ(p0.at("values").at("layer1.thickness"), 1e15);
  EXPECT_EQ(p0.at("values").at("ambient.voltages"), "0:0.1:1");
  EXPECT_EQ(p0.at("status"), "solved");
  EXPECT_EQ(p0.at("Voc_V"), 0.6123456789012345);
  EXPECT_TRUE(p0.at("reason").is_null());
  const json& p1 = table["points"][1];
  EXPECT_TRUE(p1.at("values").at("layer1.thickness").is_number_integer());
  EXPECT_EQ(p1.at("status"), "failed");
  EXPECT_TRUE(p1.at("Voc_V").is_null());
  EXPECT_EQ(table.at("axes")[1].at("key"), "ambient.voltages");
}

TEST_F(CollectTable, PlanFileReadsBackTheSameSweep) {
  sweep_.settings = scratch_.path() / "fast.txt";
  sweep_.mode = CombineMode::kZip;
  ASSERT_TRUE(writePlanFile(sweep_));
  std::string problem;
  const auto back = readPlanFile(sweep_.outputFolder, problem);
  ASSERT_TRUE(back) << problem;
  EXPECT_EQ(back->file, sweep_.file);
  EXPECT_EQ(back->ambient, sweep_.ambient);
  EXPECT_EQ(back->device, sweep_.device);
  EXPECT_EQ(back->settings, sweep_.settings);
  EXPECT_EQ(back->mode, CombineMode::kZip);
  EXPECT_EQ(back->outputFolder, sweep_.outputFolder);
  ASSERT_EQ(back->axes.size(), 1u);
  EXPECT_EQ(back->axes[0].values, sweep_.axes[0].values);
}

TEST_F(CollectTable, PlanFileMissingOrBrokenIsNamed) {
  std::string problem;
  EXPECT_FALSE(readPlanFile(scratch_.path(), problem));
  EXPECT_EQ(problem, (scratch_.path() / "plan.json").string() +
                         ": missing (is this a sweep folder? give the sweep file)");
  scratch_.write("plan.json", "{\"axes\": 3}");
  EXPECT_FALSE(readPlanFile(scratch_.path(), problem));
  EXPECT_EQ(problem.rfind((scratch_.path() / "plan.json").string() + ": not a sweep plan", 0), 0u)
      << problem;
}

}  // namespace
}  // namespace pvstack
