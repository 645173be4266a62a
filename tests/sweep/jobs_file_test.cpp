// SPDX-License-Identifier: MIT
#include "sweep/jobs_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::Scratch;

// Runs a command line with /bin/sh, as GNU parallel and the Slurm script do; the exit status.
int runShell(const std::string& line) {
  const int raw = std::system(line.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Words a shell would otherwise split, expand or take as syntax.
const std::vector<std::string> kAwkwardWords = {"plain/path-1.5e+15",
                                                "with space",
                                                "it's",
                                                "$HOME",
                                                "`date`",
                                                "a;b",
                                                "a=b",
                                                "*",
                                                "~",
                                                "back\\slash",
                                                "\"q\"",
                                                "new\nline",
                                                "layer1.name=p+ (Si)",
                                                "-leading",
                                                "tab\there"};

TEST(ShellQuote, KeepsEveryWordExactlyThroughARealShell) {
  Scratch s;
  std::vector<std::string> args = {"/usr/bin/printf", "%s\\0"};
  args.insert(args.end(), kAwkwardWords.begin(), kAwkwardWords.end());
  ASSERT_EQ(runShell(jobLine(args, s.path() / "out")), 0);
  std::string expected;
  for (const std::string& w : kAwkwardWords) expected += w + '\0';
  EXPECT_EQ(readFile(s.path() / "out"), expected);
}

TEST(ShellQuote, LeavesPlainWordsBareAndQuotesTheRest) {
  EXPECT_EQ(shellQuote("/tmp/run/points/0001"), "/tmp/run/points/0001");
  EXPECT_EQ(shellQuote("-q"), "-q");
  EXPECT_EQ(shellQuote("a=1"), "'a=1'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(JobLine, SendsStandardOutputAndErrorToTheLog) {
  EXPECT_EQ(jobLine({"/bin/pvstack", "-q", "--set", "k=1"}, "/s/points/0000/run.log"),
            "/bin/pvstack -q --set 'k=1' >/s/points/0000/run.log 2>&1");
}

TEST(SlurmScript, DeclaresTheArrayRangeAndRunsTheTasksLine) {
  Scratch s;
  // Each line of the jobs file writes its own number into a file of its own.
  std::string jobs;
  for (int i = 1; i <= 5; ++i) {
    jobs += "echo " + std::to_string(i) + " > " +
            (s.path() / ("ran-" + std::to_string(i))).string() + "\n";
  }
  const fs::path jobsFile = s.write("my jobs.txt", jobs);
  const std::string script = slurmScript(jobsFile, 5, "pvstack-scan", s.path());
  EXPECT_NE(script.find("\n#SBATCH --array=0-4\n"), std::string::npos) << script;
  EXPECT_NE(script.find("\n#SBATCH --job-name=pvstack-scan\n"), std::string::npos);
  EXPECT_EQ(script.rfind("#!/bin/bash\n", 0), 0u);
  const fs::path scriptFile = s.write("run.sbatch", script);
  // Slurm's task 3 of the array: line 4.
  ASSERT_EQ(runShell("SLURM_ARRAY_TASK_ID=3 bash " + shellQuote(scriptFile.string())), 0);
  EXPECT_EQ(readFile(s.path() / "ran-4"), "4\n");
  EXPECT_FALSE(fs::exists(s.path() / "ran-3"));
  EXPECT_FALSE(fs::exists(s.path() / "ran-5"));
}

TEST(SlurmScript, LeavesOutDirectivesThatSlurmWouldSplit) {
  const std::string script = slurmScript("/j.txt", 2, "pvstack-my scan", "/runs/my scan");
  EXPECT_EQ(script.find("--job-name"), std::string::npos);
  EXPECT_EQ(script.find("--output"), std::string::npos);
  EXPECT_NE(script.find("#SBATCH --array=0-1\n"), std::string::npos);
}

TEST(SlurmScript, OneLinePerTaskIsTheScriptOfOneLineTasks) {
  const std::string oneLineTasks =
      "#!/bin/bash\n"
      "# pvstack sweep: task i of this job array runs line i+1 of\n"
      "# /s/my jobs.txt\n"
      "#SBATCH --job-name=pvstack-scan\n"
      "#SBATCH --array=0-6\n"
      "#SBATCH --output=/s/out/slurm-%A_%a.out\n"
      "set -euo pipefail\n"
      "line=\"$(sed -n \"$((SLURM_ARRAY_TASK_ID + 1))p\" '/s/my jobs.txt')\"\n"
      "exec bash -c \"$line\"\n";
  EXPECT_EQ(slurmScript("/s/my jobs.txt", 7, "pvstack-scan", "/s/out"), oneLineTasks);
  EXPECT_EQ(slurmScript("/s/my jobs.txt", 7, "pvstack-scan", "/s/out", 1), oneLineTasks);
}

// N command lines run K to an array task: the array's last index, and the lines (from 1) that
// each task runs.
struct Grouping {
  std::size_t lines, perTask;
  std::string lastTask;
  std::vector<std::vector<int>> linesOfTask;
};

void PrintTo(const Grouping& g, std::ostream* os) { *os << g.lines << " by " << g.perTask; }

class SlurmGroupings : public ::testing::TestWithParam<Grouping> {};

// Each line appends its task's number to a file of its own and tries to read standard input
// first (a run that could read it would take the task's next lines). Every task of the array
// runs as Slurm would start it; every line must run exactly once, in the task the grouping
// gives. Line 2 fails: the rest of its task still runs, and the task ends with its status.
TEST_P(SlurmGroupings, EachTaskRunsItsConsecutiveLinesAndAFailureStopsNoOther) {
  const Grouping& g = GetParam();
  Scratch s;
  constexpr int kFailingLine = 2;
  constexpr int kFailingStatus = 3;
  std::string jobs;
  for (std::size_t i = 1; i <= g.lines; ++i) {
    const std::string ran = shellQuote((s.path() / ("ran-" + std::to_string(i))).string());
    jobs += "read -r taken && echo \"$taken\" >> " + ran + "; echo $SLURM_ARRAY_TASK_ID >> " + ran +
            (i == kFailingLine ? "; exit " + std::to_string(kFailingStatus) : "") + "\n";
  }
  const fs::path jobsFile = s.write("my jobs.txt", jobs);
  const std::string script = slurmScript(jobsFile, g.lines, "pvstack-scan", s.path(), g.perTask);
  EXPECT_NE(script.find("\n#SBATCH --array=0-" + g.lastTask + "\n"), std::string::npos) << script;
  EXPECT_EQ(arrayTaskCount(g.lines, g.perTask), g.linesOfTask.size());
  const fs::path scriptFile = s.write("run.sbatch", script);
  for (std::size_t task = 0; task < g.linesOfTask.size(); ++task) {
    const std::vector<int>& own = g.linesOfTask[task];
    const bool fails = std::find(own.begin(), own.end(), kFailingLine) != own.end();
    EXPECT_EQ(runShell("SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " bash " +
                       shellQuote(scriptFile.string()) + " </dev/null"),
              fails ? kFailingStatus : 0)
        << "task " << task;
    for (const int line : own) {
      EXPECT_EQ(readFile(s.path() / ("ran-" + std::to_string(line))), std::to_string(task) + "\n")
          << "line " << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SlurmGroupings,
                         ::testing::Values(Grouping{7, 3, "2", {{1, 2, 3}, {4, 5, 6}, {7}}},
                                           Grouping{6, 3, "1", {{1, 2, 3}, {4, 5, 6}}},
                                           Grouping{7, 7, "0", {{1, 2, 3, 4, 5, 6, 7}}},
                                           Grouping{2, 5, "0", {{1, 2}}},
                                           Grouping{3, 1, "2", {{1}, {2}, {3}}}));

}  // namespace
}  // namespace pvstack
