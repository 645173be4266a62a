// SPDX-License-Identifier: MIT
#include "sweep/sweep_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "sweep/plan.h"
#include "sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using test::Scratch;
using test::writeBaseFiles;

const std::string kBase = "ambient = \"light.amb\"\ndevice = \"cell.dev\"\n";

TEST(SweepFile, ResolvesBaseFilesAndOutputAgainstItsOwnFolder) {
  Scratch s;
  writeBaseFiles(s);
  const fs::path file = s.write("scans/../thickness.toml",
                                kBase +
                                    "settings = \"fast.txt\"\n"
                                    "mode = \"zip\"\n"
                                    "[[axis]]\nkey = \"layer2.thickness\"\nvalues = [1, 2.5]\n"
                                    "[[axis]]\nkey = \"ambient.voltages\"\n"
                                    "values = [\"0:0.1:1\", \"0:0.05:1\"]\n");
  std::string problem;
  s.write("scans/.keep", "");
  const auto sweep = readSweepFile(s.path() / "scans/../thickness.toml", problem);
  ASSERT_TRUE(sweep) << problem;
  EXPECT_EQ(sweep->ambient, s.path() / "light.amb");
  EXPECT_EQ(sweep->device, s.path() / "cell.dev");
  ASSERT_TRUE(sweep->settings);
  EXPECT_EQ(*sweep->settings, s.path() / "fast.txt");
  EXPECT_EQ(sweep->outputFolder, s.path() / "thickness");  // beside the file, named after it
  EXPECT_EQ(sweep->mode, CombineMode::kZip);
  ASSERT_EQ(sweep->axes.size(), 2u);
  EXPECT_EQ(sweep->axes[0].key, "layer2.thickness");
  EXPECT_EQ(sweep->axes[0].values, (std::vector<std::string>{"1", "2.5"}));
  // A text value (a voltage list) is passed on as written.
  EXPECT_EQ(sweep->axes[1].values, (std::vector<std::string>{"0:0.1:1", "0:0.05:1"}));
}

// A temperature series of capacitance-frequency scans: the options go to every point's run,
// after the sweep's own output options and before the point's --set values.
TEST(SweepFile, PassesItsOptionsToEveryPointsRun) {
  Scratch s;
  writeBaseFiles(s);
  std::string problem;
  const auto sweep = parseSweepText(
      kBase + "options = [\"--cf\", \"10:1e7:5\", \"--plot\", \"--ac-traps\", \"frozen\"]\n" +
          "[[axis]]\nkey = \"ambient.temperature\"\nvalues = [280, 300]\n",
      s.path() / "t.toml", problem);
  ASSERT_TRUE(sweep) << problem;
  const auto points = planPoints(*sweep);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(pointArguments(*sweep, points[1], "/bin/pvstack", "/p/0001"),
            (std::vector<std::string>{"/bin/pvstack", "-q", "-o", "/p/0001", "--cf", "10:1e7:5",
                                      "--plot", "--ac-traps", "frozen", "--set",
                                      "ambient.temperature=300", (s.path() / "light.amb").string(),
                                      (s.path() / "cell.dev").string()}));
}

TEST(SweepFile, DefaultsToProductModeAndNoSettingsAndHonoursAnOutputEntry) {
  Scratch s;
  writeBaseFiles(s);
  std::string problem;
  const auto sweep = parseSweepText(
      kBase + "output = \"runs/a\"\n[[axis]]\nkey = \"ambient.temperature\"\nvalues = [300]\n",
      s.path() / "x.toml", problem);
  ASSERT_TRUE(sweep) << problem;
  EXPECT_EQ(sweep->mode, CombineMode::kProduct);
  EXPECT_FALSE(sweep->settings);
  EXPECT_EQ(sweep->outputFolder, s.path() / "runs" / "a");
}

// A range: what the file says and the --set texts it must give.
struct RangeCase {
  const char* name;
  const char* table;
  std::vector<std::string> values;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class Ranges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, GiveEvenStepsWithExactEnds) {
  Scratch s;
  writeBaseFiles(s);
  std::string problem;
  const auto sweep = parseSweepText(kBase + "[[axis]]\nkey = \"k\"\n" + GetParam().table + "\n",
                                    s.path() / "r.toml", problem);
  ASSERT_TRUE(sweep) << problem;
  EXPECT_EQ(sweep->axes.at(0).values, GetParam().values);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ranges,
    ::testing::Values(
        RangeCase{"linear",
                  "linear = { start = 0, stop = 1, count = 5 }",
                  {"0", "0.25", "0.5", "0.75", "1"}},
        // 0.1 * 3 is 0.30000000000000004 in binary floating point; the sweep says 0.3
        RangeCase{"linear_tenths",
                  "linear = { start = 0.0, stop = 0.5, count = 6 }",
                  {"0", "0.1", "0.2", "0.3", "0.4", "0.5"}},
        RangeCase{"linear_descending",
                  "linear = { start = 340, stop = 280, count = 4 }",
                  {"340", "320", "300", "280"}},
        RangeCase{"linear_single", "linear = { start = 2.5, stop = 9, count = 1 }", {"2.5"}},
        RangeCase{"log_decades",
                  "log = { start = 1e14, stop = 1e17, count = 4 }",
                  {"1e+14", "1e+15", "1e+16", "1e+17"}},
        RangeCase{"log_half_decades",
                  "log = { start = 1, stop = 100, count = 5 }",
                  {"1", "3.16227766017", "10", "31.6227766017", "100"}},
        RangeCase{"log_descending",
                  "log = { start = 1e-3, stop = 1e-5, count = 3 }",
                  {"0.001", "1e-04", "1e-05"}},
        RangeCase{
            "list_as_written", "values = [1e15, 3, -0.5, 0.1]", {"1e+15", "3", "-0.5", "0.1"}}));

TEST(RangeValueText, ReadsBackAsTheRoundedNumber) {
  for (const double v : {1e15, 0.1, 2.0 / 3.0, -7.25e-9, 123456789012.0, 0.0, -0.0}) {
    const std::string text = rangeValueText(v);
    const double back = std::strtod(text.c_str(), nullptr);
    EXPECT_NEAR(back, v, std::abs(v) * 1e-12) << text;
    EXPECT_EQ(text.find('-') == 0, v < 0) << text;  // no "-0"
  }
}

TEST(LinearAndLogRange, EndAtStopExactlyWhatEverTheRoundOff) {
  const auto lin = linearRange(0.1, 0.7, 7);
  EXPECT_EQ(lin.front(), 0.1);
  EXPECT_EQ(lin.back(), 0.7);
  const auto log = logRange(3e13, 7e16, 9);
  EXPECT_EQ(log.front(), 3e13);
  EXPECT_EQ(log.back(), 7e16);
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_NEAR(log[i] / log[i - 1], std::pow(7e16 / 3e13, 1.0 / 8.0), 1e-12);
  }
}

// A mistaken sweep file and the exact message (after the file name) it must give; "{dir}"
// stands for the test's folder.
struct BadSweep {
  const char* name;
  std::string text;
  std::string message;
  bool wholeMessage = true;  // false: the message begins so (the rest is the TOML reader's)
};

void PrintTo(const BadSweep& c, std::ostream* os) { *os << c.name; }

class BadSweeps : public ::testing::TestWithParam<BadSweep> {};

TEST_P(BadSweeps, AreRefusedNamingTheFileTheLineAndTheProblem) {
  Scratch s;
  writeBaseFiles(s);
  const fs::path file = s.write("bad.toml", GetParam().text);
  std::string problem;
  EXPECT_FALSE(readSweepFile(file, problem));
  std::string message = GetParam().message;
  if (const auto at = message.find("{dir}"); at != std::string::npos) {
    message.replace(at, 5, s.path().string());
  }
  if (GetParam().wholeMessage) {
    EXPECT_EQ(problem, file.string() + ": " + message);
  } else {
    EXPECT_EQ(problem.rfind(file.string() + ": " + message, 0), 0u) << problem;
  }
}

const std::string kAxis = "[[axis]]\nkey = \"layer1.thickness\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSweeps,
    ::testing::Values(
        BadSweep{"syntax", kBase + "mode = product\n" + kAxis + "values = [1]\n",
                 "line 3: ", false},
        BadSweep{"no_ambient", "device = \"cell.dev\"\n" + kAxis + "values = [1]\n",
                 "\"ambient\" is missing: name the base ambient file"},
        BadSweep{"missing_device_file",
                 "ambient = \"light.amb\"\ndevice = \"nowhere.dev\"\n" + kAxis + "values = [1]\n",
                 "line 2: the device file {dir}/nowhere.dev does not exist"},
        BadSweep{"ambient_not_text",
                 "ambient = 3\ndevice = \"cell.dev\"\n" + kAxis + "values = [1]\n",
                 "line 1: \"ambient\" must be a file name in quotes"},
        BadSweep{"unknown_top_key", kBase + "axes = 1\n" + kAxis + "values = [1]\n",
                 "line 3: unknown key \"axes\" (known: ambient, device, settings, output, mode, "
                 "axis, options)"},
        BadSweep{"options_not_strings",
                 kBase + "options = [\"--cf\", 10]\n" + kAxis + "values = [1]\n",
                 "line 3: \"options\" must be a list of strings, e.g. options = [\"--cv-freq\", "
                 "\"1e6\"]"},
        BadSweep{"option_of_the_sweep",
                 kBase + "options = [\"-o\", \"elsewhere\"]\n" + kAxis + "values = [1]\n",
                 "line 3: option \"-o\" cannot be given to the points' runs (options: --set, "
                 "--profiles, --plot, --cv-freq, --cf, --cf-list, --ac-traps, --ac-series, "
                 "--ac-shunt, --qe-bias, --qe-voltage, --qe-range; each point's output folder "
                 "is the sweep's)"},
        BadSweep{"option_without_value",
                 kBase + "options = [\"--plot\", \"--cv-freq\"]\n" + kAxis + "values = [1]\n",
                 "line 3: option \"--cv-freq\" needs a value after it"},
        BadSweep{"unknown_mode", kBase + "mode = \"cross\"\n" + kAxis + "values = [1]\n",
                 "line 3: unknown mode \"cross\": use \"product\" or \"zip\""},
        BadSweep{"no_axis", kBase, "no [[axis]] table: a sweep needs at least one axis"},
        BadSweep{"axis_not_tables", kBase + "axis = [1, 2]\n",
                 "line 3: axis must be written as [[axis]] tables"},
        BadSweep{"axis_without_key", kBase + "[[axis]]\nvalues = [1]\n",
                 "line 3: axis 1 needs a key = \"...\" naming the --set key it sweeps"},
        BadSweep{"key_with_equals", kBase + "[[axis]]\nkey = \"a=b\"\nvalues = [1]\n",
                 "line 4: axis 1 needs a key = \"...\" naming the --set key it sweeps"},
        BadSweep{"empty_list", kBase + kAxis + "values = []\n",
                 "line 5: axis 1 (\"layer1.thickness\"): the list of values is empty"},
        BadSweep{"bad_list_element", kBase + kAxis + "values = [1, true]\n",
                 "line 5: axis 1 (\"layer1.thickness\"): value 2 is neither a finite number nor "
                 "a text"},
        BadSweep{"nan_in_list", kBase + kAxis + "values = [nan]\n",
                 "line 5: axis 1 (\"layer1.thickness\"): value 1 is neither a finite number nor "
                 "a text"},
        BadSweep{"two_kinds",
                 kBase + kAxis + "values = [1]\nlinear = { start = 1, stop = 2, count = 2 }\n",
                 "line 3: axis 1 (\"layer1.thickness\"): give exactly one of values, linear or "
                 "log"},
        BadSweep{"no_kind", kBase + kAxis,
                 "line 3: axis 1 (\"layer1.thickness\"): give exactly one of values, linear or "
                 "log"},
        BadSweep{"unknown_axis_field", kBase + kAxis + "value = [1]\n",
                 "line 5: axis 1 has an unknown field \"value\" (known: key, values, linear, log)"},
        BadSweep{"count_zero", kBase + kAxis + "linear = { start = 1, stop = 2, count = 0 }\n",
                 "line 5: axis 1 (\"layer1.thickness\"): the linear range: count must be a whole "
                 "number of at least 1"},
        BadSweep{"count_not_whole",
                 kBase + kAxis + "linear = { start = 1, stop = 2, count = 2.5 }\n",
                 "line 5: axis 1 (\"layer1.thickness\"): the linear range: count must be a whole "
                 "number of at least 1"},
        BadSweep{"range_without_stop", kBase + kAxis + "linear = { start = 1, count = 3 }\n",
                 "line 5: axis 1 (\"layer1.thickness\"): the linear range needs start, stop and "
                 "count (stop is missing)"},
        BadSweep{"range_text_start",
                 kBase + kAxis + "linear = { start = \"1\", stop = 2, count = 3 }\n",
                 "line 5: axis 1 (\"layer1.thickness\"): the linear range: start must be a finite "
                 "number"},
        BadSweep{"log_zero_start", kBase + kAxis + "log = { start = 0, stop = 1e16, count = 3 }\n",
                 "line 5: axis 1 (\"layer1.thickness\"): the log range needs a positive start and "
                 "stop"},
        BadSweep{"log_negative_stop", kBase + kAxis + "log = { start = 1, stop = -1, count = 3 }\n",
                 "line 5: axis 1 (\"layer1.thickness\"): the log range needs a positive start and "
                 "stop"},
        BadSweep{"repeated_key", kBase + kAxis + "values = [1]\n" + kAxis + "values = [2]\n",
                 "line 6: axis 2 repeats the key \"layer1.thickness\" of axis 1"},
        BadSweep{"zip_unequal",
                 kBase + "mode = \"zip\"\n" + kAxis + "values = [1, 2, 3]\n" +
                     "[[axis]]\nkey = \"ambient.temperature\"\nvalues = [300, 310]\n",
                 "mode \"zip\" needs axes of equal length: \"layer1.thickness\" has 3 values, "
                 "\"ambient.temperature\" has 2"},
        BadSweep{"too_many_points",
                 kBase + kAxis + "linear = { start = 1, stop = 2, count = 1001 }\n" +
                     "[[axis]]\nkey = \"b\"\nlinear = { start = 1, stop = 2, count = 1000 }\n",
                 "the sweep has more than 1000000 points"}));

TEST(SweepFile, AMissingFileIsNamed) {
  Scratch s;
  std::string problem;
  EXPECT_FALSE(readSweepFile(s.path() / "none.toml", problem));
  EXPECT_EQ(problem, (s.path() / "none.toml").string() + ": cannot open the sweep file");
}

}  // namespace
}  // namespace pvstack
