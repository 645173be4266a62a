// SPDX-License-Identifier: MIT
// Whole sweeps through the real executable on the silicon example (a run takes about 0.15 s):
// the table against single runs of the same points, a failing point, resume, -j 1 against
// -j 2, the jobs file through GNU parallel, and collect on every bundled sweep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "sweep/jobs_file.h"
#include "sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::Scratch;

const fs::path kSilicon = fs::path(PVSTACK_SOURCE_DIR) / "examples/silicon";

using test::runShell;

// Runs pvstack with args in dir; its standard output and error go to files there.
int runPvstack(const fs::path& dir, const std::vector<std::string>& args) {
  return test::runPvstackIn(dir, args);
}

// The cells of one CSV line; quoted cells may hold commas and doubled quotes.
std::vector<std::string> csvCells(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      cells.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

// sweep.csv as one map of column name to cell per row.
std::vector<std::map<std::string, std::string>> csvTable(const fs::path& file) {
  std::istringstream in(readFile(file));
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> header = csvCells(line);
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = csvCells(line);
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
    rows.push_back(row);
  }
  return rows;
}

// A sweep of the silicon example over temperature and base doping: 2 x 3 points, plus a
// temperature of 0 K in failingValue's place when given (the run refuses it).
std::string sweepText(const std::string& temperatures) {
  return "ambient = \"" + (kSilicon / "light.amb").string() + "\"\n" + "device = \"" +
         (kSilicon / "cell.dev").string() + "\"\n" +
         "[[axis]]\nkey = \"ambient.temperature\"\nvalues = [" + temperatures + "]\n" +
         "[[axis]]\nkey = \"base.acceptors\"\nlog = { start = 1e15, stop = 1e17, count = 3 }\n";
}

const std::vector<std::string> kFigureColumns = {"Voc_V", "Jsc_mA_per_cm2", "FF_percent",
                                                 "Pmax_mW_per_cm2", "efficiency_percent"};

TEST(SweepEndToEnd, TableEqualsSingleRunsOfThePointsAndAFailedPointIsRecorded) {
  Scratch s;
  // At 1 K the solves do not converge: an accepted input whose run fails.
  s.write("scan.toml", sweepText("290, 1, 310"));
  EXPECT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "-j", "2"}), 2);  // one point failed
  const auto rows = csvTable(s.path() / "scan/sweep.csv");
  ASSERT_EQ(rows.size(), 9u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.at("ambient.temperature") == "1") {
      EXPECT_EQ(row.at("status"), "failed") << i;
      EXPECT_FALSE(row.at("reason").empty()) << i;
      continue;
    }
    ASSERT_EQ(row.at("status"), "solved") << i << ": " << row.at("reason");
    // The same point as a single run, by hand.
    const fs::path single = s.path() / ("single-" + std::to_string(i));
    ASSERT_EQ(
        runPvstack(s.path(), {"-q", "-o", single.string(), "--set",
                              "ambient.temperature=" + row.at("ambient.temperature"), "--set",
                              "base.acceptors=" + row.at("base.acceptors"),
                              (kSilicon / "light.amb").string(), (kSilicon / "cell.dev").string()}),
        0);
    const json figures = json::parse(readFile(single / "summary.json")).at("figures_of_merit");
    for (const std::string& column : kFigureColumns) {
      EXPECT_EQ(std::stod(row.at(column)), figures.at(column).get<double>()) << i << " " << column;
    }
  }
  // Doping changes the result: the points are really different runs.
  EXPECT_NE(rows[0].at("Voc_V"), rows[2].at("Voc_V"));
}

TEST(SweepEndToEnd, RerunSkipsFinishedPointsAndRunsOnlyTheMissingOne) {
  Scratch s;
  s.write("scan.toml", sweepText("290, 310"));
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "-j", "2"}), 0);
  const std::string table = readFile(s.path() / "scan/sweep.csv");
  fs::remove(s.path() / "scan/points/0004/summary.json");
  const auto before = fs::last_write_time(s.path() / "scan/points/0001/summary.json");
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml"}), 0);
  EXPECT_NE(readFile(s.path() / ".stdout").find("(1 run now, 5 finished before)"),
            std::string::npos)
      << readFile(s.path() / ".stdout");
  EXPECT_EQ(fs::last_write_time(s.path() / "scan/points/0001/summary.json"), before);
  EXPECT_TRUE(fs::exists(s.path() / "scan/points/0004/summary.json"));
  EXPECT_EQ(readFile(s.path() / "scan/sweep.csv"), table);
}

// No temporary file anywhere below dir.
void expectNoTemporaryFile(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// A full disk, as a file-size limit with SIGXFSZ ignored: no point can write its 100 kB
// thermalEqui.csv. Every point fails naming the file and the system's reason, none leaves a
// summary.json (nor a temporary file), and the rerun once there is room runs them all again.
TEST(SweepEndToEnd, PointsThatCouldNotWriteTheirFilesRunAgain) {
  Scratch s;
  s.write("scan.toml", sweepText("290, 310"));
  std::string command = "cd " + shellQuote(s.path().string()) +
                        " && trap '' XFSZ && ulimit -f 40 && exec " +
                        shellQuote(PVSTACK_EXECUTABLE) + " sweep scan.toml -j 2 >.stdout 2>.stderr";
  ASSERT_EQ(runShell(command), 2) << readFile(s.path() / ".stderr");
  const auto rows = csvTable(s.path() / "scan/sweep.csv");
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("status"), "failed") << i;
    EXPECT_NE(rows[i].at("reason").find("thermalEqui.csv: the result file cannot be written (File "
                                        "too large)"),
              std::string::npos)
        << rows[i].at("reason");
    EXPECT_FALSE(
        fs::exists(s.path() / "scan/points" / ("000" + std::to_string(i)) / "summary.json"));
  }
  expectNoTemporaryFile(s.path());
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "-j", "2"}), 0);
  EXPECT_NE(readFile(s.path() / ".stdout").find("(6 run now, 0 finished before)"),
            std::string::npos)
      << readFile(s.path() / ".stdout");
}

// A folder where the point's record and where the table must go: the point is not run, the
// table is not written, each named with the reason, status 2; once they are out of the way
// the rerun runs that point only and writes the table.
TEST(SweepEndToEnd, APointRecordOrTableThatCannotBeWrittenIsNamedAndResumed) {
  Scratch s;
  s.write("scan.toml", sweepText("290, 310"));
  s.write("scan/points/0001/point.json/keep", "");
  s.write("scan/sweep.csv/keep", "");
  EXPECT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "-j", "2"}), 2);
  const fs::path folder = s.path() / "scan";
  EXPECT_EQ(readFile(s.path() / ".stderr"),
            "pvstack: error: " + (folder / "points/0001/point.json").string() +
                ": cannot write the point's record, so the point is not run (Is a directory)\n"
                "pvstack: error: " +
                (folder / "sweep.csv").string() +
                ": cannot write the sweep table (Is a directory)\n");
  EXPECT_FALSE(fs::exists(folder / "points/0001/summary.json"));
  EXPECT_TRUE(fs::exists(folder / "points/0002/summary.json"));
  expectNoTemporaryFile(s.path());
  fs::remove_all(folder / "points/0001/point.json");
  fs::remove_all(folder / "sweep.csv");
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "-j", "2"}), 0);
  EXPECT_NE(readFile(s.path() / ".stdout").find("(1 run now, 5 finished before)"),
            std::string::npos)
      << readFile(s.path() / ".stdout");
  EXPECT_EQ(csvTable(folder / "sweep.csv").size(), 6u);
}

TEST(SweepEndToEnd, TwoWorkersGiveTheSameTableAsOne) {
  Scratch s;
  s.write("scan.toml", sweepText("290, 310"));
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "-j", "1", "-o", "one"}), 0);
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "-j", "2", "-o", "two"}), 0);
  EXPECT_EQ(readFile(s.path() / ".stderr"), "");  // no progress line when not on a terminal
  EXPECT_EQ(readFile(s.path() / "one/sweep.csv"), readFile(s.path() / "two/sweep.csv"));
}

TEST(SweepEndToEnd, JobsFileThroughGnuParallelGivesTheSameTableAfterCollect) {
  if (runShell("command -v parallel >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
  }
  Scratch s;
  s.write("scan.toml", sweepText("290, 310"));
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "-j", "2", "-o", "local"}), 0);
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "--jobs", "jobs.txt", "-o", "cluster"}), 0);
  ASSERT_EQ(runShell("cd " + shellQuote(s.path().string()) +
                     " && parallel --will-cite -j 2 < jobs.txt >/dev/null 2>&1"),
            0);
  ASSERT_EQ(runPvstack(s.path(), {"collect", "cluster"}), 0);
  EXPECT_EQ(readFile(s.path() / "cluster/sweep.csv"), readFile(s.path() / "local/sweep.csv"));
}

// The Slurm array with several points per task, its tasks run here one after another as the
// array would start them: the table after collect equals that of a local run, and the points
// at 1 K that fail (the fourth of task 0, the first two of task 1) stop none of the points
// after them. The tasks' exit statuses show which held a failed point.
TEST(SweepEndToEnd, SlurmTasksOfSeveralPointsGiveTheTableOfALocalRun) {
  Scratch s;
  s.write("scan.toml", sweepText("290, 1, 310"));
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "-j", "2", "-o", "local"}), 2);
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "--slurm", "array.sh", "--per-task", "4",
                                  "-o", "cluster"}),
            0);
  EXPECT_NE(readFile(s.path() / ".stdout").find("sweep: Slurm job array 0-2 (up to 4 points"),
            std::string::npos)
      << readFile(s.path() / ".stdout");
  const std::vector<int> expectedStatus = {2, 2, 0};  // a point's run fails with status 2
  for (int task = 0; task < 3; ++task) {
    EXPECT_EQ(runShell("cd " + shellQuote(s.path().string()) + " && SLURM_ARRAY_TASK_ID=" +
                       std::to_string(task) + " bash array.sh >/dev/null 2>&1"),
              expectedStatus[task])
        << task;
  }
  EXPECT_EQ(runPvstack(s.path(), {"collect", "cluster"}), 2);
  EXPECT_EQ(readFile(s.path() / "cluster/sweep.csv"), readFile(s.path() / "local/sweep.csv"));
  // Every point finished (the failed ones with their summaries): nothing is left to run.
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "--slurm", "array.sh", "--per-task", "4",
                                  "-o", "cluster"}),
            0);
  EXPECT_NE(readFile(s.path() / ".stdout").find("no Slurm script written"), std::string::npos);
}

// A sweep folder whose name holds what a shell would run, expand or split: its command lines
// run through GNU parallel and the Slurm script (bash, one task after another) solve every
// point into that folder and run nothing else.
TEST(SweepEndToEnd, ShellSyntaxInNamesReachesParallelAndSlurmAsPlainText) {
  if (runShell("command -v parallel >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
  }
  Scratch s;
  s.write("scan.toml", sweepText("300"));
  const std::string hostile = "a $(touch MARK) `touch MARK` ; touch MARK & 'q' \"d\" \\ * #";
  const std::string viaParallel = "parallel " + hostile;
  const std::string viaSlurm = "slurm " + hostile;
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "--jobs", "jobs.txt", "-o", viaParallel}),
            0);
  ASSERT_EQ(runShell("cd " + shellQuote(s.path().string()) +
                     " && parallel --will-cite -j 2 < jobs.txt >/dev/null 2>&1"),
            0);
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "--jobs", "tasks.txt", "--slurm",
                                  "array.sh", "-o", viaSlurm}),
            0);
  for (int task = 0; task < 3; ++task) {
    ASSERT_EQ(runShell("cd " + shellQuote(s.path().string()) + " && SLURM_ARRAY_TASK_ID=" +
                       std::to_string(task) + " bash array.sh >/dev/null 2>&1"),
              0)
        << task;
  }
  EXPECT_FALSE(fs::exists(s.path() / "MARK")) << "a command ran";
  for (const std::string& folder : {viaParallel, viaSlurm}) {
    ASSERT_EQ(runPvstack(s.path(), {"collect", folder}), 0) << folder;
    EXPECT_NE(readFile(s.path() / ".stdout").find("3 points, 3 solved, 0 failed"),
              std::string::npos)
        << readFile(s.path() / ".stdout");
  }
  EXPECT_EQ(readFile(s.path() / viaParallel / "sweep.csv"),
            readFile(s.path() / viaSlurm / "sweep.csv"));
  EXPECT_FALSE(fs::exists(s.path() / "MARK")) << "a command ran";
}

// The sweep files among the examples (those with axes; the fit file has none).
std::vector<fs::path> bundledSweeps() {
  std::vector<fs::path> sweeps;
  for (const auto& folder : fs::directory_iterator(fs::path(PVSTACK_SOURCE_DIR) / "examples")) {
    if (!folder.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(folder.path())) {
      if (file.path().extension() == ".toml" &&
          readFile(file.path()).find("[[axis]]") != std::string::npos) {
        sweeps.push_back(file.path());
      }
    }
  }
  return sweeps;
}

// plan.json as a program that did not record the options wrote it.
void dropPlanOptions(const fs::path& sweepFolder) {
  json plan = json::parse(readFile(sweepFolder / "plan.json"));
  ASSERT_TRUE(plan.erase("options"));
  std::ofstream(sweepFolder / "plan.json") << plan.dump(2);
}

TEST(SweepEndToEnd, CollectOfEveryBundledSweepGivesTheTableItsSweepWrote) {
  const std::vector<fs::path> sweeps = bundledSweeps();
  ASSERT_GE(sweeps.size(), 2u);  // the CdTe map and the Schottky temperature series
  for (const fs::path& file : sweeps) {
    SCOPED_TRACE(file.string());
    Scratch s;
    ASSERT_EQ(runPvstack(s.path(), {"sweep", file.string(), "-j", "2", "-o", "out"}), 0)
        << readFile(s.path() / ".stderr");
    const std::string csv = readFile(s.path() / "out/sweep.csv");
    const std::string table = readFile(s.path() / "out/sweep.json");
    ASSERT_EQ(csv.find("failed"), std::string::npos) << csv;
    // By folder, by sweep file, and from a plan.json without the options.
    EXPECT_EQ(runPvstack(s.path(), {"collect", "out"}), 0) << readFile(s.path() / ".stderr");
    EXPECT_EQ(readFile(s.path() / "out/sweep.csv"), csv);
    EXPECT_EQ(runPvstack(s.path(), {"collect", file.string(), "-o", "out"}), 0);
    EXPECT_EQ(readFile(s.path() / "out/sweep.csv"), csv);
    dropPlanOptions(s.path() / "out");
    EXPECT_EQ(runPvstack(s.path(), {"collect", "out"}), 0) << readFile(s.path() / ".stderr");
    EXPECT_EQ(readFile(s.path() / "out/sweep.csv"), csv);
    EXPECT_EQ(readFile(s.path() / "out/sweep.json"), table);
  }
}

TEST(SweepEndToEnd, CollectLeavesATableWithMoreSolvedPointsInPlace) {
  Scratch s;
  const fs::path file = fs::path(PVSTACK_SOURCE_DIR) / "examples/schottky/temperature-series.toml";
  ASSERT_EQ(runPvstack(s.path(), {"sweep", file.string(), "-o", "out"}), 0);
  const std::string csv = readFile(s.path() / "out/sweep.csv");
  const std::string table = readFile(s.path() / "out/sweep.json");
  fs::remove(s.path() / "out/points/0003/summary.json");
  EXPECT_EQ(runPvstack(s.path(), {"collect", "out"}), 2);
  EXPECT_EQ(readFile(s.path() / ".stderr"),
            "pvstack: error: " + (s.path() / "out/sweep.csv").string() +
                ": not overwritten: the table lists 5 solved points, the point folders give 4 "
                "(points/0003: the run left no summary.json); remove sweep.csv and sweep.json to "
                "write the table anew\n");
  EXPECT_EQ(readFile(s.path() / "out/sweep.csv"), csv);
  EXPECT_EQ(readFile(s.path() / "out/sweep.json"), table);
  // Once the point has run again, the table is written.
  ASSERT_EQ(runPvstack(s.path(), {"sweep", file.string(), "-o", "out"}), 0);
  EXPECT_EQ(runPvstack(s.path(), {"collect", "out"}), 0);
  EXPECT_EQ(readFile(s.path() / "out/sweep.csv"), csv);
}

}  // namespace
}  // namespace pvstack
