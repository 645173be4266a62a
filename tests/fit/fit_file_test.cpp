// SPDX-License-Identifier: MIT
// The fit file reader: a complete file read back, and every kind of mistake named with its
// file, line and what is wrong.
#include "fit/fit_file.h"

#include <gtest/gtest.h>

#include "../sweep/sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using test::Scratch;

class FitFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.write("cell.dev", "");
    scratch_.write("light.amb", "");
    scratch_.write("dark.amb", "");
    scratch_.write("light.csv", "");
    scratch_.write("dark.csv", "");
  }
  std::optional<FitFile> parse(const std::string& text, std::string& problem) const {
    return parseFitText(text, scratch_.path() / "FIT.toml", problem);
  }
  Scratch scratch_;
};

constexpr const char* kComplete = R"(device = "cell.dev"
ambient = "light.amb"
set = ["CdTe.meshMax=40", "ambient.voltages=0:0.1:0.8"]
max_iterations = 12
[[parameter]]
key = "CdTe.acceptors"
start = 2e15
bounds = [1e12, 1e17]
scale = "log"
[[parameter]]
key = "CdTe.thickness"
start = 3
bounds = [1, 8]
step = 0.02
[[data]]
kind = "light-jv"
file = "light.csv"
window = [0, 0.85]
[[data]]
kind = "dark-jv"
file = "dark.csv"
ambient = "dark.amb"
weight = 50
)";

TEST_F(FitFileTest, ReadsEveryEntryWithPathsFromTheFitFilesFolder) {
  std::string problem;
  const std::optional<FitFile> fit = parse(kComplete, problem);
  ASSERT_TRUE(fit) << problem;
  const fs::path dir = scratch_.path();
  EXPECT_EQ(fit->device, dir / "cell.dev");
  EXPECT_EQ(fit->outputFolder, dir / "FIT");
  EXPECT_EQ(fit->maxIterations, 12);
  ASSERT_EQ(fit->fixed.size(), 2u);
  EXPECT_EQ(fit->fixed[1].key, "ambient.voltages");
  EXPECT_EQ(fit->fixed[1].value, "0:0.1:0.8");
  ASSERT_EQ(fit->parameters.size(), 2u);
  EXPECT_EQ(fit->parameters[0].scale, ParameterScale::kLog);
  EXPECT_EQ(fit->parameters[0].upper, 1e17);
  EXPECT_EQ(fit->parameters[1].scale, ParameterScale::kLinear);
  EXPECT_EQ(fit->parameters[1].step, 0.02);
  ASSERT_EQ(fit->data.size(), 2u);
  EXPECT_EQ(fit->data[0].ambient, dir / "light.amb");  // the default ambient
  EXPECT_EQ(fit->data[0].windowHigh, 0.85);
  EXPECT_EQ(fit->data[1].kind, DataKind::kDarkJv);
  EXPECT_EQ(fit->data[1].ambient, dir / "dark.amb");
  EXPECT_EQ(fit->data[1].weight, 50.0);
}

TEST(FitParameterScale, MapsBoundsToTheScaledValuesAndBack) {
  const FitParameter log{"k", 1e15, 1e12, 1e17, ParameterScale::kLog, 0.01};
  const FitParameter linear{"k", 3.0, 1.0, 8.0, ParameterScale::kLinear, 0.01};
  EXPECT_DOUBLE_EQ(toScaled(log, 1e17), 17.0);
  EXPECT_DOUBLE_EQ(toScaled(linear, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(toScaled(linear, 8.0), 1.0);
  for (const FitParameter& p : {log, linear}) {
    EXPECT_NEAR(fromScaled(p, toScaled(p, p.start)) / p.start, 1.0, 1e-14);
  }
}

struct BadFit {
  const char* name;
  std::string replace, with;  // in kComplete
  std::string message;        // after "<file>: "; {dir} stands for the scratch folder
};

void PrintTo(const BadFit& c, std::ostream* os) { *os << c.name; }

class FitFileMistakes : public FitFileTest, public ::testing::WithParamInterface<BadFit> {};

TEST_P(FitFileMistakes, AreNamedWithTheFileAndLine) {
  std::string text = kComplete;
  const BadFit& c = GetParam();
  const std::size_t at = text.find(c.replace);
  ASSERT_NE(at, std::string::npos) << c.replace;
  text.replace(at, c.replace.size(), c.with);
  std::string problem;
  EXPECT_FALSE(parse(text, problem));
  std::string message = c.message;
  if (const std::size_t dir = message.find("{dir}"); dir != std::string::npos) {
    message.replace(dir, 5, scratch_.path().string());
  }
  EXPECT_EQ(problem, (scratch_.path() / "FIT.toml").string() + ": " + message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitFileMistakes,
    ::testing::Values(
        BadFit{"StartOutsideBounds", "start = 2e15", "start = 2e11",
               "line 7: parameter 1 (\"CdTe.acceptors\"): the start value lies outside the "
               "bounds"},
        BadFit{"BoundsReversed", "bounds = [1, 8]", "bounds = [8, 1]",
               "line 13: parameter 2 (\"CdTe.thickness\"): \"bounds\": the low end must be "
               "below the high end"},
        BadFit{"LogOfNonPositive", "bounds = [1e12, 1e17]", "bounds = [0, 1e17]",
               "line 8: parameter 1 (\"CdTe.acceptors\"): a log scale needs positive bounds"},
        BadFit{"UnknownScale", "scale = \"log\"", "scale = \"ln\"",
               "line 9: parameter 1 (\"CdTe.acceptors\"): unknown scale \"ln\": use "
               "\"linear\" or \"log\""},
        BadFit{"UnknownParameterKey", "step = 0.02", "stride = 0.02",
               "line 14: parameter 2: unknown key \"stride\" (known: key, start, bounds, "
               "scale, step)"},
        BadFit{"RepeatedKey", "key = \"CdTe.thickness\"", "key = \"CdTe.acceptors\"",
               "line 10: parameter 2 repeats the key \"CdTe.acceptors\""},
        BadFit{"UnknownKind", "kind = \"dark-jv\"", "kind = \"suns-voc\"",
               "line 20: data 2: unknown kind \"suns-voc\": use \"light-jv\", \"dark-jv\" or "
               "\"eqe\""},
        BadFit{"MissingDataFile", "file = \"dark.csv\"", "file = \"gone.csv\"",
               "line 21: the file {dir}/gone.csv does not exist"},
        BadFit{"NoAmbient", "ambient = \"light.amb\"\n", "",
               "line 14: data 1: no ambient file: give \"ambient\" here or at the top"},
        BadFit{"NegativeWeight", "weight = 50", "weight = -1",
               "line 23: data 2: the weight must be positive"},
        BadFit{"UnknownTopKey", "max_iterations = 12", "iterations = 12",
               "line 4: unknown key \"iterations\" (known: device, ambient, settings, output, "
               "set, max_iterations, parameter, data)"},
        BadFit{"SetNotKeyValue", "\"CdTe.meshMax=40\"", "\"CdTe.meshMax\"",
               "line 3: \"set\": each entry must be a text \"KEY=VALUE\""},
        BadFit{"ScanConditionsOfAJv", "window = [0, 0.85]", "qe_bias = \"light\"",
               "line 18: data 1: \"qe_bias\" belongs to an EQE (the conditions of its scan)"},
        BadFit{"BadScanRange", "kind = \"light-jv\"\nfile = \"light.csv\"\nwindow = [0, 0.85]",
               "kind = \"eqe\"\nfile = \"light.csv\"\nqe_range = \"1:2\"",
               "line 18: data 1: \"qe_range\" \"1:2\": give FIRST:LAST:STEP in nm, e.g. "
               "300:1200:10"},
        BadFit{"NotToml", "max_iterations = 12", "max_iterations = = 12",
               "line 4: Error while parsing value: could not determine value type"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack
