// SPDX-License-Identifier: MIT
// How a run treats its result folder, through the real executable: an interrupted write, a
// folder that cannot take the files, and the removal of an earlier run's results.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "run/steps.h"
#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

using testing::namesIn;
using testing::readText;
using testing::ScratchDir;
using testing::writeText;

// Runs pvstack in dir with at most fileBlocks blocks of 512 bytes per written file: a process
// that writes past the limit is ended by SIGXFSZ, as an interrupted run would be.
int runWithFileSizeLimit(const std::filesystem::path& dir, int fileBlocks,
                         const std::vector<std::string>& args) {
  // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string&&.
  std::string command = "cd ";
  command += testing::shellQuote(dir.string());
  command += " && ulimit -c 0 && ulimit -f ";
  command += std::to_string(fileBlocks);
  command += " && exec ";
  command += testing::shellQuote(PVSTACK_EXECUTABLE);
  for (const std::string& a : args) {
    command += ' ';
    command += testing::shellQuote(a);
  }
  command += " >.stdout 2>.stderr";
  return std::system(command.c_str());
}

TEST(ResultFilesRun, AnInterruptedWriteLeavesNoCutFileAndNoEarlierResult) {
  ScratchDir dir("results-interrupted");
  writeText(dir.path() / "dark.amb", testing::kDarkAmbient);
  writeText(dir.path() / "cell.dev", testing::uniformDevice());  // thermalEqui.csv about 6 kB
  const std::filesystem::path folder = dir.path() / "output" / "dark_cell";
  ASSERT_EQ(testing::runPvstack(dir.path(), {"dark.amb", "cell.dev"}).status, 0);
  const std::string whole = readText(folder / "thermalEqui.csv");

  const int raw = runWithFileSizeLimit(dir.path(), 2, {"dark.amb", "cell.dev"});
  ASSERT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGXFSZ) << raw;
  // Ended while writing thermalEqui.csv: the earlier results are gone, the new one is no
  // result file but a cut temporary file.
  const std::set<std::string> left = namesIn(folder);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.begin()->starts_with("thermalEqui.csv.")) << *left.begin();

  // The next run removes the ended run's temporary file and writes every file whole.
  ASSERT_EQ(testing::runPvstack(dir.path(), {"dark.amb", "cell.dev"}).status, 0);
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"IV.csv", "summary.json", "thermalEqui.csv"}));
  EXPECT_EQ(readText(folder / "thermalEqui.csv"), whole);
}

// A result folder that cannot take the run's files, and the exact standard error the run must
// give before it solves anything. limited: every written file is limited to 0 bytes (SIGXFSZ
// ignored), as on a full disk; standard error then goes through a pipe.
struct UnwritableFolder {
  const char* name;
  std::vector<std::string> options;
  const char* blockingFile;  // made a regular file below the result folder, or nullptr
  bool limited;
  const char* error;
};

void PrintTo(const UnwritableFolder& c, std::ostream* os) { *os << c.name; }

class UnwritableFolders : public ::testing::TestWithParam<UnwritableFolder> {};

// The run is refused with status 2 and the earlier results stay as they were (nothing removed,
// nothing solved).
TEST_P(UnwritableFolders, AreRefusedBeforeSolvingAndLeaveTheEarlierResults) {
  const UnwritableFolder& c = GetParam();
  if (std::string(c.name) == "plots_is_a_file" && std::system("command -v gnuplot >/dev/null")) {
    GTEST_SKIP() << "gnuplot is not installed here";
  }
  ScratchDir dir(std::string("results-unwritable-") + c.name);
  writeText(dir.path() / "dark.amb", std::string(testing::kDarkAmbient) + "0\n0.1\n");
  writeText(dir.path() / "cell.dev", testing::uniformDevice());
  ASSERT_EQ(testing::runPvstack(dir.path(), {"dark.amb", "cell.dev", "-o", "out"}).status, 0);
  const std::string earlier = readText(dir.path() / "out" / "IV.csv");
  if (c.blockingFile != nullptr) writeText(dir.path() / "out" / c.blockingFile, "the user's");
  std::vector<std::string> args = {"dark.amb", "cell.dev", "-o", "out"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  int status = -1;
  std::string err;
  if (c.limited) {
    std::string command = "cd " + testing::shellQuote(dir.path().string()) +
                          " && { (trap '' XFSZ; ulimit -f 0; exec " +
                          testing::shellQuote(PVSTACK_EXECUTABLE);
    for (const std::string& a : args) command += " " + testing::shellQuote(a);
    command += " 2>&1 >/dev/null); echo \"status $?\"; } | cat >.stderr";
    ASSERT_EQ(std::system(command.c_str()), 0);
    err = readText(dir.path() / ".stderr");
    const std::size_t at = err.rfind("status ");
    ASSERT_NE(at, std::string::npos) << err;
    status = std::stoi(err.substr(at + 7));
    err.erase(at);
  } else {
    const auto r = testing::runPvstack(dir.path(), args);
    status = r.status;
    err = r.err;
  }
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err, c.error);
  EXPECT_EQ(readText(dir.path() / "out" / "IV.csv"), earlier);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "summary.json"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "out")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pvstack")) << e.path();
  }
  if (c.blockingFile != nullptr) {
    EXPECT_EQ(readText(dir.path() / "out" / c.blockingFile), "the user's");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableFolders,
    ::testing::Values(
        UnwritableFolder{"profiles_is_a_file",
                         {"--profiles", "0"},
                         "profiles",
                         false,
                         "pvstack: error: out/profiles: a file of this name stands where the run "
                         "must make a folder; nothing is solved\n"},
        UnwritableFolder{"plots_is_a_file",
                         {"--plot"},
                         "plots",
                         false,
                         "pvstack: error: out/plots: a file of this name stands where the run must "
                         "make a folder; nothing is solved\n"},
        UnwritableFolder{"full_disk",
                         {},
                         nullptr,
                         true,
                         "pvstack: error: out: no file can be written into the folder (File too "
                         "large); nothing is solved\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResultFilesRun, ARunWithoutTheScanRemovesTheQeFileOfAnEarlierScan) {
  ScratchDir dir("results-stale-qe");
  writeText(dir.path() / "cell.dev", testing::uniformDevice());
  writeText(dir.path() / "dark.amb", "0\n300\n1 scan\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n");
  const std::filesystem::path folder = dir.path() / "output" / "dark_cell";
  ASSERT_EQ(testing::runPvstack(dir.path(), {"dark.amb", "cell.dev"}).status, 0);
  ASSERT_TRUE(std::filesystem::exists(folder / "QE.csv"));
  writeText(dir.path() / "dark.amb", testing::kDarkAmbient);
  const auto r = testing::runPvstack(dir.path(), {"dark.amb", "cell.dev"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"IV.csv", "summary.json", "thermalEqui.csv"}));
}

TEST(ResultFilesRun, ARunThatFailsBeforeWritingLeavesNoEarlierResult) {
  ScratchDir dir("results-failed");
  writeText(dir.path() / "cell.dev", testing::junctionDevice());
  writeText(dir.path() / "sun.spe", "400 500\n600 500\n");
  writeText(dir.path() / "light.amb", "1\nsun.spe\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n0 0.2\n");
  writeText(dir.path() / "one-iteration.txt", "0 1\n");
  const std::filesystem::path folder = dir.path() / "output" / "light_cell";
  ASSERT_EQ(testing::runPvstack(dir.path(), {"light.amb", "cell.dev"}).status, 0);
  ASSERT_EQ(namesIn(folder), (std::set<std::string>{"IV.csv", "summary.json", "thermalEqui.csv"}));
  // One iteration cannot solve the short circuit: the run ends before it writes any result
  // file; only its own summary.json, which says that it failed, is left.
  const auto r = testing::runPvstack(dir.path(), {"light.amb", "cell.dev", "one-iteration.txt"});
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  ASSERT_NE(r.out.find(kInitializationFailedText), std::string::npos) << r.out;
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"summary.json"}));
  EXPECT_NE(readText(folder / "summary.json").find("\"status\": \"failed\""), std::string::npos);
}

}  // namespace
}  // namespace pvstack
