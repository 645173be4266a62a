// SPDX-License-Identifier: MIT
#include "overrides/voltage_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pvstack {
namespace {

struct ListCase {
  const char* name;
  const char* text;
  std::vector<double> expected;  // written as the literals a user types in an ambient file
};

class VoltageListReads : public ::testing::TestWithParam<ListCase> {};

// Exact equality on purpose: a range must give the very doubles of the written literals, so
// that a run with --set ambient.voltages=... equals a run of an edited ambient file.
TEST_P(VoltageListReads, TheVoltagesAUserWouldWriteOut) {
  std::vector<double> voltages{9.0};
  ASSERT_EQ(parseVoltageList(GetParam().text, voltages), std::nullopt);
  EXPECT_EQ(voltages, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VoltageListReads,
    ::testing::Values(ListCase{"CommaList", "0, 0.1,0.5", {0.0, 0.1, 0.5}},
                      ListCase{"SingleNumber", "0.55", {0.55}},
                      ListCase{"RangeHitsStop", "0:0.02:0.1", {0.0, 0.02, 0.04, 0.06, 0.08, 0.1}},
                      ListCase{"RangeCrossingZeroHasAnExactZero",
                               "-0.3:0.1:0.3",
                               {-0.3, -0.2, -0.1, 0.0, 0.1, 0.2, 0.3}},
                      ListCase{"DescendingRange", "0:-0.25:-1", {0.0, -0.25, -0.5, -0.75, -1.0}},
                      ListCase{"RangeStopsBeforeAnUnreachedStop", "0:0.3:1", {0.0, 0.3, 0.6, 0.9}},
                      ListCase{"OnePointRange", "0.7:0.1:0.7", {0.7}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(VoltageList, LongRangeEndsOnItsStopAndKeepsTheLiteralsAlongTheWay) {
  std::vector<double> voltages;
  ASSERT_EQ(parseVoltageList("0:0.02:1.0", voltages), std::nullopt);
  ASSERT_EQ(voltages.size(), 51u);
  EXPECT_EQ(voltages[3], 0.06);  // 3 * 0.02 alone is 0.06000000000000000472
  EXPECT_EQ(voltages[35], 0.7);
  EXPECT_EQ(voltages.back(), 1.0);
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* problem;  // part of the expected problem text
};

class VoltageListRefuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(VoltageListRefuses, WithAProblemAndLeavesTheListAsItWas) {
  std::vector<double> voltages{0.25};
  const auto problem = parseVoltageList(GetParam().text, voltages);
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find(GetParam().problem), std::string::npos) << *problem;
  EXPECT_EQ(voltages, std::vector<double>{0.25});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VoltageListRefuses,
    ::testing::Values(ErrorCase{"ZeroStep", "0:0:1", "must not be 0"},
                      ErrorCase{"StepAwayFromStop", "0:0.1:-1", "give a negative step"},
                      ErrorCase{"TwoPartRange", "0:1", "three numbers"},
                      ErrorCase{"WordInList", "0,0.1,high", "\"high\" is not a finite number"},
                      ErrorCase{"EmptyListItem", "0,,0.2", "\"\" is not a finite number"},
                      ErrorCase{"UnitAfterNumber", "0.5V", "\"0.5V\" is not a finite number"},
                      ErrorCase{"InfiniteStop", "0:0.1:inf", "\"inf\" is not a finite number"},
                      ErrorCase{"TooManyPoints", "0:1e-9:1", "more than 1000000 voltages"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack
