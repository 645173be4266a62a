// SPDX-License-Identifier: MIT
// Dark currents many decades below the carriers' drift and diffusion terms, run as the
// executable: a wide-gap pn junction (gap 1.76 eV, both sides doped near 1e18) whose dark current
// runs from 1e-13 to 1e-3 mA/cm^2. Read from the intervals in the middle, such a current came out
// as a few steps of the round-off of the majority carriers' terms (3.6e-8 mA/cm^2), jumping by
// decades and falling with voltage, or as the minority current alone, far below the
// recombination current of the junction.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "run_pvstack.h"

namespace pvstack {
namespace {

using testing::csvRows;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;

// Change of the logarithmic slope d ln J / dV from one voltage step to the next: the current
// grows by a factor of about 3 per 0.05 V step (ideality near 2, recombination in the junction),
// and that factor drifts slowly; a single round-off step of the reading moves it by far more.
constexpr double kSlopeChange = 0.15;
// Highest voltage checked in mode 0: above it the field in the junction falls below the
// threshold at which the coupled solver's trap capture becomes field-enhanced, a step of the
// model itself (the current falls from 1.46e-7 at 0.55 V to 4.4e-8 mA/cm^2 at 0.6 V as a Gamma
// of about 6 switches off). With the threshold at 0 capture is enhanced at every field, and the
// whole curve is smooth.
constexpr double kMode0LastV = 0.55;

struct ModeCase {
  const char* name;
  const char* mode;
  double lastV;
  const char* threshold = nullptr;  // settings.fieldEnhancementThreshold, V/cm, if set
};

class SmallDarkCurrents : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SmallDarkCurrents, GrowSmoothlyAndMonotonicallyWithVoltage) {
  const ModeCase& c = GetParam();
  ScratchDir dir(std::string("small-dark-") + c.name);
  const std::filesystem::path run = dir.path() / "run";
  std::filesystem::copy(
      std::filesystem::path(PVSTACK_SOURCE_DIR) / "tests" / "app" / "data" / "small-dark-current",
      run);
  std::vector<std::string> args{"--set", std::string("settings.solverMode=") + c.mode};
  if (c.threshold != nullptr) {
    args.insert(args.end(),
                {"--set", std::string("settings.fieldEnhancementThreshold=") + c.threshold});
  }
  args.insert(args.end(), {"dark.amb", "cell.dev"});
  const testing::RunResult r = runPvstack(run, args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto points = csvRows(readText(run / "output" / "dark_cell" / "IV.csv"), 5);
  ASSERT_EQ(points.size(), 21u);
  // Thermal equilibrium carries no current.
  EXPECT_EQ(points[0][1], 0.0);
  std::vector<double> logJ;
  for (std::size_t k = 1; k < points.size() && points[k][0] <= c.lastV + 1e-9; ++k) {
    ASSERT_GT(points[k][1], 0.0) << "at " << points[k][0] << " V";
    logJ.push_back(std::log(points[k][1]));
  }
  ASSERT_GE(logJ.size(), 10u);
  // The smallest currents lie far below the old round-off step and above 1e-20 mA/cm^2.
  EXPECT_LT(points[1][1], 1e-10);
  for (std::size_t k = 1; k < logJ.size(); ++k) {
    EXPECT_GT(logJ[k], logJ[k - 1]) << "at point " << k + 1;
    if (k + 1 < logJ.size()) {
      const double change = (logJ[k + 1] - logJ[k]) - (logJ[k] - logJ[k - 1]);
      EXPECT_LT(std::fabs(change), kSlopeChange) << "at point " << k + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SmallDarkCurrents,
                         ::testing::Values(ModeCase{"Coupled", "0", kMode0LastV},
                                           ModeCase{"CoupledHurkxAtEveryField", "0", 1.0, "0"},
                                           ModeCase{"QuasiFermi", "1", 1.0}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pvstack
