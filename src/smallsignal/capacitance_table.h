// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "smallsignal/admittance.h"

// C-V and C-f analyses along a bias sweep: what the command line asks for, the admittance of
// every (bias, frequency) pair, the tables CV.csv and CF.csv, and the figures read from them
// (the Mott-Schottky line, and per bias the low- and high-frequency capacitance and the
// frequency of the step between them).

namespace pvstack {

inline constexpr const char* kCvFileName = "CV.csv";
inline constexpr const char* kCfFileName = "CF.csv";

// Above this relative spread of the total current over the intervals an admittance is not
// trusted: the analysis stops and the run fails.
inline constexpr double kSpreadLimit = 1e-4;

struct SmallSignalRequest {
  std::optional<double> cvFrequencyHz;  // --cv-freq
  std::vector<double> cfFrequenciesHz;  // --cf or --cf-list, ascending
  TrapResponse traps = TrapResponse::kKinetic;
  double seriesOhmCm2 = 0.0;          // --ac-series, in series with the device
  std::optional<double> shuntOhmCm2;  // --ac-shunt, across the device
  bool requested() const { return cvFrequencyHz.has_value() || !cfFrequenciesHz.empty(); }
};

// The admittance of one (bias, frequency) pair, before any external resistance.
struct AdmittanceRow {
  double voltage = 0.0;  // V, the sweep's voltage as the ambient file gives it
  Admittance y;
  double permittivity = 0.0;  // F/cm, where the current was read (the depletion region)
};

// The measured admittance: the shunt across the device, then the series resistance.
struct Measured {
  double conductance;  // S/cm^2
  double capacitance;  // F/cm^2
  double impedance;    // |Z|, ohm cm^2
  double phaseDeg;     // arg Z, degrees
};
Measured withExternalResistances(const Admittance& y, double seriesOhmCm2,
                                 std::optional<double> shuntOhmCm2);

// Parses "FMIN:FMAX:PER_DECADE" (Hz, FMIN <= FMAX, both > 0, PER_DECADE a whole number >= 1)
// into frequencies spaced evenly in log f from FMIN, FMAX included; or a comma-separated list of
// frequencies > 0 (sorted here). Nothing, with problem set, when the text is not valid.
std::optional<std::vector<double>> parseFrequencyRange(const std::string& text,
                                                       std::string& problem);
std::optional<std::vector<double>> parseFrequencyList(const std::string& text,
                                                      std::string& problem);

// The analyses of one run: linearises each solved bias point and records its rows.
struct SmallSignalRun {
  SmallSignalRequest request;
  ContactVelocities contacts;
  std::optional<SmallSignalWork> work;
  std::vector<AdmittanceRow> cv, cf;
  std::string failure;  // why the analysis stopped; empty while it runs
  bool failed() const { return !failure.empty(); }
  // Analyses the bias point the device holds (its reference solution) at the sweep voltage
  // voltage; false (with failure set) when the point cannot be analysed or an admittance fails
  // its conservation check. Does nothing once failed.
  bool analyse(Device& d, double voltage);
};

// The tables (header and one row per pair, numbers in the stream's default format).
std::string cvText(const SmallSignalRun& run);
std::string cfText(const SmallSignalRun& run);

// The first cell of a table of cvText or cfText that is not a finite number (inf or nan, as
// extreme frequencies or resistances give: 1/C^2 of a capacitance that underflows to 0), as
// "<column> at <V> V, <f> Hz is <cell>"; nothing when every cell is finite or left empty.
std::optional<std::string> nonFiniteCell(const std::string& table);

// Least-squares line 1/C^2 = a + s V over the C-V rows with V <= 0 (all rows when fewer than
// two are): doping N = 2/(q eps |s|) and built-in voltage Vbi = V0 + kT/q at the intercept V0.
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
};
std::optional<MottSchottkyFit> mottSchottkyFit(const SmallSignalRun& run, double kT);

// Per bias of the C-f rows: C at the lowest and the highest frequency, and the frequency where
// -w dC/dw has its largest peak inside the range (nothing with fewer than five frequencies, or
// when -w dC/dw is largest at either end of the range: the step then lies outside it).
struct StepSummary {
  double voltage;
  double lowFrequencyCapacitance;   // F/cm^2
  double highFrequencyCapacitance;  // F/cm^2
  std::optional<double> inflectionHz;
};
std::vector<StepSummary> stepSummaries(const SmallSignalRun& run);

}  // namespace pvstack
