// SPDX-License-Identifier: MIT
// Saved setups through the real executable: a run made again from its summary.json, and from
// the run file written from it, reproduces every result file byte for byte; a run file runs as
// its command line in its folder; the mistakes of pvstack run end with a message and status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

const fs::path kExamples = fs::path(PVSTACK_SOURCE_DIR) / "examples";

// The files below folder, as paths relative to it.
std::vector<fs::path> filesBelow(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// summary.json without its timing and the keys named, which a rerun elsewhere must change.
nlohmann::json summaryWithout(const fs::path& folder, const std::vector<std::string>& keys) {
  nlohmann::json j = nlohmann::json::parse(readText(folder / "summary.json"));
  j.erase("run_seconds");
  for (const std::string& k : keys) j.erase(k);
  return j;
}

struct SetupCase {
  const char* name;
  const char* example;  // its folder below examples/, copied with the spectrum beside it
  std::vector<std::string> args;
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class SavedSetups : public ::testing::TestWithParam<SetupCase> {};

// A run with options and --set values; then pvstack run --from its result folder into a second
// folder, and the run file written from its summary (in another folder) run from a third.
TEST_P(SavedSetups, ARerunFromTheSummaryOrItsRunFileReproducesEveryFile) {
  const SetupCase& c = GetParam();
  ScratchDir dir(std::string("saved-setup-") + c.name);
  const fs::path cell = dir.path() / c.example;
  fs::copy(kExamples / c.example, cell);
  fs::copy(kExamples / "am15g.spe", dir.path() / "am15g.spe");
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-o", "first"});
  const auto first = runPvstack(cell, args);
  ASSERT_EQ(first.status, 0) << first.err;

  const auto second = runPvstack(dir.path(), {"run", "--from", std::string(c.example) + "/first",
                                              "-o", std::string(c.example) + "/second"});
  ASSERT_EQ(second.status, 0) << second.err;
  const auto written =
      runPvstack(dir.path(), {"run", "--from", std::string(c.example) + "/first/summary.json",
                              "--write-run", "saved/run.toml"});
  ASSERT_EQ(written.status, 0) << written.err;
  fs::create_directories(dir.path() / "elsewhere");
  const auto third =
      runPvstack(dir.path() / "elsewhere", {"run", "../saved/run.toml", "-o", "third"});
  ASSERT_EQ(third.status, 0) << third.err;

  const std::vector<fs::path> files = filesBelow(cell / "first");
  ASSERT_GE(files.size(), 3u);
  for (const fs::path& again : {cell / "second", dir.path() / "elsewhere" / "third"}) {
    ASSERT_EQ(filesBelow(again), files) << again;
    for (const fs::path& f : files) {
      if (f == "summary.json") continue;
      EXPECT_EQ(readText(again / f), readText(cell / "first" / f)) << again / f;
    }
  }
  // Started in the first run's folder, the rerun records the same summary but for its output
  // folder; started from a run file elsewhere, its input paths and working folder differ too.
  EXPECT_EQ(summaryWithout(cell / "second", {"output_folder"}),
            summaryWithout(cell / "first", {"output_folder"}));
  const std::vector<std::string> elsewhere{"output_folder", "inputs", "working_folder"};
  EXPECT_EQ(summaryWithout(dir.path() / "elsewhere" / "third", elsewhere),
            summaryWithout(cell / "first", elsewhere));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedSetups,
    ::testing::Values(SetupCase{"light",
                                "silicon",
                                {"-q", "--profiles", "0,mpp,voc", "--set", "base.thickness=150",
                                 "--set", "ambient.temperature=310", "light.amb", "cell.dev"}},
                      SetupCase{"admittance",
                                "schottky",
                                {"--cv-freq", "1e6", "--cf", "10:1e7:5", "--ac-traps", "frozen",
                                 "--ac-series", "0.5", "cv.amb", "diode.dev"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an output entry the results go where the run in the file's folder puts them.
TEST(SavedSetup, ARunFileRunsAsItsCommandLineInItsFolder) {
  ScratchDir dir("saved-setup-folder");
  writeText(dir.path() / "cells" / "dark.amb", testing::kDarkAmbient);
  writeText(dir.path() / "cells" / "cell.dev", testing::uniformDevice());
  writeText(dir.path() / "cells" / "run.toml", "ambient = \"dark.amb\"\ndevice = \"cell.dev\"\n");
  ASSERT_EQ(runPvstack(dir.path() / "cells", {"dark.amb", "cell.dev", "-o", "direct"}).status, 0);
  const auto r = runPvstack(dir.path(), {"run", "cells/run.toml"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path folder = dir.path() / "cells" / "output" / "dark_cell";
  EXPECT_EQ(readText(folder / "IV.csv"), readText(dir.path() / "cells" / "direct" / "IV.csv"));
  EXPECT_EQ(summaryWithout(folder, {"output_folder"}),
            summaryWithout(dir.path() / "cells" / "direct", {"output_folder"}));
}

struct CommandMistake {
  const char* name;
  std::vector<std::string> args;
  const char* error;  // the first line on standard error
};

void PrintTo(const CommandMistake& c, std::ostream* os) { *os << c.name; }

class RunCommandMistakes : public ::testing::TestWithParam<CommandMistake> {};

TEST_P(RunCommandMistakes, EndWithTheirMessageAndStatusOne) {
  ScratchDir dir(std::string("saved-setup-mistake-") + GetParam().name);
  writeText(dir.path() / "dark.amb", testing::kDarkAmbient);
  writeText(dir.path() / "cell.dev", testing::uniformDevice());
  writeText(dir.path() / "run.toml", "ambient = \"dark.amb\"\ndevice = \"cell.dev\"\n");
  const auto r = runPvstack(dir.path(), GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), GetParam().error) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "output"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunCommandMistakes,
    ::testing::Values(
        CommandMistake{"nothing",
                       {"run"},
                       "pvstack: error: give a run file or --from RESULT_FOLDER (one of them)"},
        CommandMistake{"two_run_files",
                       {"run", "run.toml", "run.toml"},
                       "pvstack: error: \"run.toml\": give one run file; further arguments are "
                       "options of the run"},
        CommandMistake{"from_without_folder",
                       {"run", "--from"},
                       "pvstack: error: the option --from needs a file name"},
        CommandMistake{"informational_option",
                       {"run", "run.toml", "--version"},
                       "pvstack: error: --version is not an option of a saved run"},
        CommandMistake{"missing_run_file",
                       {"run", "gone.toml"},
                       "pvstack: error: gone.toml: the file does not exist or cannot be read"},
        CommandMistake{
            "folder_without_summary",
            {"run", "--from", "."},
            "pvstack: error: ./summary.json: the file does not exist or cannot be read"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack
