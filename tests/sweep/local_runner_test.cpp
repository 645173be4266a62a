// SPDX-License-Identifier: MIT
// The local runner with a stand-in for pvstack: a shell script that takes the same arguments
// and, by the value it is given, writes a solved or failed summary.json, dies by a signal or
// leaves no summary. It notes each call and how many runs were going on at once.
#include "sweep/local_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "sweep/sweep_table.h"
#include "sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::Scratch;

constexpr const char* kStandIn = R"SH(#!/bin/sh
here="$(dirname "$0")"
out=""; value=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift 2 ;;
    --set) value="${2#*=}"; shift 2 ;;
    *) shift ;;
  esac
done
echo "$value" >> "$here/calls"
mkdir -p "$here/running"
touch "$here/running/$value"
sleep 0.2
ls "$here/running" | wc -l >> "$here/at-once"
rm "$here/running/$value"
case "$value" in
  crash) echo "pvstack: error: about to crash" >&2; kill -SEGV $$ ;;
  fail) printf '{"status":"failed","exit_status":2,"stages":[{"name":"light_sweep","status":"failed","message":"diverged"}],"figures_of_merit":null}' > "$out/summary.json"; exit 2 ;;
  silent) exit 0 ;;
esac
printf '{"status":"solved","exit_status":0,"stages":[],"figures_of_merit":{"Voc_V":%s}}' "$value" > "$out/summary.json"
)SH";

class LocalRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn_ = scratch_.write("bin/pvstack", kStandIn);
    ::chmod(standIn_.c_str(), 0755);
    sweep_.file = scratch_.path() / "scan.toml";
    sweep_.ambient = scratch_.write("light.amb", "");
    sweep_.device = scratch_.write("cell.dev", "");
    sweep_.outputFolder = scratch_.path() / "scan";
    sweep_.axes = {{"k", {"0.5", "crash", "0.7", "fail", "silent", "0.9"}}};
  }
  LocalRunCounts run(std::size_t workers) {
    return runPointsLocally(sweep_, {standIn_, workers, false});
  }
  std::vector<std::string> calls() const {
    std::istringstream in(readFile(scratch_.path() / "bin/calls"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  int mostAtOnce() const {
    std::istringstream in(readFile(scratch_.path() / "bin/at-once"));
    int most = 0;
    for (int n = 0; in >> n;) most = std::max(most, n);
    return most;
  }
  void forgetCalls() const {
    fs::remove(scratch_.path() / "bin/calls");
    fs::remove(scratch_.path() / "bin/at-once");
  }

  Scratch scratch_;
  fs::path standIn_;
  SweepFile sweep_;
};

TEST_F(LocalRunner, RecordsFailedAndDeadPointsAndRunsAllTheOthers) {
  const LocalRunCounts counts = run(2);
  EXPECT_EQ(counts.run, 6u);
  EXPECT_EQ(counts.skipped, 0u);
  EXPECT_EQ(counts.failed, 3u);
  const std::vector<PointResult> rows = collectResults(sweep_);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_TRUE(rows[0].solved);
  EXPECT_EQ(rows[0].vocV, 0.5);
  EXPECT_EQ(rows[1].reason,
            "the run left no summary.json; the point's process was ended by signal 11 "
            "(Segmentation fault); pvstack: error: about to crash");
  EXPECT_EQ(rows[2].vocV, 0.7);
  EXPECT_EQ(rows[3].reason, "light_sweep: failed: diverged");
  EXPECT_EQ(rows[4].reason,
            "the run left no summary.json; the point's process ended with exit status 0");
  EXPECT_TRUE(rows[5].solved);
  EXPECT_EQ(rows[5].vocV, 0.9);
  // Each point's own files are in its folder.
  EXPECT_NE(readFile(sweep_.outputFolder / "points/0001/run.log").find("about to crash"),
            std::string::npos);
  EXPECT_NE(readFile(sweep_.outputFolder / "points/0002/point.json").find("\"k=0.7\""),
            std::string::npos);
}

TEST_F(LocalRunner, RerunSkipsPointsWithASummaryAndRetriesTheOthers) {
  run(2);
  forgetCalls();
  const LocalRunCounts counts = run(2);
  EXPECT_EQ(counts.skipped, 4u);  // the solved ones and the one whose run said it failed
  EXPECT_EQ(counts.run, 2u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"crash", "silent"}));
}

TEST_F(LocalRunner, APointWhoseValuesChangedIsRunAgain) {
  run(2);
  forgetCalls();
  sweep_.axes[0].values = {"0.5", "0.6", "0.7", "fail", "0.8", "0.9"};
  const LocalRunCounts counts = run(2);
  EXPECT_EQ(calls(), (std::vector<std::string>{"0.6", "0.8"}));
  EXPECT_EQ(counts.failed, 0u);
  const std::vector<PointResult> rows = collectResults(sweep_);
  EXPECT_EQ(rows[1].vocV, 0.6);
  EXPECT_EQ(rows[4].vocV, 0.8);
}

TEST_F(LocalRunner, RunsAsManyPointsAtOnceAsThereAreWorkersAndGivesTheSameTable) {
  run(1);
  EXPECT_EQ(mostAtOnce(), 1);
  const std::string serial = sweepCsv(sweep_, collectResults(sweep_));
  fs::remove_all(sweep_.outputFolder);
  forgetCalls();
  run(2);
  EXPECT_EQ(mostAtOnce(), 2);
  EXPECT_EQ(sweepCsv(sweep_, collectResults(sweep_)), serial);
  EXPECT_EQ(calls().size(), 6u);
}

TEST_F(LocalRunner, AProgramThatCannotBeStartedFailsEveryPointWithAReason) {
  standIn_ = scratch_.path() / "bin/missing";
  const LocalRunCounts counts = run(2);
  EXPECT_EQ(counts.failed, 6u);
  const std::vector<PointResult> rows = collectResults(sweep_);
  EXPECT_EQ(rows[0].reason,
            "the run left no summary.json; the point's program could not be started; "
            "the point's process ended with exit status 127");
}

TEST(ProgressText, ShowsDoneFailedAndTheTimeLeftInReadableUnits) {
  EXPECT_EQ(progressText(3, 10, 1, std::nullopt), "sweep: 3/10 points done, 1 failed");
  EXPECT_EQ(progressText(3, 10, 0, 42.4), "sweep: 3/10 points done, 0 failed, about 42 s left");
  EXPECT_EQ(progressText(3, 10, 0, 125.0), "sweep: 3/10 points done, 0 failed, about 2:05 left");
  EXPECT_EQ(progressText(3, 10, 0, 3725.0),
            "sweep: 3/10 points done, 0 failed, about 1:02:05 left");
}

}  // namespace
}  // namespace pvstack
