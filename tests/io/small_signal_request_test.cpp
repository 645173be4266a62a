// SPDX-License-Identifier: MIT
#include "io/small_signal_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace pvstack {
namespace {

constexpr double kTightRel = 1e-12;

TEST(FrequencyOptions, RangesSpanTheDecadesEvenlyWithBothEnds) {
  std::string problem;
  const auto f = parseFrequencyRange("1e2:1e4:2", problem);
  ASSERT_TRUE(f.has_value()) << problem;
  const std::vector<double> expected{100.0, 100.0 * std::sqrt(10.0), 1e3, 1e3 * std::sqrt(10.0),
                                     1e4};
  ASSERT_EQ(f->size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k)
    EXPECT_NEAR((*f)[k], expected[k], kTightRel * expected[k]);
  // A range that is not a whole number of steps ends on FMAX itself.
  EXPECT_EQ(parseFrequencyRange("1:5:1", problem)->back(), 5.0);
  const auto list = parseFrequencyList("1e6,10,1e3,10", problem);
  EXPECT_EQ(*list, (std::vector<double>{10.0, 1e3, 1e6}));
}

TEST(FrequencyOptions, MistakesAreNamed) {
  struct Case {
    const char* text;
    bool range;
    const char* problem;
  };
  for (const Case c :
       {Case{"1e3:1e2:5", true, "\"1e3:1e2:5\": the frequencies must be > 0 Hz with FMIN <= FMAX"},
        Case{"0:1e2:5", true, "\"0:1e2:5\": the frequencies must be > 0 Hz with FMIN <= FMAX"},
        Case{"1:1e2:2.5", true, "\"1:1e2:2.5\": PER_DECADE must be a whole number from 1 to 1000"},
        Case{"1:1e2", true, "\"1:1e2\": give FMIN:FMAX:PER_DECADE, e.g. 1e2:1e7:10"},
        Case{"10,x", false, "\"x\" is not a frequency > 0 Hz"},
        Case{"10,-1", false, "\"-1\" is not a frequency > 0 Hz"}}) {
    std::string problem;
    const auto f =
        c.range ? parseFrequencyRange(c.text, problem) : parseFrequencyList(c.text, problem);
    EXPECT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(problem, c.problem);
  }
}

// The analysis' resistances: the options' where given, otherwise the run's circuit (an infinite
// shunt is none).
TEST(SmallSignalResistances, TheCircuitFillsWhatTheOptionsLeaveOut) {
  struct Case {
    std::optional<double> series, shunt;  // --ac-series, --ac-shunt
    double circuitSeries, circuitShunt;
    double series_;
    std::optional<double> shunt_;
  };
  const double none = HUGE_VAL;
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0.0, none, 0.0, std::nullopt},
      {std::nullopt, std::nullopt, 2.0, 500.0, 2.0, 500.0},
      {0.0, 1e4, 2.0, 500.0, 0.0, 1e4},
      {1.0, std::nullopt, 2.0, none, 1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SmallSignalRequest r;
    r.seriesOhmCm2 = c.series;
    r.shuntOhmCm2 = c.shunt;
    adoptCircuitResistances(r, c.circuitSeries, c.circuitShunt);
    EXPECT_EQ(r.seriesOhmCm2, c.series_);
    EXPECT_EQ(r.shuntOhmCm2, c.shunt_);
  }
}

}  // namespace
}  // namespace pvstack
