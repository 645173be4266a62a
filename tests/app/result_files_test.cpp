// SPDX-License-Identifier: MIT
#include "app/result_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <locale>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/simulation.h"
#include "io/console.h"
#include "run_pvstack.h"
#include "test_devices.h"

namespace {
// The solvers' and readers' console texts go to standard output, as in a run.
pvstack::Console console(std::cout);
}  // namespace

namespace pvstack {
namespace {

using testing::readText;
using testing::ScratchDir;
using testing::writeText;

// The names in a folder, sorted.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A Profile whose every value names its column and node, so that misplaced columns show.
Profile numberedProfile(int nodes) {
  Profile s;
  for (int i = 0; i < nodes; ++i) {
    const double b = 100.0 * i;
    s.x.push_back(b + 1);
    s.ec.push_back(b + 2);
    s.ev.push_back(b + 3);
    s.efn.push_back(b + 4);
    s.efp.push_back(b + 5);
    s.n.push_back(b + 6);
    s.p.push_back(b + 7);
    s.acceptorLikeCharge.push_back(b + 8);
    s.donorLikeCharge.push_back(b + 9);
    s.nt.push_back(b + 10);
    s.pt.push_back(b + 11);
    s.jn.push_back(b + 12);
    s.jp.push_back(b + 13);
    s.recombination.push_back(b + 15);
    s.generation.push_back(b + 16);
  }
  return s;
}

// The result files promise the text an output stream with default settings writes: the
// faster formatting must give the same characters for every double, including the rounding
// carries (999999.5), the switch to exponents (1e-05 and 1e+06), signed zeros, subnormals,
// infinities and NaNs, under any process locale.
TEST(ResultFiles, NumbersAreWrittenAsADefaultStreamWritesThem) {
  const std::locale previous = std::locale::global(std::locale::classic());
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                1e-5,
                                9.999995e-5,
                                0.0001,
                                123456.5,
                                999999.5,
                                1e6,
                                -3.5e-7,
                                1e18,
                                2.5e21,
                                4.9e-324,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-320, 300);
  for (int k = 0; k < 20000; ++k) values.push_back(std::ldexp(mantissa(rng), exponent(rng)));
  for (double v : values) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << v;
    std::string fast;
    appendNumber(fast, v);
    ASSERT_EQ(fast, stream.str()) << "value " << std::hexfloat << v;
  }
  std::locale::global(previous);
}

TEST(ResultFiles, DarkRunLayout) {
  ScratchDir dir("results-dark");
  const std::string folder = (dir.path() / "output" / "dark_cell").string();
  const std::vector<Profile> results{numberedProfile(3), numberedProfile(5)};
  ASSERT_TRUE(writeResultFiles(folder, results, CellResult{}, {-1.5e-9, 2.25e-3}, {0.0, 0.1}, false,
                               false, console));
  EXPECT_EQ(readText(folder + "/IV.csv"),
            "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,0\nmax_point,0\nV(v),I(mA/cm2)\n"
            "0,-1.5e-09\n0.1,0.00225\n");
  // The first Profile only; 16 values per row, each followed by a comma; J total = jn + jp.
  EXPECT_EQ(readText(folder + "/thermalEqui.csv"),
            std::string(kThermalEquiHeader) + "\n" +
                "1,2,3,4,5,6,7,8,9,10,11,12,13,25,15,16,\n"
                "101,102,103,104,105,106,107,108,109,110,111,112,113,225,115,116,\n"
                "201,202,203,204,205,206,207,208,209,210,211,212,213,425,215,216,\n");
  // Nothing but the two files: no QE.csv, no temporary file.
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"IV.csv", "thermalEqui.csv"}));
}

TEST(ResultFiles, LightRunWithQuantumEfficiency) {
  ScratchDir dir("results-light");
  const std::string folder = (dir.path() / "run").string();
  CellResult cell;
  cell.voc = 0.654321;
  cell.jsc = 35.25;
  cell.fillFactor = 80.1234567;
  cell.efficiency = 18.5;
  cell.maxPowerIndex = 3;
  for (int k = 0; k < 20; ++k) cell.qe.push_back(0.05 * k);
  ASSERT_TRUE(
      writeResultFiles(folder, {numberedProfile(1)}, cell, {35.25}, {0}, true, true, console));
  const std::string iv = readText(folder + "/IV.csv");
  EXPECT_EQ(iv.substr(0, iv.find("V(v)")),
            "Voc,Jsc,FF,Efficiency\n0.654321,35.25,80.1235,18.5\nlight,1\nmax_point,3\n");
  const std::string qe = readText(folder + "/QE.csv");
  EXPECT_EQ(qe.substr(0, 38), "WaveLength(nm),QE\n300,0\n320,0.05\n340,0");
  EXPECT_NE(qe.find("\n680,0.95\n"), std::string::npos);  // a scan that ended at 700 nm
  EXPECT_EQ(std::count(qe.begin(), qe.end(), '\n'), 21);
}

TEST(ResultFiles, NoProfileGivesTheHeaderAlone) {
  ScratchDir dir("results-empty");
  const std::string folder = (dir.path() / "x").string();
  ASSERT_TRUE(writeResultFiles(folder, {}, CellResult{}, {}, {}, true, false, console));
  EXPECT_EQ(readText(folder + "/thermalEqui.csv"), std::string(kThermalEquiHeader) + "\n");
}

TEST(ResultFiles, CreatesEveryMissingLevelAndReplacesTheEarlierSet) {
  ScratchDir dir("results-nested");
  const std::string folder = (dir.path() / "output" / "runs" / "today" / "sun_cell").string();
  CellResult scanned;
  scanned.qe = {0.5};
  ASSERT_TRUE(writeResultFiles(folder, {numberedProfile(2)}, scanned, {1, 2}, {0, 1}, false, true,
                               console));
  ASSERT_TRUE(
      writeResultFiles(folder, {numberedProfile(1)}, CellResult{}, {}, {}, false, false, console));
  EXPECT_EQ(readText(folder + "/IV.csv"),
            "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,0\nmax_point,0\nV(v),I(mA/cm2)\n");
  // The second run did not scan: the first run's QE.csv must not pass for its result.
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"IV.csv", "thermalEqui.csv"}));
}

TEST(ResultFiles, ReportsAFileThatCannotBeWritten) {
  ScratchDir dir("results-blocked");
  // A plain file where the folder should be: nothing can be created below it.
  testing::writeText(dir.path() / "blocked", "not a folder");
  const std::string folder = (dir.path() / "blocked" / "run").string();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writeResultFiles(folder, {}, CellResult{}, {}, {}, false, false, console));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thermalEqui.csv: the result file cannot be written"), std::string::npos);
}

TEST(ResultFiles, AFileThatCannotBeWrittenLeavesNoTemporaryAndTheOthersWhole) {
  ScratchDir dir("results-taken");
  const std::filesystem::path folder = dir.path() / "run";
  // A folder that is not empty holds the name IV.csv: it can be neither removed nor replaced.
  writeText(folder / "IV.csv" / "keep", "a file of the user's");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writeResultFiles(folder.string(), {numberedProfile(1)}, CellResult{}, {}, {}, false,
                                false, console));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string iv = (folder / "IV.csv").string();
  EXPECT_NE(err.find("pvstack: error: " + iv + ": the earlier result file cannot be removed\n"),
            std::string::npos);
  EXPECT_NE(
      err.find("pvstack: error: " + iv + ": the result file cannot be written (Is a directory)\n"),
      std::string::npos);
  EXPECT_EQ(readText(folder / "IV.csv" / "keep"), "a file of the user's");
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"IV.csv", "thermalEqui.csv"}));
  EXPECT_EQ(readText(folder / "thermalEqui.csv"),
            std::string(kThermalEquiHeader) + "\n1,2,3,4,5,6,7,8,9,10,11,12,13,25,15,16,\n");
}

TEST(ResultFiles, RemovesTheResultFilesAndTheTemporariesOfEndedProcesses) {
  ScratchDir dir("results-remove");
  const std::filesystem::path folder = dir.path() / "run";
  // No process can have an id above 2^22, the largest limit Linux allows.
  const std::string ended = std::to_string((1L << 22) + 1);
  const std::string running = std::to_string(::getpid());
  const std::vector<std::string> names{"thermalEqui.csv",
                                       "IV.csv",
                                       "QE.csv",
                                       "thermalEqui.csv." + ended + ".tmp",
                                       "QE.csv." + ended + ".tmp",
                                       "IV.csv." + running + ".tmp",
                                       "IV.csv.bak",
                                       "IV.csv.12x.tmp",
                                       "notes.csv." + ended + ".tmp",
                                       "notes.txt"};
  for (const std::string& name : names) writeText(folder / name, "x");
  EXPECT_EQ(temporaryResultPath((folder / "IV.csv").string(), ::getpid()),
            (folder / ("IV.csv." + running + ".tmp")).string());
  EXPECT_TRUE(removeResultFiles(folder.string()));
  // A running process may still rename its temporary file; other names are the user's.
  EXPECT_EQ(namesIn(folder),
            (std::set<std::string>{"IV.csv." + running + ".tmp", "IV.csv.bak", "IV.csv.12x.tmp",
                                   "notes.csv." + ended + ".tmp", "notes.txt"}));
  EXPECT_TRUE(removeResultFiles((dir.path() / "missing").string()));
}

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
