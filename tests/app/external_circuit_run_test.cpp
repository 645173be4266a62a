// SPDX-License-Identifier: MIT
// Series and shunt resistance of the current-voltage points, run through the executable on a
// radiative-limit cell (an ideal diode) and checked against the circuit's own relations and a
// one-diode model built from the curve without resistance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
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
const char* kSpectrum = "500 100\n600 150\n700 150\n";

// Light sweep: 5 mV steps to past Voc (about 0.79 V), so that both the resistance-free curve
// the model interpolates and the maximum power point are sampled finely.
const char* kLightVoltages = "0:0.005:0.85";
const char* kReverseVoltages = "-0.5:0.1:0";

constexpr double kToleranceV = 1e-6;  // the solvers' default tolerance
constexpr double kFillFactorAbs = 1e-3;
constexpr double kShuntRel = 1e-4;

// J0 = q B ni^2 W, A/cm^2.
double saturationCurrent() {
  const double kT = kTemperatureK * kBoltzmannEvPerK;
  const double ni2 = kNcPerCm3 * kNvPerCm3 * std::exp(-kBandGapEv / kT);
  return kElementaryChargeC * kRadiativeCm3PerS * ni2 * kThicknessUm * kCmPerMicron;
}

// A written point: applied and device voltage (V), current in the forward direction (A/cm^2).
struct Point {
  double v, vd, forward;
};

class CircuitRun : public ::testing::Test {
 protected:
  void SetUp() override {
    writeText(dir_.path() / "cell.dev", kCellXml);
    writeText(dir_.path() / "sun.spe", kSpectrum);
    writeText(dir_.path() / "light.amb", std::string("1\nsun.spe\n") + kConditions);
    writeText(dir_.path() / "dark.amb", std::string("0\n") + kConditions);
  }
  // Runs with the --set values given; the summary.
  json run(const std::string& ambient, const std::string& voltages,
           const std::vector<std::string>& sets) {
    folder_ = "run" + std::to_string(runs_++);
    std::vector<std::string> args{"-q", "-o", folder_, "--set", "ambient.voltages=" + voltages};
    for (const std::string& s : sets) {
      args.push_back("--set");
      args.push_back(s);
    }
    args.push_back(ambient);
    args.push_back("cell.dev");
    const auto r = runPvstack(dir_.path(), args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return json::parse(readText(dir_.path() / folder_ / "summary.json"));
  }
  // The points of a summary's circuit record, currents turned to the forward direction.
  static std::vector<Point> points(const json& s) {
    const int generationPositive = s["current_sign_generation_positive"];
    std::vector<Point> out;
    for (const json& p : s["external_circuit"]["points"]) {
      out.push_back(
          {p["voltage_V"], p["device_voltage_V"],
           -generationPositive * p["current_mA_per_cm2"].get<double>() / kMilliampPerAmp});
    }
    return out;
  }
  std::string lastIv() const { return readText(dir_.path() / folder_ / "IV.csv"); }

  ScratchDir dir_{"external-circuit"};
  std::string folder_;
  int runs_ = 0;
};

// The light curve through Rs from the curve without it: J(V) = J0(V + J Rs), J positive for
// generation, J0 interpolated linearly in ln(Jsc - J0 + j0) (exact for an ideal diode, where
// Jsc - J0(V) = j0 (exp(qV/kT) - 1)); J solved by bisection.
struct OneDiodeModel {
  std::vector<double> v, logDiode;
  double jsc, j0;
  double current(double vd) const {
    const auto k =
        std::min<std::size_t>(std::upper_bound(v.begin(), v.end(), vd) - v.begin(), v.size() - 1);
    const std::size_t i = std::max<std::size_t>(k, 1) - 1;
    const double t = (vd - v[i]) / (v[i + 1] - v[i]);
    return jsc + j0 - std::exp(logDiode[i] + t * (logDiode[i + 1] - logDiode[i]));
  }
  double withSeries(double applied, double rs) const {
    double lo = -1.0, hi = 1.0;  // A/cm^2
    for (int k = 0; k < 200; ++k) {
      const double j = 0.5 * (lo + hi);
      (current(applied + j * rs) > j ? lo : hi) = j;
    }
    return 0.5 * (lo + hi);
  }
};

TEST_F(CircuitRun, SeriesResistanceLowersTheFillFactorAsTheOneDiodeModelSays) {
  const json bare = run("light.amb", kLightVoltages, {});
  EXPECT_FALSE(bare.contains("external_circuit"));
  const auto rows = testing::csvRows(lastIv(), 5);
  const double jsc = bare["figures_of_merit"]["Jsc_mA_per_cm2"].get<double>() / kMilliampPerAmp;
  const double voc = bare["figures_of_merit"]["Voc_V"];
  OneDiodeModel model{{}, {}, jsc, saturationCurrent()};
  for (const auto& row : rows) {
    model.v.push_back(row[0]);
    model.logDiode.push_back(std::log(jsc - row[1] / kMilliampPerAmp + model.j0));
  }
  double lastFillFactor = bare["figures_of_merit"]["FF_percent"];
  for (const int mode : {0, 1}) {
    for (const double rs : {0.5, 2.0, 5.0}) {
      if (mode == 1 && rs != 2.0) continue;  // the other solver at one resistance
      const json s = run("light.amb", kLightVoltages,
                         {"ambient.seriesResistance=" + std::to_string(rs),
                          "settings.solverMode=" + std::to_string(mode)});
      const json& circuit = s["external_circuit"];
      EXPECT_EQ(circuit["series_ohm_cm2"], rs);
      EXPECT_TRUE(circuit["shunt_ohm_cm2"].is_null());
      // Every point at its applied voltage: V = Vd + J Rs, J in the forward direction.
      double pmax = 0.0;
      for (const Point& p : points(s)) {
        EXPECT_NEAR(p.v, p.vd + p.forward * rs, kToleranceV) << rs << " " << p.v;
        pmax = std::max(pmax, p.v * model.withSeries(p.v, rs));
      }
      const double fillFactor = s["figures_of_merit"]["FF_percent"].get<double>() / 100.0;
      const double modelFillFactor = pmax / (voc * model.withSeries(0.0, rs));
      EXPECT_NEAR(fillFactor, modelFillFactor, kFillFactorAbs) << "Rs " << rs << " mode " << mode;
      if (mode == 0) {
        EXPECT_LT(fillFactor * 100.0, lastFillFactor) << rs;
        lastFillFactor = fillFactor * 100.0;
      }
      // The short circuit sits forward biased by the drop Jsc Rs.
      EXPECT_NEAR(circuit["short_circuit_device_voltage_V"].get<double>(),
                  s["figures_of_merit"]["Jsc_mA_per_cm2"].get<double>() / kMilliampPerAmp * rs,
                  kToleranceV);
    }
  }
}

struct ShuntCase {
  double series, shunt;
  int mode;
};

class ShuntRun : public CircuitRun, public ::testing::WithParamInterface<ShuntCase> {};

// In reverse bias the diode's own current is ~J0 (below 1e-15 A/cm^2 here): the current is the
// shunt's alone, V / (Rs + Rsh).
TEST_P(ShuntRun, DarkReverseCurrentIsTheShuntCurrent) {
  const ShuntCase& c = GetParam();
  const json s = run("dark.amb", kReverseVoltages,
                     {"ambient.seriesResistance=" + std::to_string(c.series),
                      "ambient.shuntResistance=" + std::to_string(c.shunt),
                      "settings.solverMode=" + std::to_string(c.mode)});
  EXPECT_EQ(s["external_circuit"]["shunt_ohm_cm2"], c.shunt);
  const std::vector<Point> written = points(s);
  ASSERT_EQ(written.size(), 6u);
  for (const Point& p : written) {
    if (p.v == 0.0) continue;
    EXPECT_NEAR(p.forward, p.v / (c.series + c.shunt), kShuntRel * std::fabs(p.v) / c.shunt) << p.v;
    EXPECT_NEAR(p.v, p.vd + p.forward * c.series, kToleranceV) << p.v;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShuntRun,
                         ::testing::Values(ShuntCase{0.0, 100.0, 0}, ShuntCase{2.0, 100.0, 0},
                                           ShuntCase{2.0, 100.0, 1}, ShuntCase{0.0, 1e4, 1}));

// No series resistance and no shunt, given as such, is the run without the keys.
TEST_F(CircuitRun, ZeroSeriesAndNoShuntLeaveTheRunAsItIs) {
  const json bare = run("light.amb", "0:0.05:0.85", {});
  const std::string iv = lastIv();
  const json given = run("light.amb", "0:0.05:0.85",
                         {"ambient.seriesResistance=0", "ambient.shuntResistance=none"});
  EXPECT_EQ(lastIv(), iv);
  EXPECT_FALSE(given.contains("external_circuit"));
  EXPECT_EQ(given["bias_point_solves"], bare["bias_point_solves"]);
  EXPECT_EQ(given["newton_iterations"], bare["newton_iterations"]);
}

}  // namespace
}  // namespace pvstack
