// SPDX-License-Identifier: MIT
// Intensity series (Suns-Voc) of a radiative-limit cell, run through the executable with
// --set ambient.intensity and checked against the ideal-diode closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/physical_constants.h"
#include "radiative_cell.h"
#include "run_pvstack.h"

namespace pvstack {
namespace {

using nlohmann::json;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

using namespace testing::radiative_cell;  // the cell and its closed forms

// From one thousandth of the file's light to ten times it.
const double kIntensities[] = {1e-3, 1e-2, 1e-1, 1.0, 10.0};

constexpr double kJscLinearRel = 1e-4;
constexpr double kSlopeRel = 1e-3;
constexpr double kVocAbsV = 5e-5;  // the run's Voc against the closed form
constexpr double kTightRel = 1e-12;
// Voltages: 10 mV steps, and 0.25 mV steps over 3 mV either side of the expected Voc, where
// the run interpolates the crossing (its error there is below 1e-6 V).
constexpr double kCoarseStepV = 0.01;
constexpr double kFineStepV = 0.00025;
constexpr double kFineHalfWidthV = 0.003;

double thermalVoltage() { return kTemperatureK * kBoltzmannEvPerK; }

// J0 = q B ni^2 W, mA/cm^2.
double saturationCurrent() {
  const double ni2 = kNcPerCm3 * kNvPerCm3 * std::exp(-kBandGapEv / thermalVoltage());
  return kElementaryChargeC * kRadiativeCm3PerS * ni2 * kThicknessUm * kCmPerMicron *
         kMilliampPerAmp;
}

// 0 V to past vocGuess in coarse steps, finely around vocGuess, as the list "a,b,c".
std::string voltagesAround(double vocGuess) {
  std::ostringstream out;
  out.precision(10);
  out << 0.0;
  for (double v = kCoarseStepV; v < vocGuess - kFineHalfWidthV; v += kCoarseStepV) out << ',' << v;
  const int fine = static_cast<int>(std::lround(2 * kFineHalfWidthV / kFineStepV));
  for (int k = 0; k <= fine; ++k) out << ',' << vocGuess - kFineHalfWidthV + k * kFineStepV;
  out << ',' << vocGuess + 2 * kCoarseStepV;
  return out.str();
}

struct SeriesCase {
  const char* name;
  const char* file;  // illumination file name
  const char* text;  // its table
  bool spectrum;     // a spectrum carries an incident power, a generation table none
};

class IntensitySeries : public ::testing::TestWithParam<SeriesCase> {
 protected:
  // Runs the cell at intensity with the voltages given; the summary's figures of merit.
  json run(double intensity, const std::string& voltages) {
    const std::string folder = "run" + std::to_string(runs_++);
    const auto r = runPvstack(
        dir_.path(), {"-q", "-o", folder, "--set", "ambient.intensity=" + std::to_string(intensity),
                      "--set", "ambient.voltages=" + voltages, "light.amb", "cell.dev"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const json s = json::parse(readText(dir_.path() / folder / "summary.json"));
    if (intensity != 1.0) EXPECT_EQ(s["conditions"]["light_intensity"], intensity);
    if (intensity == 1.0) EXPECT_FALSE(s["conditions"].contains("light_intensity"));
    return s["figures_of_merit"];
  }

  void SetUp() override {
    writeText(dir_.path() / "cell.dev", kCellXml);
    writeText(dir_.path() / GetParam().file, GetParam().text);
    writeText(dir_.path() / "light.amb", std::string("1\n") + GetParam().file + "\n" + kConditions);
  }

  ScratchDir dir_{std::string("intensity-") + GetParam().name};
  int runs_ = 0;
};

TEST_P(IntensitySeries, JscIsLinearAndVocRisesByKtLnTenPerDecade) {
  const double kT = thermalVoltage();
  const double j0 = saturationCurrent();
  // A first run at the file's light places the fine voltages of the series.
  const json first = run(1.0, "0:0.01:0.9");
  const double jscOne = first["Jsc_mA_per_cm2"];
  ASSERT_GT(jscOne, 1.0);

  std::vector<json> series;
  for (double intensity : kIntensities) {
    series.push_back(run(intensity, voltagesAround(kT * std::log(intensity * jscOne / j0))));
  }
  const json& one = series[3];
  for (std::size_t k = 0; k < series.size(); ++k) {
    const double intensity = kIntensities[k];
    const json& f = series[k];
    const double jsc = f["Jsc_mA_per_cm2"];
    EXPECT_NEAR(jsc / intensity, one["Jsc_mA_per_cm2"].get<double>(),
                kJscLinearRel * one["Jsc_mA_per_cm2"].get<double>())
        << intensity;
    EXPECT_NEAR(f["Voc_V"].get<double>(), kT * std::log(jsc / j0 + 1.0), kVocAbsV) << intensity;
    if (k > 0) {
      const double slope = (f["Voc_V"].get<double>() - series[k - 1]["Voc_V"].get<double>()) /
                           std::log10(intensity / kIntensities[k - 1]);
      EXPECT_NEAR(slope, kT * std::log(10.0), kSlopeRel * kT * std::log(10.0)) << intensity;
    }
    // Pin follows the intensity and the efficiency is Pmax / Pin; the console's figure stays
    // Pmax read against 100 mW/cm^2.
    const double pmax = f["Pmax_mW_per_cm2"];
    EXPECT_EQ(f["efficiency_at_100_mW_per_cm2_percent"].get<double>(), pmax);
    if (!GetParam().spectrum) {
      EXPECT_TRUE(f["Pin_mW_per_cm2"].is_null());
      EXPECT_TRUE(f["efficiency_percent"].is_null());
      continue;
    }
    const double pin = f["Pin_mW_per_cm2"];
    EXPECT_NEAR(pin, intensity * one["Pin_mW_per_cm2"].get<double>(), kTightRel * pin);
    EXPECT_NEAR(f["efficiency_percent"].get<double>(), 100 * pmax / pin,
                kTightRel * f["efficiency_percent"].get<double>());
    // An ideal cell converts more of a brighter light: Voc grows with the logarithm of Jsc.
    if (k > 0) {
      EXPECT_GT(f["efficiency_percent"].get<double>(),
                series[k - 1]["efficiency_percent"].get<double>())
          << intensity;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Light, IntensitySeries,
    ::testing::Values(
        // Three wavelengths the absorber's table absorbs, 40 mW/cm^2 in all.
        SeriesCase{"Spectrum", "sun.spe", "500 100\n600 150\n700 150\n", true},
        // A uniform 1e21 cm^-3 s^-1 through the absorber.
        SeriesCase{"GenerationTable", "uniform.gen", "0 1e21\n1 1e21\n", false}),
    [](const ::testing::TestParamInfo<SeriesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack
