// SPDX-License-Identifier: MIT
#include "io/settings.h"

#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <string>

#include "comma_locale.h"
#include "test_files.h"

namespace pvstack {
namespace {

void expectSettings(const SolverSettings& actual, const SolverSettings& expected) {
  EXPECT_EQ(actual.solverMode, expected.solverMode);
  EXPECT_EQ(actual.limits.maxIterations, expected.limits.maxIterations);
  EXPECT_EQ(actual.limits.tolerance, expected.limits.tolerance);
  EXPECT_EQ(actual.limits.stepLimit, expected.limits.stepLimit);
  EXPECT_EQ(actual.limits.fieldScale, expected.limits.fieldScale);
  EXPECT_EQ(actual.fieldEnhancementThreshold, expected.fieldEnhancementThreshold);
  EXPECT_EQ(actual.temperatureModels, expected.temperatureModels);
}

// The solver defaults, written out here rather than taken from the record's initialisers.
SolverSettings defaults() {
  SolverSettings s;
  s.solverMode = 0;
  s.limits.maxIterations = 300.0;
  s.limits.tolerance = 1e-6;
  s.limits.stepLimit = 0.1;
  s.limits.fieldScale = 200000.0;
  s.fieldEnhancementThreshold = 5e5;
  s.temperatureModels = 0;
  return s;
}

TEST(SolverSettings, RecordStartsWithTheSolverDefaults) {
  expectSettings(SolverSettings{}, defaults());
}

struct SettingsCase {
  std::string content;
  SolverSettings expected;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << '"' << c.content << '"'; }

SolverSettings with(int mode, double iterations, double tolerance, double step, double field,
                    double threshold = 5e5, int temperatureModels = 0) {
  return SolverSettings{mode, iterations, tolerance, step, field, threshold, temperatureModels};
}

class SettingsFile : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsFile, OverwritesTheValuesItHoldsAndKeepsTheRest) {
  const test::TempDir dir;
  const std::string path = dir.write("run.set", GetParam().content);
  SolverSettings s;
  HeldDiagnostics held;
  EXPECT_TRUE(readSettingsFile(path, s, held.diagnostics()));
  EXPECT_EQ(held.text(), "");
  expectSettings(s, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    PartialFiles, SettingsFile,
    testing::Values(SettingsCase{"", defaults()}, SettingsCase{"1", with(1, 300, 1e-6, 0.1, 2e5)},
                    SettingsCase{"0 50\n", with(0, 50, 1e-6, 0.1, 2e5)},
                    SettingsCase{"2\n100\n1e-8\n", with(2, 100, 1e-8, 0.1, 2e5)},
                    SettingsCase{"1 100 1e-8 0.05 1.5e5", with(1, 100, 1e-8, 0.05, 1.5e5)},
                    SettingsCase{"1\r\n100\r\n1e-8\r\n0.05\r\n1.5e5\r\n",
                                 with(1, 100, 1e-8, 0.05, 1.5e5)},
                    // The edges of the allowed ranges; a negative field scale is allowed.
                    SettingsCase{"0 1 0.999 1e-9 -2e5", with(0, 1, 0.999, 1e-9, -2e5)},
                    SettingsCase{"0 100000 1e-300 1e300", with(0, 100000, 1e-300, 1e300, 2e5)},
                    SettingsCase{"0 300 1e-6 0.1 2e5 0", with(0, 300, 1e-6, 0.1, 2e5, 0.0)},
                    SettingsCase{"0 300 1e-6 0.1 2e5 1e6", with(0, 300, 1e-6, 0.1, 2e5, 1e6)},
                    SettingsCase{"0 300 1e-6 0.1 2e5 5e5 1", with(0, 300, 1e-6, 0.1, 2e5, 5e5, 1)},
                    SettingsCase{"0 300 1e-6 0.1 2e5 5e5 0\n", with(0, 300, 1e-6, 0.1, 2e5)}));

TEST(SettingsFileInPlace, ValuesNotInTheFileKeepWhatTheRecordHeld) {
  const test::TempDir dir;
  const std::string path = dir.write("run.set", "1 40");
  SolverSettings s = with(0, 999, 1e-3, 0.5, 1e4);
  Diagnostics diagnostics(std::cerr);
  ASSERT_TRUE(readSettingsFile(path, s, diagnostics));
  expectSettings(s, with(1, 40, 1e-3, 0.5, 1e4));
}

TEST(SettingsFileErrors, MissingFileIsReportedAndChangesNothing) {
  const test::TempDir dir;
  const std::string path = (dir.path() / "absent.set").string();
  SolverSettings s;
  testing::internal::CaptureStdout();
  HeldDiagnostics held;
  EXPECT_FALSE(readSettingsFile(path, s, held.diagnostics()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string err = held.text();
  EXPECT_EQ(err.rfind("pvstack: error: " + path + ": ", 0), 0u) << err;
  expectSettings(s, defaults());
}

TEST(SettingsFileErrors, ValueThatIsNotANumberIsReported) {
  const test::TempDir dir;
  for (const std::string content : {"coupled", "1 many", "1 100 tight", "1 100 1e-8 0.05 big"}) {
    const std::string path = dir.write("run.set", content);
    SolverSettings s;
    HeldDiagnostics held;
    EXPECT_FALSE(readSettingsFile(path, s, held.diagnostics())) << content;
    const std::string err = held.text();
    EXPECT_EQ(err.rfind("pvstack: error: " + path + ": ", 0), 0u) << content << ": " << err;
  }
}

struct RangeCase {
  std::string content;
  std::string problem;  // the message after "pvstack: error: <file>: the settings value "
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << '"' << c.content << '"'; }

class SettingsRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(SettingsRanges, ValueOutsideItsRangeIsRefusedNamingTheRangeAndChangesNothing) {
  const test::TempDir dir;
  const std::string path = dir.write("run.set", GetParam().content);
  SolverSettings s;
  HeldDiagnostics held;
  EXPECT_FALSE(readSettingsFile(path, s, held.diagnostics()));
  EXPECT_EQ(held.text(),
            "pvstack: error: " + path + ": the settings value " + GetParam().problem + "\n");
  expectSettings(s, defaults());
}

const std::string kIterationRange = " is outside the allowed range 1 to 100000";
const std::string kToleranceRange = " is outside the allowed range: above 0 (eV)";
const std::string kStepRange = " is outside the allowed range: above 0 (eV)";

INSTANTIATE_TEST_SUITE_P(
    Values, SettingsRanges,
    testing::Values(RangeCase{"0 0", "maxIterations 0" + kIterationRange},
                    RangeCase{"0 0.5", "maxIterations 0.5" + kIterationRange},
                    RangeCase{"0 100001", "maxIterations 100001" + kIterationRange},
                    RangeCase{"0 1e308", "maxIterations 1e+308" + kIterationRange},
                    RangeCase{"0 300 0", "tolerance 0" + kToleranceRange},
                    RangeCase{"0 300 -1e-6", "tolerance -1e-06" + kToleranceRange},
                    RangeCase{"0 300 1e-6 0", "stepLimit 0" + kStepRange},
                    RangeCase{"0 300 1e-6 -0.1", "stepLimit -0.1" + kStepRange},
                    RangeCase{"0 300 1e-6 0.1 0",
                              "fieldScale 0 is not allowed: give a non-zero field scale in V/cm "
                              "(a very large one, such as 1e30, turns the field dependence of the "
                              "mobilities off)"},
                    RangeCase{"0 300 1e-6 0.1 2e5 -1",
                              "fieldEnhancementThreshold -1 is outside the allowed range: 0 or "
                              "above (V/cm)"},
                    RangeCase{"0 300 1e-6 0.1 2e5 5e5 2",
                              "temperatureModels 2 is not allowed: give 0 (the temperature "
                              "models off) or 1 (on)"},
                    RangeCase{"0 300 1e-6 0.1 2e5 5e5 -1",
                              "temperatureModels -1 is not allowed: give 0 (the temperature "
                              "models off) or 1 (on)"}));

// A tolerance of 1 or more writes the starting states unsolved: allowed, with a warning.
TEST(SettingsFile, ToleranceOfOneIsKeptWithAWarning) {
  const test::TempDir dir;
  const std::string path = dir.write("skip.set", "0 300 1\n");
  SolverSettings s;
  HeldDiagnostics held;
  ASSERT_TRUE(readSettingsFile(path, s, held.diagnostics()));
  EXPECT_EQ(held.text(),
            "pvstack: warning: " + path +
                ": tolerance 1 (1 or more) accepts every start guess without solving: the "
                "written states are starting states, not solutions\n");
  EXPECT_EQ(s.limits.tolerance, 1.0);
}

TEST(SettingsFileLocale, NumbersUseTheFullStopUnderADecimalCommaLocale) {
  const test::TempDir dir;
  const test::ScopedCommaLocale comma(dir.path());
  const std::string path = dir.write("run.set", "1 100 1.5e-8 0.05 1.5e5\n");
  SolverSettings s;
  Diagnostics diagnostics(std::cerr);
  ASSERT_TRUE(readSettingsFile(path, s, diagnostics));
  expectSettings(s, with(1, 100, 1.5e-8, 0.05, 1.5e5));
}

}  // namespace
}  // namespace pvstack
