// SPDX-License-Identifier: MIT
// From runs to residuals, with a stand-in for pvstack: a shell script that takes the same
// arguments and writes IV.csv (J = x V at V = 0, 0.25, ..., 1), QE.csv (QE = x / 10) and
// summary.json for the value x of the free parameter; for x < 0 it fails without result files,
// for x >= 10 its sweep stops after 0.5 V.
#include "fit/fit_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "../sweep/sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using test::Scratch;

constexpr const char* kStandIn = R"SH(#!/bin/sh
out=""; x=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift 2 ;;
    --set) x="${2#*=}"; shift 2 ;;
    *) shift ;;
  esac
done
mkdir -p "$out"
if awk -v x="$x" 'BEGIN { exit !(x < 0) }'; then echo "diverged" >&2; exit 2; fi
awk -v x="$x" 'BEGIN {
  last = x >= 10 ? 0.5 : 1
  print "Voc,Jsc,FF,Efficiency\n0,0,0,0\nlight,1\nmax_point,0\nV(v),I(mA/cm2)"
  for (v = 0; v <= last; v += 0.25) printf "%.10g,%.10g\n", v, x * v
}' > "$out/IV.csv"
awk -v x="$x" 'BEGIN { printf "WaveLength(nm),QE\n300,%.10g\n320,%.10g\n", x / 10, x / 10 }' \
  > "$out/QE.csv"
printf '{"current_sign_generation_positive": 1}' > "$out/summary.json"
status=0
if awk -v x="$x" 'BEGIN { exit !(x >= 10) }'; then status=2; fi
exit $status
)SH";

constexpr double kWeight = 2.0;
constexpr double kTight = 1e-9;

class FitRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn_ = scratch_.write("bin/pvstack", kStandIn);
    ::chmod(standIn_.c_str(), 0755);
    model_.fit.device = scratch_.write("cell.dev", "");
    model_.fit.parameters = {{"x", 1, -100, 100, ParameterScale::kLinear, 0.01}};
    model_.ambients = {scratch_.write("light.amb", "")};
    addSet(DataKind::kLightJv, {0.1, 0.6, 1.0}, {0.0, 0.0, 0.0});
    addSet(DataKind::kEqe, {310.0}, {0.05});
    addSet(DataKind::kDarkJv, {0.5}, {-1.0});
  }
  void addSet(DataKind kind, std::vector<double> x, std::vector<double> y) {
    FitDataSet set;
    set.entry.kind = kind;
    set.entry.weight = kWeight;
    set.measured = {std::move(x), std::move(y)};
    set.offset = model_.residualCount;
    model_.residualCount += set.measured.x.size();
    model_.sets.push_back(set);
  }
  std::size_t leftFolders() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(scratch_.path() / "runs")) ++n;
    return n;
  }

  Scratch scratch_;
  fs::path standIn_;
  FitModel model_;
};

TEST_F(FitRunnerTest, ResidualsComeFromEachRunsCurvesAtTheMeasuredPoints) {
  FitRunner runner(model_, standIn_, 2, scratch_.path() / "runs");
  const auto r = runner.residuals({{1.0}, {4.0}});
  ASSERT_EQ(r.size(), 2u);
  for (std::size_t p = 0; p < 2; ++p) {
    const double x = p == 0 ? 1.0 : 4.0;
    // Light J-V, J = x V interpolated between the run's voltages: weight (x V - 0).
    EXPECT_NEAR(r[p][0], kWeight * x * 0.1, kTight);
    EXPECT_NEAR(r[p][1], kWeight * x * 0.6, kTight);
    EXPECT_NEAR(r[p][2], kWeight * x * 1.0, kTight);
    // EQE in percentage points: 100 (x / 10 - 0.05).
    EXPECT_NEAR(r[p][3], kWeight * 100.0 * (x / 10 - 0.05), kTight);
    // Dark J-V in decades: log10 |x 0.5| - log10 |-1|.
    EXPECT_NEAR(r[p][4], kWeight * std::log10(x * 0.5), kTight);
  }
  EXPECT_EQ(runner.runCount(), 2u);
  EXPECT_EQ(runner.failedRuns(), 0u);
  EXPECT_EQ(leftFolders(), 0u);  // read and removed
}

TEST_F(FitRunnerTest, AFailedRunCountsAsALargeResidualAndKeepsItsLog) {
  FitRunner runner(model_, standIn_, 2, scratch_.path() / "runs");
  const auto r = runner.residuals({{-1.0}, {20.0}});
  for (const double v : r[0]) EXPECT_EQ(v, kWeight * kFailedPointResidual);
  // Stopped after 0.5 V: the points beyond it count as failed, those before as usual.
  EXPECT_NEAR(r[1][0], kWeight * 20 * 0.1, kTight);
  EXPECT_EQ(r[1][1], kWeight * kFailedPointResidual);
  EXPECT_EQ(r[1][2], kWeight * kFailedPointResidual);
  EXPECT_NEAR(r[1][4], kWeight * std::log10(10.0), kTight);
  EXPECT_EQ(runner.failedRuns(), 2u);
  ASSERT_EQ(leftFolders(), 2u);
  EXPECT_NE(test::readFile(scratch_.path() / "runs/000001/run.log").find("diverged"),
            std::string::npos);
}

TEST(FitModelRuns, EqesOfOneAmbientShareARunOnlyUnderTheSameScanConditions) {
  Scratch scratch;
  scratch.write("flat.gen", "0 1e21\n1 1e21\n");
  const fs::path ambient =
      scratch.write("light.amb", "1\nflat.gen\n300\n1 qe\n0\n1e7 1e7 0 1e7 1e7 0\n0 0.5\n");
  FitFile fit;
  fit.file = scratch.path() / "FIT.toml";
  fit.device = scratch.write("cell.dev", "");
  fit.parameters = {{"x", 1, 0, 2, ParameterScale::kLinear, 0.01}};
  const fs::path jv = scratch.write("jv.csv", "V (V), J (mA/cm2)\n0, 1\n0.5, 0.5\n");
  const fs::path eqe = scratch.write("eqe.csv", "wavelength (nm), EQE (%)\n400, 50\n500, 60\n");
  QeRequest bias;
  bias.bias = QeBiasLight::kRunLight;
  auto entry = [&](DataKind kind, const fs::path& file, QeRequest qe) {
    DataSetEntry e;
    e.kind = kind;
    e.file = file;
    e.ambient = ambient;
    e.qe = qe;
    return e;
  };
  // The J-V and the first biased EQE share the first run, the EQE in the dark needs its own, and
  // the second biased EQE goes with the first.
  fit.data = {entry(DataKind::kLightJv, jv, {}), entry(DataKind::kEqe, eqe, bias),
              entry(DataKind::kEqe, eqe, {}), entry(DataKind::kEqe, eqe, bias)};
  std::string problem;
  const std::optional<FitModel> model = buildFitModel(fit, problem);
  ASSERT_TRUE(model) << problem;
  ASSERT_EQ(model->ambients.size(), 2u);
  std::vector<std::size_t> runs;
  for (const FitDataSet& set : model->sets) runs.push_back(set.run);
  EXPECT_EQ(runs, (std::vector<std::size_t>{0, 0, 1, 0}));
  const std::vector<std::string> args = runArguments(*model, 0, {1.0}, "pvstack", "out");
  const auto at = std::find(args.begin(), args.end(), "--qe-bias");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(*(at + 1), "light");
  EXPECT_EQ(*(at + 2), ambient.string());  // the options come before the files
  const std::vector<std::string> dark = runArguments(*model, 1, {1.0}, "pvstack", "out");
  EXPECT_EQ(std::find(dark.begin(), dark.end(), "--qe-bias"), dark.end());
  // A scan narrower than the measured wavelengths is refused, naming its own range.
  QeRequest narrow;
  narrow.range = QeRange{450, 600, 10};
  fit.data = {entry(DataKind::kEqe, eqe, narrow)};
  EXPECT_FALSE(buildFitModel(fit, problem));
  EXPECT_NE(problem.find("beyond the scan's 450 to 600 nm; narrow the window or widen qe_range"),
            std::string::npos)
      << problem;
}

}  // namespace
}  // namespace pvstack
