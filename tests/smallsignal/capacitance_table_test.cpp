// SPDX-License-Identifier: MIT
#include "smallsignal/capacitance_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

constexpr double kTightRel = 1e-12;

// A capacitor C behind a series resistance R reads C/(1 + (w R C)^2) and
// G = w^2 R C^2/(1 + (w R C)^2); a shunt adds its conductance before the series resistance.
TEST(ExternalResistances, FollowTheSeriesAndShuntCircuit) {
  const double c = 1e-8, r = 50.0, f = 1e5;
  const double w = 2 * std::numbers::pi * f;
  const double x = w * r * c;
  const Measured series = withExternalResistances(Admittance{f, 0.0, c, 0.0}, r, std::nullopt);
  EXPECT_NEAR(series.capacitance, c / (1 + x * x), kTightRel * c);
  EXPECT_NEAR(series.conductance, w * w * r * c * c / (1 + x * x), 1e-9 * series.conductance);
  EXPECT_NEAR(series.impedance, std::hypot(r, 1 / (w * c)), 1e-9 * series.impedance);
  EXPECT_NEAR(series.phaseDeg, -std::atan(1 / x) * 180 / std::numbers::pi, 1e-9);
  const Measured shunt = withExternalResistances(Admittance{f, 1e-3, c, 0.0}, 0.0, 1e3);
  EXPECT_NEAR(shunt.conductance, 2e-3, 1e-15);
  EXPECT_NEAR(shunt.capacitance, c, kTightRel * c);
}

// The cells of the table's data rows.
std::vector<std::vector<std::string>> tableCells(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    rows.emplace_back();
    std::istringstream fields(line + ',');
    std::string cell;
    while (std::getline(fields, cell, ',')) rows.back().push_back(cell);
  }
  return rows;
}

// A part of Y below the row's resolution is written as 0 before the external resistances act: a
// shunt then gives G = 1/R_shunt alone; a C below it leaves 1/C^2 and W empty (and the table
// finite). The summary counts them, with the voltages and frequencies they lie between.
TEST(CapacitanceTable, PartsBelowTheResolutionAreWrittenAsZero) {
  const double f = 1e3;
  const double resolution = 1e-11;  // S/cm^2
  SmallSignalRun run;
  run.request.cvFrequencyHz = f;
  run.request.shuntOhmCm2 = 1e4;
  run.cv = {AdmittanceRow{-1.0, Admittance{f, 3e-12, 1e-8, 0.0, resolution}, 1e-12, 0},
            AdmittanceRow{0.0, Admittance{f, 2.0, 1e-15, 0.0, resolution}, 1e-12, 0},
            AdmittanceRow{0.5, Admittance{f, 2.0, 1e-8, 0.0, resolution}, 1e-12, 0}};
  const std::string text = cvText(run);
  const auto rows = tableCells(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NEAR(std::stod(rows[0][2]), 10.0, 1e-9);              // C, nF/cm^2
  EXPECT_NEAR(std::stod(rows[0][3]), 1e-4, 1e-4 * kTightRel);  // G of the shunt alone
  EXPECT_EQ(rows[1][2], "0");
  EXPECT_NEAR(std::stod(rows[1][3]), 2.0 + 1e-4, kTightRel);
  EXPECT_EQ(rows[1][5], "");  // 1/C^2
  EXPECT_EQ(rows[1][6], "");  // W
  EXPECT_NEAR(std::stod(rows[2][2]), 10.0, 1e-9);
  EXPECT_FALSE(nonFiniteCell(text).has_value());
  const BelowResolution below = belowResolution(run.cv);
  EXPECT_EQ(below.conductances, 1);
  EXPECT_EQ(below.capacitances, 1);
  EXPECT_EQ(below.vMin, -1.0);
  EXPECT_EQ(below.vMax, 0.0);
  EXPECT_EQ(below.largestResolution, resolution);
}

SmallSignalRun runWithRows(const std::vector<double>& voltages,
                           const std::vector<double>& frequencies,
                           double (*capacitance)(double v, double f), double permittivity) {
  SmallSignalRun run;
  run.request.cfFrequenciesHz = frequencies;
  run.request.cvFrequencyHz = frequencies.front();
  for (const double v : voltages) {
    run.cv.push_back(AdmittanceRow{
        v, Admittance{frequencies.front(), 0.0, capacitance(v, frequencies.front()), 0.0},
        permittivity});
    for (const double f : frequencies) {
      run.cf.push_back(AdmittanceRow{v, Admittance{f, 0.0, capacitance(v, f), 0.0}, permittivity});
    }
  }
  return run;
}

constexpr double kEps = 11.7 * kVacuumPermittivityFPerCm;
constexpr double kDoping = 3e16;
constexpr double kBuiltIn = 0.8;
constexpr double kT = 0.025852;

double depletionCapacitance(double v, double) {
  return std::sqrt(kElementaryChargeC * kEps * kDoping / (2 * (kBuiltIn - kT - v)));
}

// An ideal Mott-Schottky line gives back its doping and built-in voltage; the forward points
// (V > 0) are left out of the fit, and the apparent doping of every row is the doping.
TEST(CapacitanceTable, MottSchottkyFitOfAnIdealDepletionCapacitance) {
  const SmallSignalRun run =
      runWithRows({-1.0, -0.6, -0.2, 0.0, 0.3, 0.5}, {1e5}, depletionCapacitance, kEps);
  const auto fit = mottSchottkyFit(run, kT);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->dopingPerCm3 / kDoping, 1.0, 1e-9);
  EXPECT_NEAR(fit->builtInV, kBuiltIn, 1e-9);
  EXPECT_EQ(fit->points, 4);
  EXPECT_EQ(fit->vMin, -1.0);
  EXPECT_EQ(fit->vMax, 0.0);
  EXPECT_NEAR(fit->rSquared, 1.0, 1e-12);
  EXPECT_NEAR(fit->localDopingMin / kDoping, 1.0, 1e-9);
  EXPECT_NEAR(fit->localDopingMax / kDoping, 1.0, 1e-9);
  EXPECT_TRUE(fit->depletionLine);
  EXPECT_NEAR(fit->relativePermittivity, 11.7, 1e-12);
  const std::string text = cvText(run);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "V (V),f (Hz),C (nF/cm2),G (S/cm2),G/w (nF/cm2),1/C^2 (cm4/F2),W (um),N (cm-3),"
            "-w dC/dw (nF/cm2),|Z| (ohm cm2),phase (deg),spread");
  EXPECT_NE(text.find(",3e+16,"), std::string::npos) << text;
}

// C(f) = C_HF + (C_LF - C_HF)/(1 + (f/f0)^2): -w dC/dw = 2 (C_LF - C_HF) x^2/(1 + x^2)^2 with
// x = f/f0 peaks at f0.
constexpr double kStepFrequencyHz = 3.7e4;
double lorentzianStep(double, double f) {
  const double x = f / kStepFrequencyHz;
  return 2e-8 + 1e-8 / (1 + x * x);
}

// A forward sweep whose capacitance grows faster than a depletion layer's (1/C^2 falling, but
// towards a zero below the range), and one that grows with reverse bias, are no Mott-Schottky
// lines: no fit rather than a doping and a built-in voltage of the wrong kind.
double storedChargeCapacitance(double v, double) { return 2e-8 * std::exp(v / 0.05); }
double risingWithReverseBias(double v, double) { return 2e-8 * (1.0 - 0.5 * v); }

TEST(CapacitanceTable, NoMottSchottkyFitOfALineThatIsNoDepletionLine) {
  for (auto* capacitance : {storedChargeCapacitance, risingWithReverseBias}) {
    EXPECT_FALSE(mottSchottkyFit(runWithRows({0.1, 0.2, 0.3, 0.4}, {1e5}, capacitance, kEps), kT))
        << (capacitance == storedChargeCapacitance ? "stored charge" : "rising");
  }
}

// A step centred below the lowest frequency shows only its upper flank: no inflection.
double stepBelowTheRange(double, double f) {
  const double x = f / 1.0;
  return 2e-8 + 1e-8 / (1 + x * x);
}

TEST(CapacitanceTable, NoInflectionWhenTheStepLiesOutsideTheRange) {
  std::string problem;
  const SmallSignalRun run =
      runWithRows({-1.0}, *parseFrequencyRange("1e1:1e7:10", problem), stepBelowTheRange, kEps);
  const std::vector<StepSummary> steps = stepSummaries(run);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_FALSE(steps[0].inflectionHz.has_value()) << *steps[0].inflectionHz;
}

// A layer depleted through: C near eps/L, 1/C^2 bending slowly down with V. The line through it
// has a zero far beyond the range (a built-in voltage of some 100 V) and a doping, but the local
// doping changes by orders of magnitude over the range: it is flagged as no depletion line.
double depletedThrough(double v, double) {
  const double plate = kEps / 4e-4;  // F/cm^2, 4 um
  return plate / std::sqrt(1.0 - 0.01 * (v + 1.0) * (v + 1.0));
}

TEST(CapacitanceTable, AFullyDepletedLayerIsFlaggedAsNoDepletionLine) {
  const SmallSignalRun run =
      runWithRows({-1.0, -0.8, -0.6, -0.4, -0.2, 0.0}, {1e5}, depletedThrough, kEps);
  const auto fit = mottSchottkyFit(run, kT);
  ASSERT_TRUE(fit.has_value());
  EXPECT_GT(fit->builtInV, 10.0);
  EXPECT_FALSE(fit->depletionLine);
  EXPECT_GT(fit->localDopingMax / fit->localDopingMin, 5.0);
  EXPECT_LT(fit->rSquared, kDepletionLineRSquared);
}

// The inflection of a single-level step lies at f0 whether or not f0 is on the frequency grid:
// the parabola through the peak of -w dC/dw and its neighbours places it between grid points,
// to within 1 % at 5 frequencies per decade (where the grid is 58 % apart) as at 40.
TEST(CapacitanceTable, StepSummaryFindsTheInflectionBetweenGridFrequencies) {
  struct Case {
    const char* grid;
    double toleranceRel;
  };
  for (const Case c : {Case{"1e1:1e7:5", 1e-2}, Case{"1e1:1e7:10", 3e-3}, Case{"1e1:1e7:40", 1e-3},
                       Case{"7:3e6:7", 1e-2}}) {
    std::string problem;
    const SmallSignalRun run =
        runWithRows({-1.0, 0.0}, *parseFrequencyRange(c.grid, problem), lorentzianStep, kEps);
    const std::vector<StepSummary> steps = stepSummaries(run);
    ASSERT_EQ(steps.size(), 2u);
    for (const StepSummary& s : steps) {
      EXPECT_NEAR(s.lowFrequencyCapacitance, 3e-8, 1e-11) << c.grid;
      EXPECT_NEAR(s.highFrequencyCapacitance, 2e-8, 1e-11) << c.grid;
      ASSERT_TRUE(s.inflectionHz.has_value()) << c.grid;
      EXPECT_NEAR(*s.inflectionHz / kStepFrequencyHz, 1.0, c.toleranceRel) << c.grid;
    }
  }
}

}  // namespace
}  // namespace pvstack
