// SPDX-License-Identifier: MIT
#include "app/protocol_builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

struct ProtocolCase {
  const char* name;
  bool illuminated;
  std::vector<double> voltages;
  bool scan;
  std::vector<std::string> steps;
};

class ProtocolOfAmbient : public ::testing::TestWithParam<ProtocolCase> {};

// The steps of a run follow from the ambient alone: light or dark, a voltage list or none, the
// quantum-efficiency scan or not. The light part keeps its sweep step without voltages (it
// writes the figures of merit), and the scan also runs in the dark.
TEST_P(ProtocolOfAmbient, ListsTheStepsTheAmbientAsksFor) {
  const ProtocolCase& c = GetParam();
  Ambient ambient;
  ambient.illuminated = c.illuminated;
  ambient.voltages = c.voltages;
  ambient.computeQuantumEfficiency = c.scan;
  std::vector<std::string> names;
  for (const Step& step : buildProtocol(ambient).steps) names.push_back(stepName(step));
  EXPECT_EQ(names, c.steps);
}

const std::vector<std::string> kLightSteps{"equilibrium",   "light_generation", "light_warm_up",
                                           "short_circuit", "light_sweep",      "profiles_end"};

std::vector<std::string> withScan(std::vector<std::string> steps) {
  steps.push_back("qe_scan");
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Ambients, ProtocolOfAmbient,
    ::testing::Values(
        ProtocolCase{"DarkEquilibrium", false, {}, false, {"equilibrium", "profiles_end"}},
        ProtocolCase{
            "DarkSweep", false, {0.0, 0.4}, false, {"equilibrium", "dark_sweep", "profiles_end"}},
        ProtocolCase{"DarkScan", false, {}, true, {"equilibrium", "profiles_end", "qe_scan"}},
        ProtocolCase{"Light", true, {0.0, 0.4}, false, kLightSteps},
        ProtocolCase{"LightWithoutVoltages", true, {}, false, kLightSteps},
        ProtocolCase{"LightScan", true, {0.0, 0.4}, true, withScan(kLightSteps)}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

// A short circuit that cannot be solved (one Newton iteration allowed) ends the run: the
// light sweep and the scan after it are recorded as skipped, in their places, with the reason
// and the points they were asked for.
TEST(ProtocolRun, AFailedShortCircuitSkipsTheLaterStagesInOrder) {
  testing::ScratchDir dir("protocol-end");
  testing::writeText(dir.path() / "sun.spe", "500 100\n600 100\n");
  testing::writeText(dir.path() / "light.amb",
                     "1\nsun.spe\n300\n1 scan\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n0\n0.4\n");
  testing::writeText(dir.path() / "pn.dev", testing::junctionDevice());
  testing::writeText(dir.path() / "s.txt", "0 1\n");
  const auto r = testing::runPvstack(dir.path(), {"light.amb", "pn.dev", "s.txt"});
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  const auto summary =
      nlohmann::json::parse(testing::readText(dir.path() / "output" / "light_pn" / "summary.json"));
  const auto& stages = summary["stages"];
  ASSERT_EQ(stages.size(), 4u) << stages.dump();
  EXPECT_EQ(stages[0]["name"], "equilibrium");
  EXPECT_EQ(stages[1]["name"], "short_circuit");
  EXPECT_EQ(stages[1]["status"], "failed");
  const int requested[] = {2, 56};  // voltages; wavelengths 300..1400 nm in 20 nm steps
  for (int k = 0; k < 2; ++k) {
    const auto& s = stages[2 + k];
    EXPECT_EQ(s["name"], k == 0 ? "light_sweep" : "qe_scan");
    EXPECT_EQ(s["status"], "skipped");
    EXPECT_EQ(s["message"], "the short-circuit solve failed");
    EXPECT_EQ(s["points_solved"], 0);
    EXPECT_EQ(s["points_requested"], requested[k]);
  }
}

}  // namespace
}  // namespace pvstack
