// SPDX-License-Identifier: MIT
#include "sweep/jobs_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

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

}  // namespace
}  // namespace pvstack
