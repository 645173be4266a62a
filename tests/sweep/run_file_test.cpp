// SPDX-License-Identifier: MIT
// Run files and summaries read into runs: what they give the run's command line, what a written
// run file reads back as, and the refusal of every mistake with its file, place and problem.
#include "sweep/run_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "io/c_number.h"
#include "sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using test::Scratch;
using test::writeBaseFiles;

const std::string kBase = "ambient = \"light.amb\"\ndevice = \"cell.dev\"\n";

// The run's command line as "--name value" words after the input files.
std::vector<std::string> wordsOf(const RunFile& run) { return runArguments(run); }

TEST(RunFile, GivesTheCommandLineOfItsFolder) {
  Scratch s;
  writeBaseFiles(s);
  std::string problem;
  const auto run = parseRunText(
      "ambient = \"../light.amb\"\ndevice = \"../cell.dev\"\nsettings = \"../fast.txt\"\n"
      "plot = false\nquiet = true\ncv-freq = 1e6\nac-series = 2\noutput = \"res\"\n"
      "set = [\"layer1.thickness=2\", \"ambient.voltages=0:0.1:1\", \"layer1.thickness=3\"]\n",
      s.path() / "runs" / "r.toml", problem);
  ASSERT_TRUE(run) << problem;
  EXPECT_EQ(run->folder, s.path() / "runs");
  // The order of the option table, whatever the file's; every --set value in its own order; a
  // flag set to false is left out; a number is given as the shortest text of its value.
  EXPECT_EQ(wordsOf(*run),
            (std::vector<std::string>{"../light.amb", "../cell.dev", "../fast.txt", "--quiet",
                                      "--output", "res", "--set", "layer1.thickness=2", "--set",
                                      "ambient.voltages=0:0.1:1", "--set", "layer1.thickness=3",
                                      "--cv-freq", shortestNumberText(1e6), "--ac-series", "2"}));
}

// Written into another folder, a run reads back as the same run: its paths rebased there and
// texts with quotes and backslashes kept.
TEST(RunFile, WrittenTextReadsBackAsTheSameRun) {
  Scratch s;
  writeBaseFiles(s);
  RunFile run;
  run.folder = s.path();
  run.ambient = "light.amb";
  run.device = (s.path() / "cell.dev").string();
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"--output", "out dir"},
                                                        {"--set", "layer1.name=it's \"a\\b\""},
                                                        {"--set", "ambient.temperature=310"},
                                                        {"--profiles", "0,mpp"},
                                                        {"--plot", ""},
                                                        {"--cf-list", "10,100"}}) {
    run.options.push_back({findRunOption(name), value});
  }
  const fs::path file = s.write("saved/run.toml", runFileText(run, s.path() / "saved", "note"));
  std::string problem;
  const auto back = readRunFile(file, problem);
  ASSERT_TRUE(back) << problem;
  EXPECT_TRUE(test::readFile(file).starts_with("# note\n"));
  EXPECT_EQ(back->ambient, "../light.amb");
  EXPECT_EQ(back->device, "../cell.dev");
  const std::vector<std::string> words = wordsOf(*back);
  const std::vector<std::string> expected{"../light.amb", "../cell.dev",
                                          "--output",     "../out dir",
                                          "--set",        "layer1.name=it's \"a\\b\"",
                                          "--set",        "ambient.temperature=310",
                                          "--profiles",   "0,mpp",
                                          "--plot",       "--cf-list",
                                          "10,100"};
  EXPECT_EQ(words, expected);
}

struct BadFile {
  const char* name;
  std::string text;
  std::string problem;  // what the message holds after "<file>: "
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class BadRunFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadRunFiles, AreRefusedNamingFileLineAndProblem) {
  Scratch s;
  writeBaseFiles(s);
  std::string problem;
  const fs::path file = s.path() / "r.toml";
  EXPECT_FALSE(parseRunText(GetParam().text, file, problem));
  EXPECT_TRUE(problem.starts_with(file.string() + ": " + GetParam().problem)) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRunFiles,
    ::testing::Values(
        BadFile{"not_toml", kBase + "plot = \n", "line 3: "},
        BadFile{"unknown_key", kBase + "plots = true\n",
                "line 3: unknown key \"plots\" (known: ambient, device, settings, quiet, output, "
                "set, profiles, plot, cv-freq, cf, cf-list, ac-traps, ac-series, ac-shunt"},
        BadFile{"informational_option", kBase + "version = true\n",
                "line 3: unknown key \"version\""},
        BadFile{"no_device", "ambient = \"light.amb\"\n", "\"device\" is missing"},
        BadFile{"missing_file", "ambient = \"light.amb\"\ndevice = \"gone.dev\"\n",
                "line 2: the device file "},
        BadFile{"flag_not_boolean", kBase + "plot = \"yes\"\n",
                "line 3: \"plot\" must be true or false"},
        BadFile{"set_not_a_list", kBase + "set = \"layer1.thickness=2\"\n",
                "line 3: \"set\" must be a list of texts"},
        BadFile{"set_list_of_numbers", kBase + "set = [1]\n",
                "line 3: \"set\" must be a list of texts"},
        BadFile{"value_a_list", kBase + "profiles = [0, 1]\n",
                "line 3: \"profiles\" must be a text or a finite number"},
        BadFile{"value_not_finite", kBase + "cv-freq = nan\n",
                "line 3: \"cv-freq\" must be a text or a finite number"},
        BadFile{"empty_output", kBase + "output = \"\"\n",
                "line 3: \"output\" must be a path in quotes"},
        BadFile{"bad_option_value", kBase + "ac-traps = \"slow\"\n",
                "line 3: \"ac-traps\": --ac-traps \"slow\": give kinetic or frozen"},
        BadFile{"bad_set_text", kBase + "set = [\"thickness\"]\n",
                "line 3: \"set\": --set \"thickness\": give KEY=VALUE"},
        BadFile{"two_options_of_one_slot", kBase + "cf-list = \"1,2\"\ncf = \"1:10:2\"\n",
                "line 3: \"cf-list\" and \"cf\" set the same thing: give one of them"}),
    [](const auto& info) { return std::string(info.param.name); });

// A summary as a run writes it, with the inputs relative to the folder it started in.
std::string summaryText(const fs::path& working, const std::string& options,
                        const std::string& device = "cell.dev") {
  return "{\"inputs\": {\"ambient\": \"light.amb\", \"device\": \"" + device +
         "\", \"settings\": null}, \"overrides\": [{\"key\": \"layer1.thickness\", \"value\": "
         "\"2\"}], \"output_folder\": \"out\", \"working_folder\": \"" +
         working.string() + "\", \"options\": " + options + "}";
}

TEST(RunFromSummary, GivesTheCommandLineOfTheRunThatWroteIt) {
  Scratch s;
  writeBaseFiles(s);
  s.write("out/summary.json",
          summaryText(s.path(), "{\"plot\": true, \"quiet\": false, \"cv-freq\": \"1e6\"}"));
  std::string problem;
  const auto run = readRunFromSummary(s.path() / "out", problem);  // the folder, or the file
  ASSERT_TRUE(run) << problem;
  EXPECT_EQ(run->folder, s.path());
  EXPECT_EQ(wordsOf(*run),
            (std::vector<std::string>{"light.amb", "cell.dev", "--output", "out", "--set",
                                      "layer1.thickness=2", "--plot", "--cv-freq", "1e6"}));
}

class BadSummaries : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadSummaries, AreRefusedNamingFilePlaceAndProblem) {
  Scratch s;
  writeBaseFiles(s);
  std::string text = GetParam().text;
  if (const std::size_t at = text.find("WORKING"); at != std::string::npos) {
    text = summaryText(s.path(), text.substr(at + 7));
  }
  const fs::path file = s.write("out/summary.json", text);
  std::string problem;
  EXPECT_FALSE(readRunFromSummary(file, problem));
  EXPECT_TRUE(problem.starts_with(file.string() + ": " + GetParam().problem)) << problem;
}

// "WORKING" followed by the options entry stands for a whole summary of the scratch folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSummaries,
    ::testing::Values(
        BadFile{"not_json", "{\"inputs\": ", "not a summary.json of a run"},
        BadFile{"without_working_folder",
                "{\"inputs\": {\"ambient\": \"light.amb\", \"device\": \"cell.dev\"}, "
                "\"overrides\": [], \"output_folder\": \"out\", \"options\": {}}",
                "\"working_folder\" is missing or not a text: a rerun needs it"},
        BadFile{"without_options",
                "{\"inputs\": {}, \"working_folder\": \"/\", \"output_folder\": \"out\"}",
                "\"options\" is missing or not an object: a rerun needs it"},
        BadFile{"unknown_option", "WORKING{\"bogus\": true}",
                "\"options\" holds an unknown option \"bogus\""},
        BadFile{"flag_not_boolean", "WORKING{\"plot\": \"yes\"}",
                "\"options\".\"plot\" must be true or false"},
        BadFile{"bad_option_value", "WORKING{\"cv-freq\": \"fast\"}",
                "\"options\".\"cv-freq\": --cv-freq \"fast\": give one frequency"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunFromSummary, RefusesASummaryWhoseInputFileIsGone) {
  Scratch s;
  writeBaseFiles(s);
  const fs::path file = s.write("out/summary.json", summaryText(s.path(), "{}", "gone.dev"));
  std::string problem;
  EXPECT_FALSE(readRunFromSummary(file, problem));
  EXPECT_EQ(problem, file.string() + ": \"inputs\".\"device\": the device file " +
                         (s.path() / "gone.dev").string() + " does not exist");
  EXPECT_FALSE(readRunFromSummary(s.path() / "empty", problem));
  EXPECT_EQ(problem, (s.path() / "empty").string() + ": the file does not exist or cannot be read");
}

}  // namespace
}  // namespace pvstack
