// SPDX-License-Identifier: MIT
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "io/small_signal_request.h"
#include "results/names.h"
#include "smallsignal/admittance.h"

// C-V and C-f analyses along a bias sweep: what the command line asks for, the admittance of
// every (bias, frequency) pair, the tables CV.csv and CF.csv, and the figures read from them
// (the Mott-Schottky line, and per bias the low- and high-frequency capacitance and the
// frequency of the step between them).

namespace pvstack {

// Above this relative spread of the total current over the intervals an admittance is not
// trusted: the analysis stops and the run fails.
inline constexpr double kSpreadLimit = 1e-4;

// The admittance of one (bias, frequency) pair, before any external resistance.
struct AdmittanceRow {
  double voltage = 0.0;  // V, the sweep's voltage as the ambient file gives it
  Admittance y;
  // F/cm, that of the layer where the depletion edge moves with the voltage: W = eps/C and
  // the doping from d(1/C^2)/dV are the width and density of that layer's depletion region.
  double permittivity = 0.0;
  int layer = -1;  // that layer, counted from 0 at the front; -1: the device has no layer list
};

// y as far as the analysis resolves it: G, and C, whose part of Y (G, w C) is below
// y.resolution are 0 (a lossless capacitance's G is round-off, not a conductance).
Admittance resolvedAdmittance(const Admittance& y);

// The values of a table that are below their resolution and written as 0: how many of each, the
// largest resolution among them (S/cm^2), and the voltages and frequencies they lie between
// (meaningful when a count is above 0).
struct BelowResolution {
  int conductances = 0;
  int capacitances = 0;
  double largestResolution = 0.0;
  double vMin = HUGE_VAL, vMax = -HUGE_VAL;
  double fMin = HUGE_VAL, fMax = -HUGE_VAL;
  bool any() const { return conductances > 0 || capacitances > 0; }
};
BelowResolution belowResolution(const std::vector<AdmittanceRow>& rows);

// The measured admittance: the shunt across the device, then the series resistance.
struct Measured {
  double conductance;  // S/cm^2
  double capacitance;  // F/cm^2
  double impedance;    // |Z|, ohm cm^2
  double phaseDeg;     // arg Z, degrees
};
Measured withExternalResistances(const Admittance& y, double seriesOhmCm2,
                                 std::optional<double> shuntOhmCm2);

// The analyses of one run: linearises each solved bias point and records its rows.
struct SmallSignalRun {
  SmallSignalRequest request;
  ContactVelocities contacts;
  std::optional<SmallSignalWork> work;
  std::vector<AdmittanceRow> cv, cf;
  std::string failure;                  // why the analysis stopped; empty while it runs
  std::vector<std::string> layerNames;  // the device's layer names, front first
  bool failed() const { return !failure.empty(); }
  // Analyses the bias point the device holds (its reference solution) at the sweep voltage
  // voltage; false (with failure set) when the point cannot be analysed or an admittance fails
  // its conservation check. Does nothing once failed.
  // The rows' permittivity is that of the layer where the charge changes over the widest
  // region between this bias point and the one before (the lighter side of the junction, where
  // the depletion edge moves farthest); the first point takes the second's. Until a change is
  // seen, that of the interval with the fewest free carriers stands in.
  bool analyse(Device& d, double voltage);

 private:
  std::vector<double> previousVacuumLevel_;            // eV, of the point analysed before
  std::vector<double> chargeChange_;                   // per node, scratch
  std::size_t provisionalCv_ = 0, provisionalCf_ = 0;  // first rows still on the stand-in
};

// The tables (header and one row per pair, numbers in the stream's default format).
std::string cvText(const SmallSignalRun& run);
std::string cfText(const SmallSignalRun& run);

// The first cell of a table of cvText or cfText that is not a finite number (inf or nan, as
// extreme frequencies or resistances give: 1/C^2 of a capacitance that underflows to 0), as
// "<column> at <V> V, <f> Hz is <cell>"; nothing when every cell is finite or left empty.
std::optional<std::string> nonFiniteCell(const std::string& table);

// Least-squares line 1/C^2 = a + s V over the C-V rows with V <= 0 (all rows when fewer than
// two are): doping N = 2/(q eps |s|) and built-in voltage Vbi = V0 + kT/q at the intercept V0,
// eps the mean of the rows' (the layer most of them name).
// How well the rows follow the line: R^2, and the local doping 2/(q eps |d(1/C^2)/dV|)
// between neighbouring voltages, smallest and largest. A depletion region of uniform doping
// gives R^2 near 1 and one local doping; a layer that is depleted through (C = eps/L, nearly
// constant) or a graded profile does not, and depletionLine is false: N and Vbi then say
// nothing of the doping.
// Voltages count positive in forward bias, so a depletion capacitance has 1/C^2 falling with V
// and its zero beyond the fitted range on the forward side; a line that does neither (a forward
// sweep dominated by stored charge, say) is no Mott-Schottky line, and nothing is returned.
struct MottSchottkyFit {
  double dopingPerCm3;
  double builtInV;
  double vMin, vMax;
  int points;
  // The fitted line 1/C^2 = slope V + intercept (cm^4/F^2 per V, cm^4/F^2).
  double slope, intercept;
  double rSquared;
  // cm^-3; HUGE_VAL as largest when 1/C^2 rises with V between two neighbouring voltages.
  double localDopingMin, localDopingMax;
  bool depletionLine;
  int layer;                    // as in AdmittanceRow
  double relativePermittivity;  // eps / eps0
};
// Above this ratio of the largest to the smallest local doping, or below this R^2, the fitted
// range is no depletion line.
inline constexpr double kDepletionLineDopingRatio = 2.0;
inline constexpr double kDepletionLineRSquared = 0.99;
std::optional<MottSchottkyFit> mottSchottkyFit(const SmallSignalRun& run, double kT);

// Per bias of the C-f rows: C at the lowest and the highest frequency, and the frequency where
// -w dC/dw has its largest peak inside the range (nothing with fewer than five frequencies, or
// when -w dC/dw is largest at either end of the range: the step then lies outside it). The
// peak lies between grid frequencies: it is the vertex of the parabola in ln f through the
// largest -w dC/dw and its two neighbours.
struct StepSummary {
  double voltage;
  double lowFrequencyCapacitance;   // F/cm^2
  double highFrequencyCapacitance;  // F/cm^2
  std::optional<double> inflectionHz;
};
std::vector<StepSummary> stepSummaries(const SmallSignalRun& run);

}  // namespace pvstack
