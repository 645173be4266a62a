// SPDX-License-Identifier: MIT
#include "sweep/plan.h"

#include <gtest/gtest.h>

#include <set>

#include "sweep/sweep_file.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;

SweepFile twoAxes(CombineMode mode, std::vector<std::string> a, std::vector<std::string> b) {
  SweepFile s;
  s.ambient = "/base/light.amb";
  s.device = "/base/cell.dev";
  s.outputFolder = "/runs/scan";
  s.mode = mode;
  s.axes = {{"a", std::move(a)}, {"b", std::move(b)}};
  return s;
}

std::vector<std::string> valuesOf(const SweepPoint& p) {
  std::vector<std::string> v;
  for (const Assignment& a : p.assignments) v.push_back(a.key + "=" + a.value);
  return v;
}

TEST(PlanPoints, ProductCountsLikeNestedLoopsWithTheLastAxisInnermost) {
  const auto points = planPoints(twoAxes(CombineMode::kProduct, {"1", "2", "3"}, {"x", "y"}));
  ASSERT_EQ(points.size(), 6u);
  const std::vector<std::vector<std::string>> expected = {{"a=1", "b=x"}, {"a=1", "b=y"},
                                                          {"a=2", "b=x"}, {"a=2", "b=y"},
                                                          {"a=3", "b=x"}, {"a=3", "b=y"}};
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].index, i);
    EXPECT_EQ(valuesOf(points[i]), expected[i]);
  }
}

TEST(PlanPoints, ProductOfThreeAxesVisitsEveryCombinationOnce) {
  SweepFile s = twoAxes(CombineMode::kProduct, {"1", "2"}, {"x", "y", "z"});
  s.axes.push_back({"c", {"p", "q", "r", "s"}});
  const auto points = planPoints(s);
  ASSERT_EQ(points.size(), 24u);
  std::set<std::vector<std::string>> seen;
  for (const auto& p : points) seen.insert(valuesOf(p));
  EXPECT_EQ(seen.size(), 24u);
  EXPECT_EQ(valuesOf(points[5]), (std::vector<std::string>{"a=1", "b=y", "c=q"}));
}

TEST(PlanPoints, ZipTakesTheIthValueOfEveryAxis) {
  const auto points = planPoints(twoAxes(CombineMode::kZip, {"1", "2", "3"}, {"x", "y", "z"}));
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(valuesOf(points[0]), (std::vector<std::string>{"a=1", "b=x"}));
  EXPECT_EQ(valuesOf(points[2]), (std::vector<std::string>{"a=3", "b=z"}));
}

TEST(PointCount, RefusesUnequalZipsAndOversizedProducts) {
  EXPECT_EQ(pointCount(twoAxes(CombineMode::kZip, {"1", "2"}, {"x"}).axes, CombineMode::kZip),
            std::nullopt);
  std::vector<Axis> big(3, Axis{"k", std::vector<std::string>(1000, "1")});
  EXPECT_EQ(pointCount(big, CombineMode::kProduct), std::nullopt);  // 1e9 points
  big.pop_back();
  EXPECT_EQ(pointCount(big, CombineMode::kProduct), 1'000'000u);
}

TEST(PointFolder, PadsToFourDigitsOrToWhatTheLastIndexNeeds) {
  EXPECT_EQ(pointFolder("/s", 7, 30), fs::path("/s/points/0007"));
  EXPECT_EQ(pointFolder("/s", 9999, 10000), fs::path("/s/points/9999"));
  EXPECT_EQ(pointFolder("/s", 42, 10001), fs::path("/s/points/00042"));
}

TEST(PointArguments, AreTheRunCommandLineWithOneSetPerAxis) {
  SweepFile s = twoAxes(CombineMode::kProduct, {"1e+15"}, {"0:0.1:1"});
  s.settings = "/base/fast.txt";
  const auto points = planPoints(s);
  EXPECT_EQ(pointArguments(s, points[0], "/bin/pvstack", "/runs/scan/points/0000"),
            (std::vector<std::string>{"/bin/pvstack", "-q", "-o", "/runs/scan/points/0000", "--set",
                                      "a=1e+15", "--set", "b=0:0.1:1", "/base/light.amb",
                                      "/base/cell.dev", "/base/fast.txt"}));
}

TEST(PlanPoints, TheCdteExampleSweepIsASixByFiveMap) {
  std::string problem;
  const auto sweep =
      readSweepFile(fs::path(PVSTACK_SOURCE_DIR) / "examples/cdte/thickness-doping.toml", problem);
  ASSERT_TRUE(sweep) << problem;
  const auto points = planPoints(*sweep);
  ASSERT_EQ(points.size(), 30u);
  EXPECT_EQ(valuesOf(points[0]),
            (std::vector<std::string>{"CdTe.thickness=1", "CdTe.acceptors=1e+13"}));
  EXPECT_EQ(valuesOf(points[29]),
            (std::vector<std::string>{"CdTe.thickness=8", "CdTe.acceptors=1e+17"}));
}

}  // namespace
}  // namespace pvstack
